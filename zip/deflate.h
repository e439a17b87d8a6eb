#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace km {

// Input bytes per independently compressed slice of an entry. Slices are joined into one raw
// deflate stream (each but the last made non-final and ended on a byte boundary), so that one
// entry can be compressed on several cores and report progress while it is compressed.
inline constexpr size_t kSliceSize = 1024 * 1024;
// Progress is reported each time this much compressed output has been produced, or this much
// compressed input has been taken.
inline constexpr size_t kProgressBlock = 65536;
// Compressed entries up to this size are inflated in one call (libdeflate's whole-buffer
// decompressor, about twice as fast as zlib's); larger ones block by block. Entries kept whole
// in memory are below it.
inline constexpr size_t kWholeInflateLimit = 32u << 20;

uint32_t Crc32(std::string_view data);
// The CRC-32 of earlier data (crc) continued over data.
uint32_t Crc32Update(uint32_t crc, std::string_view data);

size_t SliceCount(size_t inputSize);
// The raw deflate output of slice `index` of input at the given level (0 none, 1 fast .. 9).
std::string CompressSlice(std::string_view input, size_t index, int level);

// The raw deflate output of one piece of a longer input; a piece that is not final ends on a
// byte boundary without the final-block bit, so that the next piece's output may follow it.
std::string CompressPiece(std::string_view piece, int level, bool final);

// Collects compressed slices in order and reports progress: each time the output passes a
// multiple of kProgressBlock, onProgress(uncompressed bytes consumed by then) is called.
class SliceJoiner {
public:
    SliceJoiner(size_t inputSize, std::function<void(uint64_t)> onProgress);
    void Append(size_t index, const std::string& slice);
    std::string& Output() { return output_; }

private:
    size_t inputSize_;
    std::function<void(uint64_t)> onProgress_;
    std::string output_;
};

// Raw deflate of the whole input at the given level, slice by slice on this thread.
std::string Compress(std::string_view input, int level,
                     const std::function<void(uint64_t)>& onProgress);

// Inflates raw deflate data into exactly `size` bytes at output. onBlock(uncompressed bytes so
// far) is called once per block of at most 64 KiB of input, the first time with 0. Throws
// ZipError naming the entry when the data is corrupt or ends before `size` bytes.
void Inflate(std::string_view input, char* output, uint32_t size, const std::string& entryName,
             const std::function<void(uint64_t)>& onBlock);

} // namespace km
