/*
 * Tests extraction to disk through ExtractAllTo, ExtractEntryTo and DecompressEntry. It covers
 * overwrite choices and the OnOverwriteFile handler, read-only and linked targets, and folders
 * swapped for links during a run. Further tests check folder and file modes, progress on the
 * calling thread, what a failure leaves after worker threads wrote ahead, leftover temporary
 * files, Python zipfile archives checked against the extraction plan, the whole-buffer size limit
 * and a target on another file system. Fixture tests write an archive with BuildZip, open it and
 * make the target folder out.
 */
#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip/inflate_pipeline.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace km {
namespace {

using test::BuildZip;
using test::RawEntry;
using test::ReadBytes;
using test::WriteBytes;

// An upper byte of 3 marks the host as Unix, so the upper 16 bits of the external attributes carry
// a Unix mode; 20 is the version.
constexpr uint16_t kUnix = (3 << 8) | 20;

// lstat reports a link as a link, so a link left at the target would fail S_ISREG.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

class ExtractTest : public ::testing::Test {
protected:
    // Each call rewrites the same a.zip and reopens it, while out_ keeps whatever earlier
    // extractions put there.
    void Open(const std::vector<RawEntry>& entries) {
        WriteBytes(archivePath_, BuildZip(entries).Bytes);
        archive_.OpenArchive(archivePath_);
        ASSERT_TRUE(archive_.IsZipFile());
        std::filesystem::create_directories(out_);
    }
    std::string Out(const std::string& name) const { return out_ + "/" + name; }

    test::TempDir dir_;
    // Members initialize in declaration order, so dir_ exists before these two paths are built
    // from it.
    std::string archivePath_ = dir_.folder() + "a.zip";
    std::string out_ = dir_.folder() + "out";
    TArchive archive_;
};

TEST_F(ExtractTest, SkipKeepsExistingFilesAndWritesMissingOnes) {
    Open({{.Name = "old.txt", .Data = "new"}, {.Name = "fresh.txt", .Data = "fresh"}});
    WriteBytes(Out("old.txt"), "old");
    // Skip keeps the existing old.txt but still writes fresh.txt, which had nothing in its way.
    archive_.SetOverwriteAction(oaSkip);
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadBytes(Out("old.txt")), "old");
    EXPECT_EQ(ReadBytes(Out("fresh.txt")), "fresh");
    archive_.SetOverwriteAction(oaOverwriteAll);
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadBytes(Out("old.txt")), "new");
}

TEST_F(ExtractTest, HandlerAnsweringSkipAllIsAskedOnce) {
    Open({{.Name = "a.txt", .Data = "A"},
          {.Name = "b.txt", .Data = "B"},
          {.Name = "c.txt", .Data = "C"}});
    WriteBytes(Out("a.txt"), "old a");
    WriteBytes(Out("b.txt"), "old b");
    int asked = 0;
    archive_.SetOverwriteAction(oaSkip);
    archive_.OnOverwriteFile = [&](TArchive&, std::string&, TOverwriteAction& action) {
        ++asked;
        // Answering skip-all on the first conflict covers b.txt too, so the handler runs once, and
        // the stored action stays oaSkip afterwards.
        action = oaSkipAll;
    };
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ReadBytes(Out("a.txt")), "old a");
    EXPECT_EQ(ReadBytes(Out("b.txt")), "old b");
    EXPECT_EQ(ReadBytes(Out("c.txt")), "C");
    EXPECT_EQ(archive_.OverwriteAction(), oaSkip);
}

TEST_F(ExtractTest, HandlerCanRedirectTheTarget) {
    Open({{.Name = "a.txt", .Data = "A"}});
    WriteBytes(Out("a.txt"), "old");
    archive_.OnOverwriteFile = [&](TArchive&, std::string& fileName, TOverwriteAction& action) {
        // The handler may change the target name; the entry goes there, and the file in the way is
        // left alone.
        fileName = Out("renamed.txt");
        action = oaOverwrite;
    };
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadBytes(Out("a.txt")), "old");
    EXPECT_EQ(ReadBytes(Out("renamed.txt")), "A");
}

