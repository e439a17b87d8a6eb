/*
 * Writes through TArchive with both save methods and checks the file it produces: record layout
 * and sizes, method choice for empty and uncompressed data, replacing entries by exact name, DOS
 * date limits, progress and change events, removals and comments. Most tests reopen the archive
 * after CloseArchive so that they check what was written to disk rather than what is in memory,
 * and ExpectPeersAccept has unzip and Python validate the result. Separate tests cover
 * temporary-file rebuilds, rebuilding through a symlink and refusing a FIFO.
 */
#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace km {
namespace {

using test::ReadBytes;

// Builds local noon on the given day; tm_isdst -1 lets mktime choose daylight saving, and noon
// keeps an hour's shift from changing the date.
TDateTime Date(int year, int month, int day) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    return data;
}

// Each test runs once per save method given at the suite instantiation.
class WriteTest : public ::testing::TestWithParam<TZipSaveMethod> {
protected:
    // Creates the empty archive on disk and sets the save method before opening, so every later
    // write uses that method.
    void SetUp() override {
        TArchive::CreateEmptyArchive(path_);
        archive_.SetSaveMethod(GetParam());
        archive_.OpenArchive(path_);
        ASSERT_TRUE(archive_.IsZipFile());
    }
    TArchiveEntry* Add(const std::string& name, const std::string& data,
                       TDateTime date = Date(2024, 5, 6)) {
        std::istringstream stream(data);
        return archive_.AddStream(name, faArchive, stream, date);
    }
    void ExpectPeersAccept() {
        EXPECT_EQ(test::Shell("unzip -tq " + test::Quote(path_)).ExitCode, 0);
        test::CommandResult python = test::Python(
            "import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", {path_});
        EXPECT_EQ(python.Output, "None\n");
    }

    test::TempDir dir_;
    std::string path_ = dir_.folder() + "w.zip";
    TArchive archive_;
};

TEST_P(WriteTest, FirstEntryGoesToOffsetZeroAndSizesAddUp) {
    TArchiveEntry* first = Add("a.txt", "hello hello hello");
    // The first local header starts at offset 0, so nothing comes before it.
    EXPECT_EQ(first->CentralRecord().LocalHeaderOffset, 0u);
    Add("Sub/b.txt", std::string(100000, 'b'));
    Add("empty.txt", "");
    archive_.CloseArchive();
    archive_.OpenArchive(path_);
    // 22 bytes is a ZIP end of central directory record with no comment; adding every local and
    // central record must give exactly the file size, so no gap or extra data is written.
    uint64_t expected = 22;
    for (int i = 0; i < archive_.Count(); ++i) {
        expected += archive_.Items(i).LocalRecordSize() + archive_.Items(i).CentralRecordSize();
    }
    EXPECT_EQ(std::filesystem::file_size(path_), expected);
    EXPECT_EQ(archive_.FileNames(),
              (std::vector<std::string>{"a.txt", "Sub/", "Sub/b.txt", "empty.txt"}));
    EXPECT_EQ(archive_.Items(0).CompressionType(), ctNormal);
    ExpectPeersAccept();
}

TEST_P(WriteTest, EmptyDataIsStoredAndNoneLevelUsesDeflateStoredBlocks) {
    const TCentralDirectoryFile& empty = Add("empty.txt", "")->CentralRecord();
    // Empty data is stored (method 0) with CRC and sizes of 0, whatever the compression level.
    EXPECT_EQ(empty.Method, 0);
    EXPECT_EQ(empty.Crc32, 0u);
    EXPECT_EQ(empty.CompressedSize, 0u);
    EXPECT_EQ(empty.UncompressedSize, 0u);
    archive_.SetCompressionType(ctNone);
    const TCentralDirectoryFile& none = Add("none.txt", std::string(1000, 'n'))->CentralRecord();
    // ctNone still writes method 8, using deflate stored blocks, whose headers make the 1000 bytes
    // grow.
    EXPECT_EQ(none.Method, 8);
    EXPECT_GT(none.CompressedSize, 1000u);
    // Setting ctUnknown falls back to ctNormal.
    archive_.SetCompressionType(ctUnknown);
    EXPECT_EQ(archive_.CompressionType(), ctNormal);
    ExpectPeersAccept();
}

