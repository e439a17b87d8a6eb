/*
 * Tests TArchive::AddPaths on a fresh zip in a temporary folder. The fixture creates an empty
 * archive and opens it. Names closes and reopens it, so listings come from the archive as reopened
 * from disk. The cases cover listing order, the dot-in-path mask, explicitly listed files, folder
 * entries, relative-name stripping, the static RelativeName, and an unreadable file in the middle
 * of a run.
 */
#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace km {
namespace {

using test::WriteBytes;

class AddPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TArchive::CreateEmptyArchive(path_);
        archive_.OpenArchive(path_);
    }
    // Reopening from path_ means the names reflect what AddPaths stored rather than what it merely
    // queued.
    std::vector<std::string> Names() {
        archive_.CloseArchive();
        archive_.OpenArchive(path_);
        return archive_.FileNames();
    }

    // dir_ is declared first, so its folder exists when path_ and prod_ are built from it.
    test::TempDir dir_;
    std::string path_ = dir_.folder() + "backup.zip";
    std::string prod_ = dir_.folder() + "Prod";
    TArchive archive_;
};

TEST_F(AddPathsTest, BackupOfAFolderTreeInListingOrder) {
    WriteBytes(prod_ + "/a.txt", "a");
    WriteBytes(prod_ + "/Sub/b.txt", "b");
    std::filesystem::create_directories(prod_ + "/Empty");
    std::vector<int> changes;
    archive_.OnZipChange = [&](TArchive&, int type) { changes.push_back(type); };
    std::vector<std::string> added;
    archive_.OnAddItem = [&](TArchive&, const std::string& name) { added.push_back(name); };
    EXPECT_TRUE(archive_.AddPaths({prod_}, prod_, true));
    // A whole run raises a single change notification of type 2.
    EXPECT_EQ(changes, (std::vector<int>{2}));
    // OnAddItem fires for files only; the empty folder gets no callback.
    EXPECT_EQ(added, (std::vector<std::string>{"a.txt", "Sub/b.txt"}));
    // Files of a folder are stored before its subfolders, so "a.txt" precedes "Empty/" and "Sub/".
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "Empty/", "Sub/", "Sub/b.txt"}));
    EXPECT_TRUE(archive_.Items(1).IsFolder());
    EXPECT_EQ(archive_.Items(3).CompressionType(), ctNormal);
}

TEST_F(AddPathsTest, MaskNeedsADotSomewhereInThePath) {
    WriteBytes(prod_ + "/README", "r");
    WriteBytes(prod_ + "/x.txt", "x");
    const std::string dotted = dir_.folder() + "Prod.1";
    WriteBytes(dotted + "/README", "r");
    // "Prod/README" has no dot in its path and is skipped. "Prod.1/README" passes because its
    // folder name holds one. The base is dir_, so names keep their top-folder prefix.
    archive_.AddPaths({prod_, dotted}, dir_.path().string(), true);
    EXPECT_EQ(Names(),
              (std::vector<std::string>{"Prod/", "Prod/x.txt", "Prod.1/", "Prod.1/README"}));
}

TEST_F(AddPathsTest, ListedFileIsTakenWithoutMaskAndMissingPathsAreSkipped) {
    WriteBytes(prod_ + "/Kormalva", "exe", 0755);
    // The missing path is skipped without error. The listed file is taken despite having no dot.
    archive_.AddPaths({prod_ + "/missing.txt", prod_ + "/Kormalva"}, prod_, true);
    ASSERT_EQ(Names(), (std::vector<std::string>{"Kormalva"}));
    // 0100755 is a regular file with mode 0755. The high byte 3 of VersionMadeBy marks a Unix
    // host.
    EXPECT_EQ(archive_.Items(0).UnixMode(), 0100755u);
    EXPECT_EQ(archive_.Items(0).CentralRecord().VersionMadeBy, (3 << 8) | 20);
}

TEST_F(AddPathsTest, ListedSubfolderGetsItsOwnEntryFromItsDotItem) {
    WriteBytes(prod_ + "/Sub/Deep/c.txt", "c");
    archive_.AddPaths({prod_ + "/Sub"}, prod_, true);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Sub/", "Sub/Deep/", "Sub/Deep/c.txt"}));
}

TEST_F(AddPathsTest, WithoutFolderEntriesOrRelativePaths) {
    WriteBytes(prod_ + "/Sub/b.txt", "first");
    WriteBytes(prod_ + "/Zed/b.txt", "walked last");
    WriteBytes(prod_ + "/.hidden.cfg", "h");
    archive_.SetStoreFolders(false);
    archive_.AddPaths({prod_}, prod_, true);
    EXPECT_EQ(Names(), (std::vector<std::string>{".hidden.cfg", "Sub/b.txt", "Zed/b.txt"}));

    // The archive is rebuilt from scratch so the second run starts empty.
    std::filesystem::remove(path_);
    TArchive::CreateEmptyArchive(path_);
    archive_.OpenArchive(path_);
    archive_.SetStoreFolders(true);
    archive_.SetStoreRelativePath(false);
    archive_.AddPaths({prod_}, prod_, true);
    // Without relative paths, both "b.txt" files get the same name. Only one entry remains, and
    // its data shows it is the one walked last.
    EXPECT_EQ(Names(), (std::vector<std::string>{".hidden.cfg", "b.txt"}));
    std::ostringstream data;
    archive_.DecompressEntry(archive_.Items(1), data);
    EXPECT_EQ(data.str(), "walked last");
}

TEST_F(AddPathsTest, RelativeNameMatchesByTextIgnoringCase) {
    EXPECT_EQ(TArchive::RelativeName("/mnt/Prod/Data/x.dat", "/mnt/prod"), "Data/x.dat");
    // Matching is a case-insensitive text prefix with no folder boundary, so "/mnt/Prod" strips
    // from "/mnt/Product" and leaves "uct/x.txt". A path that does not match comes back unchanged.
    EXPECT_EQ(TArchive::RelativeName("/mnt/Product/x.txt", "/mnt/Prod"), "uct/x.txt");
    EXPECT_EQ(TArchive::RelativeName("/srv/Other/y.txt", "/mnt/Prod"), "/srv/Other/y.txt");
    WriteBytes(dir_.folder() + "Other/y.txt", "y");
    archive_.AddPaths({dir_.folder() + "Other/y.txt"}, prod_, true);
    // A file outside the base is stored under its absolute path without the leading '/'.
    EXPECT_EQ(Names().back(), (dir_.path() / "Other/y.txt").string().substr(1));
}

TEST_F(AddPathsTest, UnreadableFileEndsTheRunWithOneChangeNotification) {
    WriteBytes(prod_ + "/a.txt", "a");
    WriteBytes(prod_ + "/c.txt", "c");
    std::vector<int> changes;
    archive_.OnZipChange = [&](TArchive&, int type) { changes.push_back(type); };
    // A regular file that opens but cannot be read, even for root.
    EXPECT_THROW(
        archive_.AddPaths({prod_ + "/a.txt", "/proc/self/mem", prod_ + "/c.txt"}, prod_, true),
        ZipError);
    // The change notification still fires once when the run throws. Entries added before the
    // failure stay, and c.txt is never reached.
    EXPECT_EQ(changes, (std::vector<int>{2}));
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt"}));
}

} // namespace
} // namespace km