TEST_F(ExtractTest, ReadOnlyTargetFailsAndFailedEntryLeavesTargetIntact) {
    Open({{.Name = "ro.txt", .Data = "new"}});
    // The existing file is written with mode 0444, so replacing it fails with an error that names
    // it, and its contents stay.
    WriteBytes(Out("ro.txt"), "kept", 0444);
    archive_.SetOverwriteAction(oaOverwriteAll);
    try {
        archive_.ExtractAllTo(out_);
        FAIL() << "no error";
    } catch (const ZipError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot create file \"" + Out("ro.txt"), 0), 0u)
            << error.what();
    }
    EXPECT_EQ(ReadBytes(Out("ro.txt")), "kept");

    test::RawZip damaged = BuildZip({{.Name = "w.txt", .Data = std::string(10000, 'w')}});
    // A wrong CRC-32 on a 10000-byte entry fails only after its data was read; the existing w.txt
    // must keep its old contents, and no temporary file may remain beside it.
    test::SetU32(damaged.Bytes, damaged.CentralOffsets[0] + test::kCentralCrc, 1);
    WriteBytes(archivePath_, damaged.Bytes);
    archive_.OpenArchive(archivePath_);
    WriteBytes(Out("w.txt"), "previous version");
    EXPECT_THROW(archive_.ExtractAllTo(out_), ZipError);
    EXPECT_EQ(ReadBytes(Out("w.txt")), "previous version");
    EXPECT_EQ(test::EntriesBelow(out_), (std::vector<std::string>{"ro.txt", "w.txt"}));
}

TEST_F(ExtractTest, SymbolicLinkAtTargetIsReplacedNotWrittenThrough) {
    Open({{.Name = "link.txt", .Data = "from archive"}});
    const std::string victim = dir_.folder() + "victim.txt";
    WriteBytes(victim, "must stay");
    // The target name is a link to a file outside out; extraction must replace the link with a
    // regular file, not write into the file it points to.
    std::filesystem::create_symlink(victim, Out("link.txt"));
    archive_.SetOverwriteAction(oaOverwriteAll);
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadBytes(victim), "must stay");
    EXPECT_TRUE(S_ISREG(ModeOf(Out("link.txt"))));
    EXPECT_EQ(ReadBytes(Out("link.txt")), "from archive");
}

// Another account swaps an entry's folder for a link to a folder outside while the
// extraction runs (here while it asks about a file standing in the way, which is skipped): the
// next entry below the link fails naming the file, nothing is written outside, no temporary
// file stays; a link at the extraction's folder itself is the caller's choice and is followed.
TEST_F(ExtractTest, LinkPlantedOnTheWayLeadsNothingOut) {
    Open({{.Name = "Sub/a.txt", .Data = "a"},
          {.Name = "Sub/b.txt", .Data = "b"},
          {.Name = "Sub/deep/c.txt", .Data = "c"}});
    // A file in the way of Sub/a.txt makes the handler run, and the handler swaps the folder in
    // the middle of the extraction.
    WriteBytes(Out("Sub/a.txt"), "old a");
    const std::string outside = dir_.folder() + "outside";
    std::filesystem::create_directories(outside + "/deep");
    archive_.OnOverwriteFile = [&](TArchive&, std::string&, TOverwriteAction& action) {
        std::filesystem::rename(Out("Sub"), Out("Sub.real"));
        std::filesystem::create_symlink(outside, Out("Sub"));
        action = oaSkip;
    };
    try {
        archive_.ExtractAllTo(out_);
        ADD_FAILURE() << "extracted through the link";
    } catch (const ZipError& e) {
        EXPECT_NE(std::string(e.what()).find("Sub/b.txt"), std::string::npos) << e.what();
    }
    // deep/ was made by the test itself, so nothing from the archive reached outside.
    EXPECT_EQ(test::EntriesBelow(outside), (std::vector<std::string>{"deep/"}));
    // The real folder holds only the old a.txt, since that entry was skipped.
    EXPECT_EQ(test::EntriesBelow(out_ + "/Sub.real"), (std::vector<std::string>{"a.txt"}));

    std::filesystem::remove(Out("Sub"));
    archive_.OnOverwriteFile = nullptr;
    archive_.SetOverwriteAction(oaOverwriteAll);
    const std::string viaLink = dir_.folder() + "via";
    // Here the link is the extraction's own target, which is followed, so c.txt lands in out.
    std::filesystem::create_symlink(out_, viaLink);
    archive_.ExtractAllTo(viaLink);
    EXPECT_EQ(ReadBytes(Out("Sub/deep/c.txt")), "c");
}

