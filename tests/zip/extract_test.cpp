#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <thread>

namespace km {
namespace {

using test::BuildZip;
using test::RawEntry;
using test::ReadFile;
using test::WriteFile;

constexpr uint16_t kUnix = (3 << 8) | 20;

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

class ExtractTest : public ::testing::Test {
protected:
    void Open(const std::vector<RawEntry>& entries) {
        WriteFile(archivePath_, BuildZip(entries).Bytes);
        archive_.OpenArchive(archivePath_);
        ASSERT_TRUE(archive_.IsZipFile());
        std::filesystem::create_directories(out_);
    }
    std::string Out(const std::string& name) const { return out_ + "/" + name; }

    test::TempDir dir_;
    std::string archivePath_ = dir_.folder() + "a.zip";
    std::string out_ = dir_.folder() + "out";
    TArchive archive_;
};

TEST_F(ExtractTest, SkipKeepsExistingFilesAndWritesMissingOnes) {
    Open({{.Name = "old.txt", .Data = "new"}, {.Name = "fresh.txt", .Data = "fresh"}});
    WriteFile(Out("old.txt"), "old");
    archive_.SetOverwriteAction(oaSkip);
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadFile(Out("old.txt")), "old");
    EXPECT_EQ(ReadFile(Out("fresh.txt")), "fresh");
    archive_.SetOverwriteAction(oaOverwriteAll);
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadFile(Out("old.txt")), "new");
}

TEST_F(ExtractTest, HandlerAnsweringSkipAllIsAskedOnce) {
    Open({{.Name = "a.txt", .Data = "A"},
          {.Name = "b.txt", .Data = "B"},
          {.Name = "c.txt", .Data = "C"}});
    WriteFile(Out("a.txt"), "old a");
    WriteFile(Out("b.txt"), "old b");
    int asked = 0;
    archive_.SetOverwriteAction(oaSkip);
    archive_.OnOverwriteFile = [&](TArchive&, std::string&, TOverwriteAction& action) {
        ++asked;
        action = oaSkipAll;
    };
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ReadFile(Out("a.txt")), "old a");
    EXPECT_EQ(ReadFile(Out("b.txt")), "old b");
    EXPECT_EQ(ReadFile(Out("c.txt")), "C");
    EXPECT_EQ(archive_.OverwriteAction(), oaSkip);
}

TEST_F(ExtractTest, HandlerCanRedirectTheTarget) {
    Open({{.Name = "a.txt", .Data = "A"}});
    WriteFile(Out("a.txt"), "old");
    archive_.OnOverwriteFile = [&](TArchive&, std::string& fileName, TOverwriteAction& action) {
        fileName = Out("renamed.txt");
        action = oaOverwrite;
    };
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadFile(Out("a.txt")), "old");
    EXPECT_EQ(ReadFile(Out("renamed.txt")), "A");
}

TEST_F(ExtractTest, ReadOnlyTargetFailsAndFailedEntryLeavesTargetIntact) {
    Open({{.Name = "ro.txt", .Data = "new"}});
    WriteFile(Out("ro.txt"), "kept", 0444);
    archive_.SetOverwriteAction(oaOverwriteAll);
    try {
        archive_.ExtractAllTo(out_);
        FAIL() << "no error";
    } catch (const ZipError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot create file \"" + Out("ro.txt"), 0), 0u)
            << error.what();
    }
    EXPECT_EQ(ReadFile(Out("ro.txt")), "kept");

    test::RawZip damaged = BuildZip({{.Name = "w.txt", .Data = std::string(10000, 'w')}});
    test::SetU32(damaged.Bytes, damaged.CentralOffsets[0] + test::kCentralCrc, 1);
    WriteFile(archivePath_, damaged.Bytes);
    archive_.OpenArchive(archivePath_);
    WriteFile(Out("w.txt"), "previous version");
    EXPECT_THROW(archive_.ExtractAllTo(out_), ZipError);
    EXPECT_EQ(ReadFile(Out("w.txt")), "previous version");
    EXPECT_EQ(test::ListTree(out_), (std::vector<std::string>{"ro.txt", "w.txt"}));
}

TEST_F(ExtractTest, SymbolicLinkAtTargetIsReplacedNotWrittenThrough) {
    Open({{.Name = "link.txt", .Data = "from archive"}});
    const std::string victim = dir_.folder() + "victim.txt";
    WriteFile(victim, "must stay");
    std::filesystem::create_symlink(victim, Out("link.txt"));
    archive_.SetOverwriteAction(oaOverwriteAll);
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ReadFile(victim), "must stay");
    EXPECT_TRUE(S_ISREG(ModeOf(Out("link.txt"))));
    EXPECT_EQ(ReadFile(Out("link.txt")), "from archive");
}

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

    std::filesystem::remove(Out("dos-ro.txt"));
    ::chmod(Out("Kormalva").c_str(), 0700);
    archive_.SetApplyAtributes(false);
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(ModeOf(Out("Kormalva")) & 07777, 0700u);
}

TEST_F(ExtractTest, NameEndingInSlashIsAFolderWhateverItsAttributes) {
    Open({{.Name = "Data/", .Data = "", .Method = 0, .ExternalAttributes = 0x10}});
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(test::ListTree(out_), (std::vector<std::string>{"Data/"}));

    // As jar tools write folders: no folder attribute at all.
    Open({{.Name = "Other/", .Data = "", .Method = 0, .ExternalAttributes = 0},
          {.Name = "Other/x.txt", .Data = "x"}});
    EXPECT_TRUE(archive_.Items(0).IsFolder());
    archive_.ExtractAllTo(out_);
    EXPECT_EQ(test::ListTree(out_), (std::vector<std::string>{"Data/", "Other/", "Other/x.txt"}));
}

TEST_F(ExtractTest, ProgressMovesDuringALargeEntryOnTheCallingThread) {
    std::mt19937 random(7);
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
    EXPECT_EQ(ReadFile(Out("big.bin")), data);
    const size_t compressed = archive_.Items(0).CentralRecord().CompressedSize;
    ASSERT_EQ(points.size(), (compressed + 65535) / 65536);
    EXPECT_EQ(points.front(), 0);
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
    EXPECT_LT(points.back(), static_cast<int32_t>(data.size()));
}

TEST_F(ExtractTest, SingleEntryToPathAndToStream) {
    Open({{.Name = "Data/x.dat", .Data = "payload"}});
    archive_.ExtractEntryTo(archive_.Items(0), Out("exact.bin"));
    EXPECT_EQ(ReadFile(Out("exact.bin")), "payload");
    std::ostringstream stream;
    stream << "prefix:";
    archive_.DecompressEntry(archive_.Items(0), stream);
    EXPECT_EQ(stream.str(), "prefix:payload");
}

} // namespace
} // namespace km