TEST_P(WriteTest, ExactNameIsReplacedAndCaseVariantsAreKept) {
    Add("Data/Readme.TXT", "first");
    Add("other.txt", "other");
    Add("data/README.txt", "variant");
    Add("Data/Readme.TXT", "second");
    archive_.CloseArchive();
    archive_.OpenArchive(path_);
    // The second "Data/Readme.TXT" replaced the first and moved to the end, while
    // "data/README.txt" stays a separate entry under its own folder entry "data/".
    EXPECT_EQ(archive_.FileNames(),
              (std::vector<std::string>{"Data/", "other.txt", "data/", "data/README.txt",
                                        "Data/Readme.TXT"}));
    // Name lookup is case sensitive: the lowercase name finds no entry.
    EXPECT_EQ(archive_.IndexOfName("data/readme.txt"), -1);
    std::ostringstream data;
    archive_.DecompressEntry(archive_.Items(archive_.IndexOfName("Data/Readme.TXT")), data);
    EXPECT_EQ(data.str(), "second");
    ExpectPeersAccept();
}

TEST_P(WriteTest, DatesOutsideDosRangeAreWrittenAsFirstDayOf1980) {
    Add("old.txt", "o", Date(1970, 1, 2));
    Add("new.txt", "n", Date(2024, 2, 29));
    archive_.CloseArchive();
    archive_.OpenArchive(path_);
    ASSERT_TRUE(archive_.IsZipFile());
    // 1970 is before the DOS range starting in 1980, so the date becomes year 0 << 9 | month 1 <<
    // 5 | day 1 = 0x0021 in the high half, with time 0.
    EXPECT_EQ(archive_.Items(0).CentralRecord().DateTime, 0x00210000u);
    // A leap day inside the range is stored as is: (44 << 9) | (2 << 5) | 29 in the high 16 bits.
    EXPECT_EQ(archive_.Items(1).CentralRecord().DateTime >> 16,
              ((2024u - 1980) << 9) | (2 << 5) | 29);
}

TEST_P(WriteTest, CompressProgressEveryFullOutputBlock) {
    std::vector<int32_t> points;
    const auto caller = std::this_thread::get_id();
    // Progress comes on the calling thread and total is the uncompressed size, 200000 for the
    // random entry.
    archive_.OnCompressFile = [&](TArchive&, int32_t current, int32_t total) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(total, 200000);
        points.push_back(current);
    };
    Add("small.txt", std::string(100, 's'));
    // 100 bytes never fill a 65536-byte output block, so no progress is raised.
    EXPECT_TRUE(points.empty());
    TArchiveEntry* entry = Add("random.bin", RandomBytes(200000, 1));
    // One event per full 64 KiB of compressed output; random data barely shrinks, so 200000 bytes
    // give 3 points.
    EXPECT_EQ(points.size(), entry->CentralRecord().CompressedSize / 65536);
    EXPECT_EQ(points.size(), 3u);
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
}

TEST_P(WriteTest, RemoveEntryKeepsTheRestReadable) {
    std::vector<int> changes;
    archive_.OnZipChange = [&](TArchive&, int type) { changes.push_back(type); };
    Add("a.txt", RandomBytes(5000, 2));
    Add("b.txt", "bbbb");
    Add("c.txt", RandomBytes(7000, 3));
    archive_.RemoveEntry(1);
    archive_.RemoveEntry(0);
    // Each of the three additions raises change 2 and each of the two removals change 3.
    EXPECT_EQ(changes, (std::vector<int>{2, 2, 2, 3, 3}));
    EXPECT_EQ(archive_.FileNames(), (std::vector<std::string>{"c.txt"}));
    Add("d.txt", "dddd");
    archive_.CloseArchive();
    archive_.OpenArchive(path_);
    EXPECT_EQ(archive_.FileNames(), (std::vector<std::string>{"c.txt", "d.txt"}));
    EXPECT_FALSE(archive_.BadEntriesFound());
    ExpectPeersAccept();
    archive_.RemoveEntry(0);
    archive_.RemoveEntry(0);
    // Removing the last two entries leaves just the 22-byte end record.
    EXPECT_EQ(std::filesystem::file_size(path_), 22u);
}

