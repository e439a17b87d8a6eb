/*
 * Checks the version reader against the resource block the build embeds, and against damaged and
 * truncated copies of it. Each test starts and ends with the AppVersion and VersionLoaded globals
 * cleared. WordAt and TextAt read the little-endian layout on their own, apart from the reader, so
 * the offsets the reader must parse are checked directly.
 */
#include "watcher/version_info/resources.h"
#include "watcher/version_info/version_info.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace km {
namespace {

// Builds a little-endian 16-bit word, low byte first: the bytes 0x34, 0x12 give 0x1234. The span's
// operator[] checks no bounds, so offset + 1 must lie inside the block.
std::uint16_t WordAt(std::span<const std::byte> block, std::size_t offset) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(block[offset]) |
                                      (std::to_integer<unsigned>(block[offset + 1]) << 8));
}

// Adds UTF-16 code units, one QChar each, up to the first zero word. Without a zero word before
// the end it reads past the block, so the text at offset must be terminated.
QString TextAt(std::span<const std::byte> block, std::size_t offset) {
    QString text;
    while (WordAt(block, offset) != 0) {
        text += QChar(WordAt(block, offset));
        offset += 2;
    }
    return text;
}

// Runs the reader over a heap copy of exactly these bytes, so a read past them is caught.
void LoadCopy(const std::vector<std::byte>& bytes) {
    const auto copy = std::make_unique<std::byte[]>(bytes.size());
    // An empty vector's data() may be null, and memcpy needs valid pointers even for a size of
    // zero.
    if (!bytes.empty()) {
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    }
    LoadVersionInfo(std::span<const std::byte>(copy.get(), bytes.size()));
}

class VersionInfoTest : public testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() {
        AppVersion = TVersionInfo{};
        VersionLoaded = false;
    }
    static std::vector<std::byte> BuiltBlock() {
        const auto block = FindResource(1, RT_VERSION);
        return {block.begin(), block.end()};
    }
};

TEST_F(VersionInfoTest, ReadsTheBuiltResource) {
    ReloadVersionInfo();
    ASSERT_TRUE(VersionLoaded);
    EXPECT_EQ(AppVersion.Major, 1);
    EXPECT_EQ(AppVersion.Minor, 0);
    EXPECT_EQ(AppVersion.Release, 3);
    EXPECT_EQ(AppVersion.Build, 0);
    EXPECT_EQ(OwnVersionText(), QStringLiteral("1.0.3"));
    EXPECT_EQ(AppVersion.Translation, QStringLiteral("040E04E2"));
    EXPECT_EQ(AppVersion.CompanyName, QStringLiteral("Halvorix Kft."));
    EXPECT_EQ(AppVersion.FileDescription,
              QStringLiteral("A KorMalva program frissítését figyelő program"));
    EXPECT_EQ(AppVersion.FileVersion, QStringLiteral("1.0.3.0"));
    EXPECT_EQ(AppVersion.InternalName, QStringLiteral("KMfigyelo"));
    EXPECT_EQ(AppVersion.LegalNotice, QString());
    EXPECT_EQ(AppVersion.LegalTrademarks, QString());
    EXPECT_EQ(AppVersion.OriginalFilename, QStringLiteral("KMfigyelo"));
    EXPECT_EQ(AppVersion.ProductName, QStringLiteral("Kormalva figyelő"));
    EXPECT_EQ(AppVersion.ProductVersion, QStringLiteral("1.0.0.0"));
    EXPECT_EQ(AppVersion.Comments, QStringLiteral("A Kormalva frissítését felügyelő program"));
}

