/*
 * Raw deflate compression and decompression with CRC-32 helpers. Input is compressed in fixed
 * slices, each by a per-thread libdeflate compressor. Every slice but the last is made non-final
 * by MakeNonFinal, so that SliceJoiner can join the slices in index order into one stream and
 * report progress as it goes. Inflate uses libdeflate's one-call decompressor for inputs up to
 * kWholeInflateLimit and zlib's incremental inflate above it. Both paths report progress through
 * the same per-block callback.
 */
#include "zip/deflate.h"

#include "zip/zip_error.h"

#include <algorithm>
#include <libdeflate.h>
#include <memory>
#include <utility>
#include <vector>
#include <zlib.h>

namespace km {

namespace {

using Compressor = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;

// One compressor per thread and level.
libdeflate_compressor* ThreadCompressor(int level) {
    // Each thread keeps its compressors for its lifetime and searches them linearly by level. A
    // returned pointer stays valid when the vector grows, because only the owning pointers move.
    thread_local std::vector<std::pair<int, Compressor>> compressors;
    for (auto& [compressorLevel, compressor] : compressors) {
        if (compressorLevel == level) {
            return compressor.get();
        }
    }
    libdeflate_compressor* created = libdeflate_alloc_compressor(level);
    if (created == nullptr) {
        throw ZipError("Compression error: out of memory");
    }
    compressors.emplace_back(level, Compressor(created, libdeflate_free_compressor));
    return created;
}

// Every whole-buffer deflate stream ends with a final block. To continue it with the next
// slice, the final-block bit is cleared and an empty stored block brings the stream to a byte
// boundary, as a sync flush would. The blocks are found by inflating with Z_BLOCK, which stops
// at each block boundary.
void MakeNonFinal(std::string& slice, size_t uncompressedLength) {
    // Raw inflate (negative window bits, no zlib header) runs over the slice just produced only to
    // find its block boundaries; the inflated bytes are thrown away.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        throw ZipError("Compression error: out of memory");
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    // The scratch buffer holds the whole slice plus one byte, so inflate never stops for lack of
    // output space.
    std::string scratch(uncompressedLength + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(slice.data());
    z.avail_in = static_cast<uInt>(slice.size());
    z.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.avail_out = static_cast<uInt>(scratch.size());
    uint64_t finalBlock = 0;
    uint64_t end = 0;
    for (;;) {
        int result = inflate(&z, Z_BLOCK);
        if (result != Z_OK) {
            throw ZipError("Compression error");
        }
        // Bit 128 is set only when inflate stopped at a block boundary; otherwise it returned for
        // another reason and is called again.
        if ((z.data_type & 128) == 0) {
            continue;
        }
        // Bits taken minus the unused bits of the last byte give the boundary's bit offset. With
        // bit 64 set, the final block has been entered, so that boundary is its end. Every earlier
        // boundary is the start of a block header, and the last of these is the final block's.
        const uint64_t position = uint64_t{z.total_in} * 8 - (z.data_type & 63);
        if (z.data_type & 64) {
            end = position;
            break;
        }
        finalBlock = position;
    }
    // A block header's first bit is its final flag, and deflate packs bits from the low end of
    // each byte, so bit finalBlock%8 of byte finalBlock/8 is cleared.
    slice[finalBlock / 8] = static_cast<char>(slice[finalBlock / 8] & ~(1 << (finalBlock % 8)));
    // Anything after the final block's end is dropped. The unused high bits of the last kept byte
    // are then zeroed, because they become the stored block's header.
    slice.resize((end + 7) / 8);
    const unsigned usedBits = end % 8;
    if (usedBits != 0) {
        slice.back() = static_cast<char>(slice.back() & ((1 << usedBits) - 1));
    }
    // The stored block's 3 header bits need room before the byte boundary.
    if (usedBits == 0 || usedBits > 5) {
        // Example: an end at 1003 bits leaves usedBits 3 and five free zero bits, enough for the
        // 3-bit header and padding. At 1006 bits only two are free, so a zero byte is added. At a
        // byte boundary the header needs a new byte.
        slice.push_back('\0');
    }
    // The empty stored block's length fields follow on the byte boundary.
    slice.append("\x00\x00\xFF\xFF", 4);
}

} // namespace

uint32_t Crc32(std::string_view data) {
    return libdeflate_crc32(0, data.data(), data.size());
}

uint32_t Crc32Update(uint32_t crc, std::string_view data) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

size_t SliceCount(size_t inputSize) {
    // Rounds up: 2.5 MiB of input gives 3 slices, and exactly 1 MiB gives 1.
    return (inputSize + kSliceSize - 1) / kSliceSize;
}

std::string CompressSlice(std::string_view input, size_t index, int level) {
    const size_t start = index * kSliceSize;
    // The last slice takes whatever remains, so index must be below SliceCount. Only the slice
    // that reaches the end of the input keeps its final block.
    const size_t length = std::min(kSliceSize, input.size() - start);
    return CompressPiece(input.substr(start, length), level, start + length == input.size());
}

std::string CompressPiece(std::string_view piece, int level, bool final) {
    libdeflate_compressor* compressor = ThreadCompressor(level);
    // The buffer is libdeflate's bound for this input size, so a zero result is treated as a
    // failure.
    std::string output(libdeflate_deflate_compress_bound(compressor, piece.size()), '\0');
    size_t size = libdeflate_deflate_compress(compressor, piece.data(), piece.size(), output.data(),
                                              output.size());
    if (size == 0) {
        throw ZipError("Compression error");
    }
    output.resize(size);
    if (!final) {
        MakeNonFinal(output, piece.size());
    }
    return output;
}

SliceJoiner::SliceJoiner(size_t inputSize, std::function<void(uint64_t)> onProgress)
    : inputSize_(inputSize), onProgress_(std::move(onProgress)) {}

void SliceJoiner::Append(size_t index, const std::string& slice) {
    size_t inStart = index * kSliceSize;
    size_t inLength = std::min(kSliceSize, inputSize_ - inStart);
    size_t outStart = output_.size();
    // Slices must arrive in index order, since each one is appended to the end of the stream.
    output_ += slice;
    if (!onProgress_) {
        return;
    }
    // Progress points inside a slice are placed in proportion to its output.
    for (size_t mark = (outStart / kProgressBlock + 1) * kProgressBlock; mark <= output_.size();
         mark += kProgressBlock) {
        uint64_t consumed = inStart + static_cast<uint64_t>(inLength) * (mark - outStart) /
                                          std::max<size_t>(slice.size(), 1);
        onProgress_(consumed);
    }
}

std::string Compress(std::string_view input, int level,
                     const std::function<void(uint64_t)>& onProgress) {
    SliceJoiner joiner(input.size(), onProgress);
    // Slices are compressed one after another on this thread, so progress arrives in order.
    for (size_t i = 0; i < SliceCount(input.size()); ++i) {
        joiner.Append(i, CompressSlice(input, i, level));
    }
    return std::move(joiner.Output());
}

namespace {

void InflateWhole(std::string_view input, char* output, size_t size, const std::string& entryName) {
    // One decompressor per thread, kept for the thread's lifetime.
    thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>
        decompressor(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    size_t produced = 0;
    size_t consumed = 0;
    libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor.get(), input.data(), input.size(), output, size, &consumed, &produced);
    // Only exactly size bytes count as success. Fewer bytes from a complete stream mean the data
    // ends early. Any other result, including output that would exceed size, means invalid data.
    if (result == LIBDEFLATE_SUCCESS && produced == size) {
        return;
    }
    if (result == LIBDEFLATE_SUCCESS || result == LIBDEFLATE_SHORT_OUTPUT) {
        throw DamagedEntryError(entryName, "data ends before its size");
    }
    throw DamagedEntryError(entryName, "invalid compressed data");
}

void InflateStreaming(std::string_view input, char* output, size_t size,
                      const std::string& entryName, const std::function<void(uint64_t)>& onBlock) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        throw ZipError("Decompression error: out of memory");
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    // The output buffer is given once, whole. Input is fed in blocks of at most kProgressBlock,
    // and onBlock runs before each block with the bytes produced so far, so the first call reports
    // 0.
    z.next_out = reinterpret_cast<Bytef*>(output);
    z.avail_out = static_cast<uInt>(size);
    size_t taken = 0;
    int result = Z_OK;
    // Stops when the output is full, the stream ends or the input is used up. Input left over once
    // size bytes are produced is ignored. Z_BUF_ERROR only means no progress on that call and is
    // not treated as damage.
    while (z.avail_out > 0 && result != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (taken == input.size()) {
                break;
            }
            if (onBlock) {
                onBlock(size - z.avail_out);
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
    // Output that is not yet full here means the stream or the input ended early.
    if (z.avail_out > 0) {
        throw DamagedEntryError(entryName, "data ends before its size");
    }
}

} // namespace

void Inflate(std::string_view input, char* output, uint32_t size, const std::string& entryName,
             const std::function<void(uint64_t)>& onBlock) {
    // Above kWholeInflateLimit the streaming path runs. Its uInt casts hold because size is 32-bit
    // and each block is at most 64 KiB.
    if (input.size() > kWholeInflateLimit) {
        InflateStreaming(input, output, size, entryName, onBlock);
        return;
    }
    // Whole-buffer inflate takes milliseconds here; the progress points of its input blocks
    // are placed in proportion to the input.
    InflateWhole(input, output, size, entryName);
    // Makes the same number of calls as the streaming path, one per started input block. Example:
    // 150000 input bytes inflating to 600000 give calls with 0, 262144 and 524288.
    for (size_t taken = 0; onBlock && taken < input.size(); taken += kProgressBlock) {
        onBlock(static_cast<uint64_t>(size) * taken / input.size());
    }
}

} // namespace km