// The folders an extraction makes take their parent's sharing whatever the umask: another
// member of the group can clear them.
TEST_F(ExtractTest, MadeFoldersTakeTheSharingOfTheirParent) {
    Open({{.Name = "A/B/x.txt", .Data = "x"}, {.Name = "C/", .Data = ""}});
    // 02775 is setgid with group write; a umask of 022 would clear group write, yet every folder
    // made must carry 02775 as its parent does.
    ASSERT_EQ(::chmod(out_.c_str(), 02775), 0);
    const mode_t mask = ::umask(022);
    archive_.ExtractAllTo(out_);
    ::umask(mask);
    for (const char* folder : {"A", "A/B", "C"}) {
        EXPECT_EQ(ModeOf(Out(folder)) & 07777, mode_t(02775)) << folder;
    }
    EXPECT_EQ(ReadBytes(Out("A/B/x.txt")), "x");
}

// 0x21 combines the MS-DOS archive bit 0x20 with the read-only bit 0x01; the Unix modes are
// applied as given, and a DOS read-only entry loses every write bit.
TEST_F(ExtractTest, AppliesUnixModesAndReadOnlyAttribute) {
    Open({{.Name = "Kormalva",
           .Data = "#!/bin/sh\n",
           .VersionMadeBy = kUnix,
           .ExternalAttributes = (0100755u << 16) | 0x20},
          {.Name = "private.cfg",
           .Data = "p",
           .VersionMadeBy = kUnix,
           .ExternalAttributes = (0100600u << 16) | 0x20},
          {.Name = "dos-ro.txt", .Data = "r", .ExternalAttributes = 0x21},
          {.Name = "dos.txt", .Data = "d", .ExternalAttributes = 0x20}});
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ModeOf(Out("Kormalva")) & 07777, 0755u);
    EXPECT_EQ(ModeOf(Out("private.cfg")) & 07777, 0600u);
    EXPECT_EQ(ModeOf(Out("dos-ro.txt")) & 0222, 0u);
    EXPECT_NE(ModeOf(Out("dos.txt")) & 0200, 0u);
    // Extracting again fails on the read-only file, as replacing it is refused.
    archive_.SetOverwriteAction(oaOverwriteAll);
    EXPECT_THROW(archive_.ExtractAllTo(out_), ZipError);

    // Removing the read-only file lets the next run get past it.
    std::filesystem::remove(Out("dos-ro.txt"));
    ::chmod(Out("Kormalva").c_str(), 0700);
    archive_.SetApplyAtributes(false);
    archive_.ExtractAllTo(out_);
    // With the mode set to 0700 and attribute applying off, extraction leaves 0700 in place
    // instead of the entry's 0755.
    EXPECT_EQ(ModeOf(Out("Kormalva")) & 07777, 0700u);
}

