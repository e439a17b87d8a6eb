/*
 * Tests how TArchive opens archives and what it reports afterwards: empty, missing, non-zip and
 * folder paths, entry listing with open progress, long and multi-line comments, an invalid stored
 * date, read-only files and reopening through SetActive. Archive bytes come from BuildZip, are
 * written by Put into the fixture's temporary folder and are opened with one TArchive, which a
 * test may reopen several times.
 */
#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace km {
namespace {

using test::BuildZip;
using test::RawEntry;
using test::WriteBytes;

// archive_ is declared after dir_, so it is destroyed first and the archive closes before its
// folder goes away.
class ArchiveReadTest : public ::testing::Test {
protected:
    // Every call writes the same archive.zip, replacing what an earlier call wrote there.
    std::string Put(const std::string& bytes) {
        std::string path = dir_.folder() + "archive.zip";
        WriteBytes(path, bytes);
        return path;
    }
    test::TempDir dir_;
    TArchive archive_;
};

TEST_F(ArchiveReadTest, EmptyArchiveOfTwentyTwoBytesOpensWithoutEntries) {
    std::string path = dir_.folder() + "empty.zip";
    // 22 bytes is a ZIP end-of-central-directory record with an empty comment, so the file holds
    // nothing else.
    TArchive::CreateEmptyArchive(path);
    ASSERT_EQ(test::ReadBytes(path).size(), 22u);
    std::vector<int> changes;
    archive_.OnZipChange = [&](TArchive&, int type) { changes.push_back(type); };
    archive_.OpenArchive(path);
    EXPECT_TRUE(archive_.IsZipFile());
    EXPECT_TRUE(archive_.Active());
    EXPECT_EQ(archive_.Count(), 0);
    EXPECT_FALSE(archive_.BadEntriesFound());
    EXPECT_EQ(archive_.FileName(), path);
    EXPECT_EQ(changes, (std::vector<int>{0, 1}));
}

TEST_F(ArchiveReadTest, MissingFileRaisesNotFoundAndTextFileIsNoArchive) {
    std::string missing = dir_.folder() + "nope.zip";
    try {
        archive_.OpenArchive(missing);
        FAIL() << "no error";
    } catch (const ZipError& error) {
        EXPECT_EQ(std::string(error.what()), "File \"" + missing + "\" not found!");
    }
    std::vector<int> changes;
    archive_.OnZipChange = [&](TArchive&, int type) { changes.push_back(type); };
    // The text has no end record, yet it opens without throwing; it raises one more change event
    // of type 0 than the empty archive did.
    archive_.OpenArchive(Put("<html><body>Not found</body></html>\r\n"));
    EXPECT_FALSE(archive_.IsZipFile());
    EXPECT_EQ(archive_.Count(), 0);
    EXPECT_EQ(changes, (std::vector<int>{0, 0, 1}));
    // On a non-archive, extraction neither throws nor creates its target folder.
    archive_.ExtractAllTo(dir_.folder() + "out");
    EXPECT_FALSE(std::filesystem::exists(dir_.folder() + "out"));
}

TEST_F(ArchiveReadTest, FolderCannotBeOpened) {
    EXPECT_THROW(archive_.OpenArchive(dir_.path().string()), ZipError);
    EXPECT_FALSE(archive_.IsZipFile());
}

TEST_F(ArchiveReadTest, ListsEntriesNamesTypesAndRaisesOpenProgressTwicePerEntry) {
    // Flag 2 sets general-purpose bit 1, which ZIP defines as maximum deflate compression and
    // which reads back as ctMaximum; the stored entry reads as ctUnknown.
    std::vector<RawEntry> entries{
        {.Name = "Data/", .Data = "", .Method = 0, .ExternalAttributes = 0x10},
        {.Name = "Data/x.dat", .Data = std::string(5000, 'x'), .Method = 8, .Flag = 2},
        {.Name = "stored.txt", .Data = "plain", .Method = 0}};
    std::string path = Put(BuildZip(entries).Bytes);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::pair<int, int>> progress;
        archive_.OnZipOpen = [&](TArchive&, int32_t current, int32_t total) {
            progress.emplace_back(current, total);
        };
        archive_.OpenArchive(path);
        // Each open runs current through 0, 1, 2 against a total of 3, twice over, and the second
        // round matches the first, so a reopen starts over instead of adding to the entries loaded
        // before.
        EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{
                                {0, 3}, {1, 3}, {2, 3}, {0, 3}, {1, 3}, {2, 3}}));
    }
    ASSERT_EQ(archive_.Count(), 3);
    EXPECT_TRUE(archive_.Items(0).IsFolder());
    EXPECT_EQ(archive_.Items(1).CompressionType(), ctMaximum);
    EXPECT_EQ(archive_.Items(2).CompressionType(), ctUnknown);
    EXPECT_EQ(archive_.FileNames(),
              (std::vector<std::string>{"Data/", "Data/x.dat", "stored.txt"}));
    EXPECT_FALSE(archive_.BadEntriesFound());
}

