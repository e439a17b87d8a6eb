/*
 * Checks the component's Compress and Inflate against zlib: data compressed in slices at several
 * levels must form one raw deflate stream that zlib reads back, and Inflate must reproduce it.
 * Large inputs inflate block by block with progress, and a cut stream, a size larger than the
 * stream yields or garbage input throws.
 */
#include "zip/deflate.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <zlib.h>

namespace km {
namespace {

// Inflates with zlib, independently of the component's own inflate.
std::string ZlibInflate(const std::string& raw, size_t size) {
    // One spare byte lets a stream that yields too much show up as a longer result instead of
    // stopping at exactly size.
    std::string out(size + 1, '\0');
    z_stream z{};
    // Window bits of -15 select raw deflate without a zlib header or trailer, the form used inside
    // ZIP entries.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // No input left over means the stream ended exactly at the end of raw.
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// The component's inflate into a string of exactly size bytes.
std::string InflateAll(const std::string& raw, size_t size,
                       const std::function<void(uint64_t)>& onBlock = nullptr) {
    std::string out(size, '\0');
    Inflate(raw, out.data(), static_cast<uint32_t>(size), "x", onBlock);
    return out;
}

// Kind 0 gives all zero bytes, kind 1 random bytes and kind 2 text from a 13-character alphabet;
// seeding with kind + 1 makes every sample repeatable.
std::string Sample(int kind, size_t size) {
    std::mt19937 random(static_cast<unsigned>(kind + 1));
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        switch (kind) {
        case 0:
            break;
        case 1:
            data[i] = static_cast<char>(random());
            break;
        default:
            data[i] = "abcab cabba\r\n"[random() % 13];
        }
    }
    return data;
}

TEST(DeflateTest, SlicesJoinIntoOneStreamAtEveryLevel) {
    // Two full slices and a partial third, so the output must join three slices into one stream.
    const size_t size = 2 * kSliceSize + 12345;
    for (int kind = 0; kind < 3; ++kind) {
        const std::string data = Sample(kind, size);
        for (int level : {0, 1, 6, 9}) {
            std::vector<int32_t> progress;
            const std::string raw =
                Compress(data, level, [&](int32_t current) { progress.push_back(current); });
            EXPECT_EQ(ZlibInflate(raw, size), data) << "kind " << kind << " level " << level;
            // Compression reports once per full kProgressBlock of output, so the count rounds
            // down.
            EXPECT_EQ(progress.size(), raw.size() / kProgressBlock);
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
            EXPECT_EQ(InflateAll(raw, size), data);
        }
    }
}

TEST(DeflateTest, LargeEntriesInflateBlockByBlockWithProgress) {
    // Random data hardly compresses, so at level 1 the stream also exceeds kWholeInflateLimit, as
    // asserted, which puts this case on the block-by-block path.
    const size_t size = kWholeInflateLimit + kSliceSize / 2;
    const std::string data = Sample(1, size);
    const std::string raw = Compress(data, 1, nullptr);
    ASSERT_GT(raw.size(), kWholeInflateLimit);
    std::vector<uint64_t> points;
    EXPECT_EQ(InflateAll(raw, size, [&](uint64_t current) { points.push_back(current); }), data);
    // Inflate reports at the start of every block of input, so the count rounds up: a stream of 10
    // blocks and 1 byte gives 11 points, the first at 0.
    EXPECT_EQ(points.size(), (raw.size() + kProgressBlock - 1) / kProgressBlock);
    EXPECT_EQ(points.front(), 0u);
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
    EXPECT_THROW(InflateAll(raw.substr(0, raw.size() - 100), size), std::exception);
}

TEST(DeflateTest, InflateRefusesDataThatEndsEarlyOrIsCorrupt) {
    const std::string data = Sample(2, 300000);
    const std::string raw = Compress(data, 9, nullptr);
    EXPECT_THROW(InflateAll(raw.substr(0, raw.size() / 2), 300000), std::exception);
    // Asking for one byte more than the stream holds must fail, just as missing input does.
    EXPECT_THROW(InflateAll(raw, 300001), std::exception);
    EXPECT_THROW(InflateAll(std::string(100, '\xFF'), 1000), std::exception);
}

} // namespace
} // namespace km
