#include "zip/deflate.h"

#include "zip/zip_error.h"

#include <algorithm>
#include <libdeflate.h>
#include <memory>
#include <zlib.h>

namespace km {

namespace {

constexpr size_t kWindowSize = 32768;

struct DeflateStream {
    z_stream stream{};
    int level = 0;
    explicit DeflateStream(int wantedLevel) : level(wantedLevel) {
        if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw ZipError("Compression error: out of memory");
        }
    }
    ~DeflateStream() { deflateEnd(&stream); }
};

// One deflate state per thread and level, reset for each slice.
z_stream& ThreadDeflater(int level) {
    thread_local std::unique_ptr<DeflateStream> cached;
    if (!cached || cached->level != level) {
        cached.reset();
        cached = std::make_unique<DeflateStream>(level);
    } else {
        deflateReset(&cached->stream);
    }
    return cached->stream;
}

} // namespace

uint32_t Crc32(std::string_view data) {
    return libdeflate_crc32(0, data.data(), data.size());
}

size_t SliceCount(size_t inputSize) {
    return (inputSize + kSliceSize - 1) / kSliceSize;
}

std::string CompressSlice(std::string_view input, size_t index, int level) {
    size_t start = index * kSliceSize;
    size_t length = std::min(kSliceSize, input.size() - start);
    bool last = start + length == input.size();
    z_stream& z = ThreadDeflater(level);
    if (start > 0) {
        size_t dictionaryLength = std::min(kWindowSize, start);
        deflateSetDictionary(
            &z, reinterpret_cast<const Bytef*>(input.data() + start - dictionaryLength),
            static_cast<uInt>(dictionaryLength));
    }
    std::string output(deflateBound(&z, length) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + start));
    z.avail_in = static_cast<uInt>(length);
    z.next_out = reinterpret_cast<Bytef*>(output.data());
    z.avail_out = static_cast<uInt>(output.size());
    int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if ((last && result != Z_STREAM_END) || (!last && result != Z_OK) || z.avail_in != 0) {
        throw ZipError("Compression error");
    }
    output.resize(output.size() - z.avail_out);
    return output;
}

SliceJoiner::SliceJoiner(size_t inputSize, std::function<void(int32_t)> onProgress)
    : inputSize_(inputSize), onProgress_(std::move(onProgress)) {}

void SliceJoiner::Append(size_t index, const std::string& slice) {
    size_t inStart = index * kSliceSize;
    size_t inLength = std::min(kSliceSize, inputSize_ - inStart);
    size_t outStart = output_.size();
    output_ += slice;
    if (!onProgress_) {
        return;
    }
    // Progress points inside a slice are placed in proportion to its output.
    for (size_t mark = (outStart / kProgressBlock + 1) * kProgressBlock; mark <= output_.size();
         mark += kProgressBlock) {
        uint64_t consumed = inStart + static_cast<uint64_t>(inLength) * (mark - outStart) /
                                          std::max<size_t>(slice.size(), 1);
        onProgress_(static_cast<int32_t>(static_cast<uint32_t>(consumed)));
    }
}

std::string Compress(std::string_view input, int level,
                     const std::function<void(int32_t)>& onProgress) {
    SliceJoiner joiner(input.size(), onProgress);
    for (size_t i = 0; i < SliceCount(input.size()); ++i) {
        joiner.Append(i, CompressSlice(input, i, level));
    }
    return std::move(joiner.Output());
}

namespace {

std::string InflateWhole(std::string_view input, uint32_t size, const std::string& entryName) {
    thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>
        decompressor(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    std::string output(size, '\0');
    size_t produced = 0;
    size_t consumed = 0;
    libdeflate_result result =
        libdeflate_deflate_decompress_ex(decompressor.get(), input.data(), input.size(),
                                         output.data(), output.size(), &consumed, &produced);
    if (result == LIBDEFLATE_SUCCESS && produced == size) {
        return output;
    }
    if (result == LIBDEFLATE_SUCCESS || result == LIBDEFLATE_SHORT_OUTPUT) {
        throw DamagedEntryError(entryName, "data ends before its size");
    }
    throw DamagedEntryError(entryName, "invalid compressed data");
}

std::string InflateStreaming(std::string_view input, uint32_t size, const std::string& entryName,
                             const std::function<void(int32_t)>& onBlock) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        throw ZipError("Decompression error: out of memory");
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    std::string output(size, '\0');
    z.next_out = reinterpret_cast<Bytef*>(output.data());
    z.avail_out = size;
    size_t taken = 0;
    int result = Z_OK;
    while (z.avail_out > 0 && result != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (taken == input.size()) {
                break;
            }
            if (onBlock) {
                onBlock(static_cast<int32_t>(size - z.avail_out));
            }
            size_t block = std::min(kProgressBlock, input.size() - taken);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + taken));
            z.avail_in = static_cast<uInt>(block);
            taken += block;
        }
        result = inflate(&z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            throw DamagedEntryError(entryName, "invalid compressed data");
        }
    }
    if (z.avail_out > 0) {
        throw DamagedEntryError(entryName, "data ends before its size");
    }
    return output;
}

} // namespace

std::string Inflate(std::string_view input, uint32_t size, const std::string& entryName,
                    const std::function<void(int32_t)>& onBlock) {
    if (input.size() <= kProgressBlock) {
        // Whole-buffer inflate is faster; a single block gives the single progress point.
        if (onBlock) {
            onBlock(0);
        }
        return InflateWhole(input, size, entryName);
    }
    return InflateStreaming(input, size, entryName, onBlock);
}

} // namespace km
