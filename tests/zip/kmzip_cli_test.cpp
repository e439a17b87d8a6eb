/*
 * Runs the kmzip command-line tool through the shell and checks its exit codes and output: backing
 * up a tree, listing, testing, extracting, removing and adding entries, plus the failure cases.
 * The tool is found below KM_BIN_DIR, and archive contents are cross-checked with unzip -Z1, which
 * prints one stored name per line in archive order.
 */
#include "support/temp_dir.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

namespace km {
namespace {

using test::Quote;
using test::Shell;
using test::WriteBytes;

// Quotes only the tool path; callers quote their own path arguments.
std::string Kmzip(const std::string& arguments) {
    return Quote(std::string(KM_BIN_DIR) + "/kmzip") + " " + arguments;
}

class KmzipCliTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    std::string src_ = dir_.folder() + "Prod";
    std::string zip_ = dir_.folder() + "backup.zip";
};

TEST_F(KmzipCliTest, BackupListTestExtractAndRemove) {
    WriteBytes(src_ + "/a.txt", "a");
    WriteBytes(src_ + "/Sub/Kormalva.bin", "exe", 0755);
    WriteBytes(src_ + "/Kormalva", "product", 0755);
    // The tree holds three files and one folder, Sub/.
    ASSERT_EQ(Shell(Kmzip("backup " + Quote(src_) + " " + Quote(zip_))).ExitCode, 0);
    test::CommandResult list = Shell(Kmzip("list " + Quote(zip_)));
    EXPECT_EQ(list.ExitCode, 0);
    EXPECT_NE(list.Output.find("Sub/Kormalva.bin"), std::string::npos) << list.Output;
    // Four entries: a.txt, Kormalva, the folder Sub/ and Sub/Kormalva.bin.
    EXPECT_NE(list.Output.find("4 entries"), std::string::npos) << list.Output;
    EXPECT_EQ(Shell(Kmzip("test " + Quote(zip_))).ExitCode, 0);
    const std::string out = dir_.folder() + "out";
    ASSERT_EQ(Shell(Kmzip("extract " + Quote(zip_) + " " + Quote(out))).ExitCode, 0);
    // EntriesBelow returns sorted names, so uppercase Kormalva and Sub come before a.txt.
    EXPECT_EQ(test::EntriesBelow(out),
              (std::vector<std::string>{"Kormalva", "Sub/", "Sub/Kormalva.bin", "a.txt"}));
    // The options come before the subcommand; the removal leaves the folder entry Sub/ in place.
    EXPECT_EQ(
        Shell(Kmzip("--save-method rebuild remove " + Quote(zip_) + " Sub/Kormalva.bin")).ExitCode,
        0);
    EXPECT_EQ(Shell("unzip -Z1 " + Quote(zip_)).Output, "a.txt\nKormalva\nSub/\n");
    WriteBytes(dir_.folder() + "extra/b.txt", "b");
    // With --base set to the extra folder, the stored name is just b.txt, and the new entry goes
    // at the end of the list.
    EXPECT_EQ(Shell(Kmzip("--compression none --base " + Quote(dir_.folder() + "extra") + " add " +
                          Quote(zip_) + " " + Quote(dir_.folder() + "extra/b.txt")))
                  .ExitCode,
              0);
    EXPECT_EQ(Shell("unzip -Z1 " + Quote(zip_)).Output, "a.txt\nKormalva\nSub/\nb.txt\n");
}

// The backup's own partial file lies in the tree it backs up; an archive never packs itself.
TEST_F(KmzipCliTest, BackupWrittenInsideItsTreeLeavesItselfOut) {
    // The archive's path is inside the tree being backed up, so the backup has to skip its own
    // file.
    WriteBytes(src_ + "/a.txt", "a");
    const std::string inside = src_ + "/Archiv/backup.zip";
    std::filesystem::create_directories(src_ + "/Archiv");
    ASSERT_EQ(Shell(Kmzip("backup " + Quote(src_) + " " + Quote(inside))).ExitCode, 0);
    // Archiv/ is kept as a folder entry, but the backup.zip in it is not.
    EXPECT_EQ(Shell("unzip -Z1 " + Quote(inside)).Output, "a.txt\nArchiv/\n");
    EXPECT_EQ(Shell("unzip -tq " + Quote(inside)).ExitCode, 0);
}

TEST_F(KmzipCliTest, FailuresExitNonZeroWithAClearMessage) {
    test::CommandResult missing = Shell(Kmzip("list " + Quote(zip_)));
    // Missing input, a damaged entry and an existing target all give exit code 1, while a usage
    // error gives 2.
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_NE(missing.Output.find("File \"" + zip_ + "\" not found!"), std::string::npos);

    test::RawZip damaged = test::BuildZip({{.Name = "bad.txt", .Data = std::string(999, 'q')}});
    // Writing 7 over the central CRC makes it disagree with the 999 'q' bytes, so testing must
    // name the entry.
    test::SetU32(damaged.Bytes, damaged.CentralOffsets[0] + test::kCentralCrc, 7);
    WriteBytes(zip_, damaged.Bytes);
    test::CommandResult tested = Shell(Kmzip("test " + Quote(zip_)));
    EXPECT_EQ(tested.ExitCode, 1);
    EXPECT_NE(tested.Output.find("Entry \"bad.txt\" is damaged: CRC-32 mismatch"),
              std::string::npos)
        << tested.Output;

    // A folder entry whose data lies beyond the file: a rebuild could not copy it.
    test::RawZip folder = test::BuildZip({{.Name = "d/", .Data = "", .Method = 0}});
    // A compressed size of 768 for an empty folder entry points past the end of the small file.
    test::SetU32(folder.Bytes, folder.CentralOffsets[0] + test::kCentralCompressedSize, 768);
    WriteBytes(zip_, folder.Bytes);
    tested = Shell(Kmzip("test " + Quote(zip_)));
    EXPECT_EQ(tested.ExitCode, 1);
    EXPECT_NE(tested.Output.find("Entry \"d/\" is damaged: data ends before its size"),
              std::string::npos)
        << tested.Output;

    WriteBytes(src_ + "/a.txt", "a");
    // The target zip_ still holds the damaged archive from above, so backup must refuse to
    // overwrite it.
    test::CommandResult existing = Shell(Kmzip("backup " + Quote(src_) + " " + Quote(zip_)));
    EXPECT_EQ(existing.ExitCode, 1);
    EXPECT_NE(existing.Output.find("exists already"), std::string::npos);

    // "best" is not accepted by --compression, so the arguments are rejected before any file is
    // opened.
    test::CommandResult usage = Shell(Kmzip("--compression best list x.zip"));
    EXPECT_EQ(usage.ExitCode, 2);
    EXPECT_NE(usage.Output.find("usage:"), std::string::npos);
}

} // namespace
} // namespace km