TEST_F(ExtractTest, NameEndingInSlashIsAFolderWhateverItsAttributes) {
    Open({{.Name = "Data/", .Data = "", .Method = 0, .ExternalAttributes = 0x10}});
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(test::EntriesBelow(out_), (std::vector<std::string>{"Data/"}));

    // As jar tools write folders: no folder attribute at all.
    Open({{.Name = "Other/", .Data = "", .Method = 0, .ExternalAttributes = 0},
          {.Name = "Other/x.txt", .Data = "x"}});
    // Other/ has external attributes 0, yet the trailing slash alone makes it a folder.
    EXPECT_TRUE(archive_.Items(0).IsFolder());
    archive_.ExtractAllTo(out_);
    // out_ still holds Data/ from the first archive, so the listing includes it.
    EXPECT_EQ(test::EntriesBelow(out_),
              (std::vector<std::string>{"Data/", "Other/", "Other/x.txt"}));
}

TEST_F(ExtractTest, ProgressMovesDuringALargeEntryOnTheCallingThread) {
    std::mt19937 random(7);
    // 3 MiB drawn from 16 letters, large enough to need many progress blocks.
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(random() % 16 + 'a');
    }
    Open({{.Name = "big.bin", .Data = data}, {.Name = "stored.txt", .Data = "s", .Method = 0}});
    std::vector<int32_t> points;
    const auto caller = std::this_thread::get_id();
    archive_.OnDecompressFile = [&](TArchive&, int32_t current, int32_t total) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(total, static_cast<int32_t>(data.size()));
        points.push_back(current);
    };
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadBytes(Out("big.bin")), data);
    const size_t compressed = archive_.Items(0).CentralRecord().CompressedSize;
    // One report per 64 KiB block of big.bin's compressed input, rounding up, and none for the
    // small stored entry: 1,800,000 compressed bytes would give 28 points.
    ASSERT_EQ(points.size(), (compressed + 65535) / 65536);
    EXPECT_EQ(points.front(), 0);
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
    // current is measured against the uncompressed total and stays below it.
    EXPECT_LT(points.back(), static_cast<int32_t>(data.size()));
}

// Files are written ahead on worker threads: a damaged entry half way still leaves the entries
// before it written and nothing of itself or of those after it, their folders included.
TEST_F(ExtractTest, DamagedEntryHalfWayLeavesNothingOfItOrOfLaterEntries) {
    std::mt19937 random(3);
    std::vector<RawEntry> entries;
    std::vector<std::string> written;
    // 24 entries of 100000 bytes: a/f0 to a/f11, then later/f12 to later/f23; every third is
    // stored and the rest are deflated.
    for (int i = 0; i < 24; ++i) {
        std::string data(100000, '\0');
        for (char& c : data) {
            c = static_cast<char>('a' + random() % 8);
        }
        const std::string name = (i < 12 ? "a/f" : "later/f") + std::to_string(i) + ".txt";
        entries.push_back(
            {.Name = name, .Data = data, .Method = static_cast<uint16_t>(i % 3 == 0 ? 0 : 8)});
        // Entries 0 to 10 precede the damaged one, and only they must be on disk.
        if (i < 11) {
            written.push_back(name);
        }
    }
    test::RawZip zip = BuildZip(entries);
    // Entry 11 is a/f11.txt, the last one in folder a.
    test::SetU32(zip.Bytes, zip.CentralOffsets[11] + test::kCentralCrc, 1);
    test::WriteBytes(archivePath_, zip.Bytes);
    archive_.OpenArchive(archivePath_);
    std::filesystem::create_directories(out_);
    try {
        archive_.ExtractAllTo(out_);
        FAIL() << "no error";
    } catch (const ZipError& error) {
        EXPECT_STREQ(error.what(), "Entry \"a/f11.txt\" is damaged: CRC-32 mismatch");
    }
    // The folder a/ exists for the entries written, while later/ must not exist, so no folder is
    // left for entries after the damage.
    written.insert(written.begin(), "a/");
    // EntriesBelow lists paths in sorted order, so a/f10.txt comes before a/f2.txt.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(test::EntriesBelow(out_), written);
    // The last entry before the damage must be complete, not cut short.
    EXPECT_EQ(ReadBytes(Out("a/f10.txt")), entries[10].Data);
}