TEST_F(VersionInfoTest, BuiltResourceHasTheWindowsLayout) {
    const std::vector<std::byte> block = BuiltBlock();
    const std::span<const std::byte> bytes(block);
    ASSERT_GE(block.size(), 100u);
    EXPECT_EQ(WordAt(bytes, 0), block.size());
    EXPECT_EQ(WordAt(bytes, 2), 52);
    EXPECT_EQ(TextAt(bytes, 6), QStringLiteral("VS_VERSION_INFO"));
    // The signature is one 32-bit value stored as two little-endian words, the low word first at
    // 40.
    EXPECT_EQ(WordAt(bytes, 40) | (WordAt(bytes, 42) << 16), 0xFEEF04BDu);
    EXPECT_EQ(WordAt(bytes, 50), 1); // file version: major, minor, release, build
    // Each version pair is one 32-bit value whose high word sits at the higher offset. So major is
    // read from 50 and minor from 48, then release from 54 and build from 52.
    EXPECT_EQ(WordAt(bytes, 48), 0);
    EXPECT_EQ(WordAt(bytes, 54), 3);
    EXPECT_EQ(WordAt(bytes, 52), 0);
    EXPECT_EQ(WordAt(bytes, 58), 1); // product version
    EXPECT_EQ(WordAt(bytes, 62), 3);
    EXPECT_EQ(WordAt(bytes, 76), 1); // VFT_APP
    EXPECT_EQ(TextAt(bytes, 98), QStringLiteral("StringFileInfo"));
    // The translation ends the block: Hungarian, code page 1250.
    EXPECT_EQ(WordAt(bytes, block.size() - 4), 0x040E);
    EXPECT_EQ(WordAt(bytes, block.size() - 2), 0x04E2);

    // The generator's raw output is the block the program carries.
    QFile raw(QStringLiteral(KM_VERSION_RESOURCE_RAW));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray file = raw.readAll();
    ASSERT_EQ(static_cast<std::size_t>(file.size()), block.size());
    EXPECT_EQ(std::memcmp(file.constData(), block.data(), block.size()), 0);
}

TEST_F(VersionInfoTest, WithoutResourceTheVersionIsZero) {
    LoadVersionInfo({});
    EXPECT_FALSE(VersionLoaded);
    EXPECT_EQ(OwnVersionText(), QStringLiteral("0.0.0"));
    // A lookup matches both id and type, so a different id or a different type finds no block.
    EXPECT_EQ(FindResource(2, RT_VERSION).size(), 0u);
    EXPECT_EQ(FindResource(1, 6).size(), 0u);
}

TEST_F(VersionInfoTest, TruncatedBlocksAreRefusedWithoutReadingBeyondThem) {
    const std::vector<std::byte> block = BuiltBlock();
    // Every proper prefix must be refused, from zero bytes up to one byte short. LoadCopy's
    // exact-size buffer puts any read past the cut outside the allocation.
    for (std::size_t size = 0; size < block.size(); ++size) {
        Clear();
        LoadCopy({block.begin(), block.begin() + static_cast<std::ptrdiff_t>(size)});
        EXPECT_FALSE(VersionLoaded) << size;
    }
}

TEST_F(VersionInfoTest, DamagedLengthsAndGarbageNeverReadBeyondTheBlock) {
    const std::vector<std::byte> block = BuiltBlock();
    // Every 16-bit word set to values that break lengths and terminators.
    for (std::size_t offset = 0; offset + 1 < block.size(); offset += 2) {
        // These loops check no result. They pass as long as the reader never reads outside the
        // copied bytes.
        for (const unsigned value : {0x0000u, 0x0001u, 0x0006u, 0xFFFFu}) {
            std::vector<std::byte> damaged = block;
            damaged[offset] = std::byte(value & 0xFF);
            damaged[offset + 1] = std::byte(value >> 8);
            LoadCopy(damaged);
        }
    }
    // A fixed seed makes the same 2000 blocks on each run, so a failure repeats.
    std::mt19937 random(20240521);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::byte> garbage(random() % 600);
        for (std::byte& b : garbage) {
            b = std::byte(random() & 0xFF);
        }
        // On even rounds the first word is set to the block's real length, as in the built block,
        // so these blocks have a correct outer length. Sizes stay below 600, so the length fits in
        // two bytes.
        if (garbage.size() >= 2 && round % 2 == 0) {
            garbage[0] = std::byte(garbage.size() & 0xFF);
            garbage[1] = std::byte(garbage.size() >> 8);
        }
        LoadCopy(garbage);
    }
    // A readable block with a damaged string part still yields its numbers.
    Clear();
    std::vector<std::byte> damaged = block;
    // Offset 92 lies six bytes before the StringFileInfo key at 98, just as the root's length word
    // lies six bytes before its key at 6. Setting 0xFFFF there leaves the strings empty, while the
    // fixed version numbers still load.
    damaged[92] = std::byte{0xFF};
    damaged[93] = std::byte{0xFF};
    LoadCopy(damaged);
    EXPECT_TRUE(VersionLoaded);
    EXPECT_EQ(OwnVersionText(), QStringLiteral("1.0.3"));
    EXPECT_TRUE(AppVersion.CompanyName.isEmpty());
}

} // namespace
} // namespace km