TEST_F(ArchiveReadTest, LongCommentInSmallArchiveStillFindsTheEndRecord) {
    // 65535 is the largest length the 16-bit comment field allows; the end record then starts
    // 65535 + 22 bytes before the end of the file, and the search for it must reach that far back.
    for (size_t length : {300u, 1717u, 65535u}) {
        std::string comment(length, 'c');
        std::string path = Put(BuildZip({{.Name = "a.txt", .Data = "abc"}}, comment).Bytes);
        archive_.OpenArchive(path);
        EXPECT_TRUE(archive_.IsZipFile()) << length;
        EXPECT_FALSE(archive_.BadEntriesFound()) << length;
        ASSERT_EQ(archive_.Count(), 1);
        EXPECT_EQ(archive_.Items(0).FileName(), "a.txt");
        EXPECT_EQ(archive_.Comment(), (std::vector<std::string>{comment}));
    }
}

TEST_F(ArchiveReadTest, CommentReadsAsLinesAndIsWrittenBack) {
    // CRLF and a bare LF both split the comment into lines.
    std::string path = Put(BuildZip({{.Name = "a.txt", .Data = "abc"}}, "one\r\ntwo\nthree").Bytes);
    archive_.OpenArchive(path);
    EXPECT_EQ(archive_.Comment(), (std::vector<std::string>{"one", "two", "three"}));
    archive_.SetComment({"Backup", "of version 1.0.3"});
    archive_.CloseArchive();
    EXPECT_EQ(test::Shell("unzip -z " + test::Quote(path)).Output.find("of version 1.0.3") !=
                  std::string::npos,
              true);
    // Reading back gives the same two lines, and unzip -t exits with 0 on the rewritten file.
    archive_.OpenArchive(path);
    EXPECT_EQ(archive_.Comment(), (std::vector<std::string>{"Backup", "of version 1.0.3"}));
    EXPECT_EQ(test::Shell("unzip -t " + test::Quote(path)).ExitCode, 0);
}

TEST_F(ArchiveReadTest, InvalidStoredDateReadsAsFirstDayOf1980) {
    // DosDateTime 0 means year 1980 with month 0 and day 0, which is no valid date; it reads as 1
    // January 1980 in local time.
    std::string path = Put(BuildZip({{.Name = "zero.txt", .Data = "z", .DosDateTime = 0},
                                     {.Name = "ok.txt", .Data = "o"}})
                               .Bytes);
    archive_.OpenArchive(path);
    ASSERT_TRUE(archive_.IsZipFile());
    ASSERT_EQ(archive_.Count(), 2);
    std::time_t seconds = std::chrono::system_clock::to_time_t(archive_.Items(0).Date());
    std::tm local{};
    localtime_r(&seconds, &local);
    EXPECT_EQ(local.tm_year + 1900, 1980);
    EXPECT_EQ(local.tm_mon, 0);
    EXPECT_EQ(local.tm_mday, 1);
}

TEST_F(ArchiveReadTest, ReadOnlyFileOpensReadOnlyAndRefusesWrites) {
    std::string path = Put(BuildZip({{.Name = "a.txt", .Data = "abc"}}).Bytes);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    archive_.OpenArchive(path);
    EXPECT_TRUE(archive_.ReadOnly());
    std::istringstream data("new");
    EXPECT_THROW(archive_.AddStream("b.txt", faArchive, data, std::chrono::system_clock::now()),
                 ZipError);
    archive_.CloseArchive();
    // The read-only state belongs to the open archive, and closing clears it.
    EXPECT_FALSE(archive_.ReadOnly());
}

TEST_F(ArchiveReadTest, ActiveReopensTheLastFile) {
    std::string path = Put(BuildZip({{.Name = "a.txt", .Data = "abc"}}).Bytes);
    // With no file opened before, there is nothing to reopen and the object stays inactive.
    archive_.SetActive(true);
    EXPECT_FALSE(archive_.Active());
    archive_.OpenArchive(path);
    archive_.SetActive(false);
    EXPECT_FALSE(archive_.IsZipFile());
    archive_.SetActive(true);
    EXPECT_TRUE(archive_.IsZipFile());
    EXPECT_EQ(archive_.Count(), 1);
}

} // namespace
} // namespace km