// An interrupted extraction's temporary files go, also from the folders the workers write
// into ahead of the calling thread; a hostile name makes no folder outside the target clean.
TEST_F(ExtractTest, LeftoverTemporaryFilesAreRemovedFromTheFoldersWrittenInto) {
    Open({{.Name = "Sub/x.txt", .Data = "x"}, {.Name = "y.txt", .Data = "y"}});
    // Leftovers with the temporary prefix sit in the target and in a folder the archive writes
    // into, and both must be removed.
    WriteBytes(Out(".kmzip-Ab12Cd"), "left over");
    WriteBytes(Out("Sub/.kmzip-Ef34Gh"), "left over");
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(test::EntriesBelow(out_), (std::vector<std::string>{"Sub/", "Sub/x.txt", "y.txt"}));

    WriteBytes(dir_.folder() + ".kmzip-Ij56Kl", "not ours");
    Open({{.Name = "../../x.txt", .Data = "x"}});
    EXPECT_THROW(archive_.ExtractAllTo(out_ + "/Sub"), ZipError);
    EXPECT_EQ(ReadBytes(dir_.folder() + ".kmzip-Ij56Kl"), "not ours");
}

// A FIFO another member put at a temporary file's name neither blocks the extraction nor goes.
TEST_F(ExtractTest, FifoAtATemporaryNameNeitherBlocksNorGoes) {
    Open({{.Name = "y.txt", .Data = "y"}});
    // Opening a FIFO for writing blocks until a reader appears, so touching it would stop the
    // extraction; it must stay a FIFO, and y.txt must still be written.
    ASSERT_EQ(::mkfifo(Out(".kmzip-Fi1F0x").c_str(), 0666), 0);
    archive_.ExtractAllTo(out_);
    EXPECT_TRUE(S_ISFIFO(ModeOf(Out(".kmzip-Fi1F0x"))));
    EXPECT_EQ(ReadBytes(Out("y.txt")), "y");
}

// An archive written by Python's zipfile: name and data of each entry in order (a name ending
// in '/' is a folder).
void WritePythonZip(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
    // The arguments are the archive path followed by name and data in pairs, which the script
    // reads from index 2 in steps of 2.
    std::vector<std::string> args{path};
    for (const auto& [name, data] : entries) {
        args.push_back(name);
        args.push_back(data);
    }
    // Warnings are silenced because zipfile warns when a name repeats, which the same-name rows
    // need.
    const std::string script = "import sys, warnings, zipfile\n"
                               "warnings.simplefilter('ignore')\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                               "    for i in range(2, len(sys.argv), 2):\n"
                               "        z.writestr(sys.argv[i], sys.argv[i + 1])\n";
    ASSERT_EQ(test::Python(script, args).ExitCode, 0);
}

struct PlanCase {
    std::string Label;
    std::vector<std::pair<std::string, std::string>> Entries;
    // What stands in the target folder before: folders end in '/'.
    std::vector<std::string> OnDisk;
    TOverwriteAction Action = oaOverwriteAll;
    // The start of the error, after the target folder's path where it begins with '/'; empty
    // when the extraction succeeds.
    std::string Error;
    // The target folder afterwards: each path, and the data of each file that has some.
    std::vector<std::pair<std::string, std::string>> After;
};