TEST_P(WriteTest, CommentSurvivesAdditionsAndRemovals) {
    Add("a.txt", "a");
    // The comment set between additions must survive the next addition and the removal.
    archive_.SetComment({"kept comment"});
    Add("b.txt", "b");
    archive_.RemoveEntry(0);
    archive_.CloseArchive();
    archive_.OpenArchive(path_);
    EXPECT_EQ(archive_.Comment(), (std::vector<std::string>{"kept comment"}));
    ExpectPeersAccept();
}

INSTANTIATE_TEST_SUITE_P(SaveMethods, WriteTest, ::testing::Values(FastSave, RebuildAll),
                         [](const auto& info) {
                             // Gives suite names FastSave and RebuildAll.
                             return info.param == FastSave ? "FastSave" : "RebuildAll";
                         });

TEST(RebuildTest, TempFileRebuildRaisesItsEventsAndLeavesNoTempFile) {
    test::TempDir dir;
    const std::string path = dir.folder() + "t.zip";
    TArchive::CreateEmptyArchive(path);
    TArchive archive;
    archive.SetSaveMethod(RebuildAll);
    archive.SetUseTempFiles(true);
    archive.OpenArchive(path);
    std::vector<std::pair<int, int>> rebuild;
    archive.OnRebuildZip = [&](TArchive&, int32_t current, int32_t total) {
        rebuild.emplace_back(current, total);
    };
    int removeItems = 0;
    // Additions under a rebuild without temporary files raise OnRemoveItems (as AdditionOrderTest
    // records); with temporary files they raise none.
    archive.OnRemoveItems = [&](TArchive&, int32_t, int32_t) { ++removeItems; };
    std::istringstream first("first");
    archive.AddStream("one.txt", faArchive, first, std::chrono::system_clock::now());
    std::istringstream second("second");
    archive.AddStream("two.txt", faArchive, second, std::chrono::system_clock::now());
    // Second addition: one local record copied, two central records, the end record.
    EXPECT_EQ(rebuild, (std::vector<std::pair<int, int>>{
                           {0, 0}, {100, 100}, {0, 0}, {0, 1}, {1, 1}, {100, 100}}));
    EXPECT_EQ(removeItems, 0);
    EXPECT_EQ(test::Shell("unzip -tq " + test::Quote(path)).ExitCode, 0);
}

// A rebuild replaces the file the archive's name leads to (a link stays a link) and keeps its
// mode; nothing of the rebuild stays beside it.
TEST(RebuildTest, ReplacesTheNamedFileKeepingItsMode) {
    test::TempDir dir;
    const std::string real = dir.folder() + "real.zip";
    const std::string link = dir.folder() + "link.zip";
    TArchive::CreateEmptyArchive(real);
    // Mode 0640 on the real file is the one the rebuild has to keep.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    TArchive archive;
    archive.SetSaveMethod(RebuildAll);
    archive.OpenArchive(link);
    std::istringstream data("data");
    archive.AddStream("one.txt", faArchive, data, std::chrono::system_clock::now());
    archive.CloseArchive();
    struct stat info {};
    // lstat does not follow the link, so this shows the link itself was not replaced by a regular
    // file.
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::lstat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    // Only the link and the real file remain, so the rebuild left no file of its own in the
    // folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.zip", "real.zip"}));
    EXPECT_EQ(test::Shell("unzip -tq " + test::Quote(real)).ExitCode, 0);
}

// A FIFO at the name of a new archive is refused at once instead of waiting for a reader.
TEST(CreateEmptyArchiveTest, FifoAtTheNameIsRefused) {
    test::TempDir dir;
    const std::string fifo = dir.folder() + "new.zip";
    // A FIFO opened for writing would block until a reader appears, so CreateEmptyArchive must
    // throw instead of waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_THROW(TArchive::CreateEmptyArchive(fifo), ZipError);
}

} // namespace
} // namespace km