std::vector<PlanCase> PlanCases() {
    // The first two rows fail on a later name and require an empty target, so even good.txt and
    // Sub/ are not written. The next two set a file and a folder on the same name. The on-disk
    // rows show that skipping does not cover a folder standing where a file goes, and that a file
    // standing where a folder goes is refused and left as it was.
    return {
        {"ParentNameAfterGoodFiles",
         {{"good.txt", "g"}, {"Sub/ok.txt", "o"}, {"../evil.txt", "e"}},
         {},
         oaOverwriteAll,
         "Cannot process this file: ../evil.txt",
         {}},
        {"ControlCharacterAfterGoodFiles",
         {{"good.txt", "g"}, {"Sub/bad\x01.txt", "b"}},
         {},
         oaOverwriteAll,
         "Entry \"Sub/bad",
         {}},
        {"FileThenFolderOfTheSameName",
         {{"a", "file"}, {"a/b.txt", "b"}},
         {},
         oaOverwriteAll,
         "/a\"",
         {}},
        {"FolderEntryThenFileOfItsName",
         {{"x/", ""}, {"first.txt", "1"}, {"x", "file"}},
         {},
         oaOverwriteAll,
         "/x\"",
         {}},
        {"FolderOnDiskWhereTheLastFileGoes",
         {{"first.txt", "1"}, {"late.txt", "2"}},
         {"late.txt/"},
         oaSkip,
         "/late.txt\"",
         {{"late.txt/", ""}}},
        {"FileOnDiskWhereAFolderGoes",
         {{"first.txt", "1"}, {"Docs/readme.txt", "r"}},
         {"Docs"},
         oaOverwriteAll,
         "/Docs/readme.txt\"",
         {{"Docs", "on disk"}}},
        {"SameNameTwiceTheLaterWins",
         {{"d.txt", "one"}, {"Sub/e.txt", "e"}, {"d.txt", "two"}},
         {},
         oaOverwriteAll,
         "",
         {{"Sub/", ""}, {"Sub/e.txt", "e"}, {"d.txt", "two"}}},
        // The second is looked at after the first was written, not when the plan was made.
        {"SameNameTwiceSkippedOnceWritten",
         {{"d.txt", "one"}, {"d.txt", "two"}},
         {},
         oaSkip,
         "",
         {{"d.txt", "one"}}},
    };
}

class ExtractionPlanTest : public ::testing::TestWithParam<PlanCase> {};

// A name or a conflict that refuses the archive is found before anything of it is written.
TEST_P(ExtractionPlanTest, RefusedBeforeAnythingIsWritten) {
    const PlanCase& c = GetParam();
    test::TempDir dir;
    const std::string zip = dir.folder() + "peer.zip";
    const std::string out = dir.folder() + "out";
    WritePythonZip(zip, c.Entries);
    std::filesystem::create_directories(out);
    for (const std::string& path : c.OnDisk) {
        // A path ending in '/' is made as a folder, and any other as a file holding "on disk".
        if (path.back() == '/') {
            std::filesystem::create_directories(out + "/" + path);
        } else {
            test::WriteBytes(out + "/" + path, "on disk");
        }
    }
    TArchive archive;
    archive.OpenArchive(zip);
    ASSERT_TRUE(archive.IsZipFile());
    archive.SetOverwriteAction(c.Action);
    if (c.Error.empty()) {
        archive.ExtractAllTo(out);
    } else {
        try {
            archive.ExtractAllTo(out);
            ADD_FAILURE() << "no error";
        } catch (const ZipError& error) {
            // An error starting with '/' becomes "Cannot create file \"" plus the target path plus
            // the error, e.g. /a" gives Cannot create file "<out>/a"; the closing quote ends the
            // path there.
            const std::string expected =
                c.Error.front() == '/' ? "Cannot create file \"" + out + c.Error : c.Error;
            EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
        }
    }
    std::vector<std::string> paths;
    for (const auto& [path, data] : c.After) {
        paths.push_back(path);
        if (path.back() != '/') {
            EXPECT_EQ(ReadBytes(out + "/" + path), data) << path;
        }
    }
    // After must list paths in sorted order, e.g. Sub/ before d.txt, since capitals sort first.
    EXPECT_EQ(test::EntriesBelow(out), paths);
}

INSTANTIATE_TEST_SUITE_P(Table, ExtractionPlanTest, ::testing::ValuesIn(PlanCases()),
                         [](const auto& info) { return info.param.Label; });

// Entries up to the whole-buffer limit are inflated in memory, larger ones block by block;
// both end whole at their names, with progress on the calling thread.
TEST_F(ExtractTest, EntriesJustUnderAndJustOverTheWholeBufferLimit) {
    std::string block(4096, '\0');
    std::mt19937 random(5);
    for (char& c : block) {
        c = static_cast<char>(random());
    }
    std::string data;
    // 4096 random bytes are repeated past the limit; under is exactly kStreamedEntrySize bytes,
    // and over is one byte more.
    while (data.size() < kStreamedEntrySize + 1) {
        data += block;
    }
    const std::string under = data.substr(0, kStreamedEntrySize);
    const std::string over = data.substr(0, kStreamedEntrySize + 1);
    Open({{.Name = "under.bin", .Data = under}, {.Name = "over.bin", .Data = over}});
    const auto caller = std::this_thread::get_id();
    std::vector<int32_t> points;
    archive_.OnDecompressFile = [&](TArchive&, int32_t current, int32_t) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        points.push_back(current);
    };
    archive_.ExtractAllTo(out_);
    // EXPECT_TRUE on the comparison keeps gtest from printing multi-megabyte strings when it
    // fails.
    EXPECT_TRUE(ReadBytes(Out("under.bin")) == under);
    EXPECT_TRUE(ReadBytes(Out("over.bin")) == over);
    EXPECT_EQ(test::EntriesBelow(out_), (std::vector<std::string>{"over.bin", "under.bin"}));
    // Exactly two reports at 0, one opening each entry, so both the in-memory path and the
    // block-by-block path report progress.
    EXPECT_EQ(std::count(points.begin(), points.end(), 0), 2);
}

// A handler may send an entry to another file system, where its file cannot simply be renamed.
TEST_F(ExtractTest, TargetOnAnotherFileSystemGetsACopy) {
    std::string other = "/dev/shm/kmzip-test-XXXXXX";
    struct stat here {};
    struct stat there {};
    // mkdtemp fills in the XXXXXX in place, which is why other must be writable.
    if (::mkdtemp(other.data()) == nullptr) {
        GTEST_SKIP() << "no folder can be made in /dev/shm";
    }
    // A shared_ptr holding null with a deleter acts as a scope guard: the deleter runs when the
    // test leaves, skips included.
    const std::shared_ptr<void> removal(nullptr,
                                        [&](void*) { std::filesystem::remove_all(other); });
    other += "/";
    // Equal st_dev values mean one file system, where this case cannot arise, so the test skips.
    if (::stat(dir_.folder().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "/dev/shm is no second file system";
    }
    Open({{.Name = "a.txt", .Data = std::string(300000, 'a')}});
    WriteBytes(Out("a.txt"), "old");
    archive_.OnOverwriteFile = [&](TArchive&, std::string& fileName, TOverwriteAction& action) {
        fileName = other + "moved.txt";
        action = oaOverwrite;
    };
    // A rename across file systems fails, so the entry must be copied to moved.txt; nothing else
    // may remain there, and a.txt in out keeps "old".
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadBytes(other + "moved.txt"), std::string(300000, 'a'));
    EXPECT_EQ(test::EntriesBelow(other), (std::vector<std::string>{"moved.txt"}));
    EXPECT_EQ(test::EntriesBelow(out_), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(ReadBytes(Out("a.txt")), "old");
}

TEST_F(ExtractTest, SingleEntryToPathAndToStream) {
    Open({{.Name = "Data/x.dat", .Data = "payload"}});
    // ExtractEntryTo writes to the exact path given, whatever the entry's own name is.
    archive_.ExtractEntryTo(archive_.Items(0), Out("exact.bin"));
    EXPECT_EQ(ReadBytes(Out("exact.bin")), "payload");
    std::ostringstream stream;
    stream << "prefix:";
    // DecompressEntry appends to the stream after what it already holds.
    archive_.DecompressEntry(archive_.Items(0), stream);
    EXPECT_EQ(stream.str(), "prefix:payload");
}

} // namespace
} // namespace km
