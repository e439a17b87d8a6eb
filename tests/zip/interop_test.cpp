// Archives of Info-ZIP, bsdtar and Python read byte for byte; ours accepted by all three.
#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

namespace km {
namespace {

using test::Quote;
using test::ReadBytes;
using test::Shell;
using test::WriteBytes;

// Builds text records such as "record 123;" each followed by one random byte, stopping once size
// is reached and cutting to exactly size; the seed makes the content repeatable and the text keeps
// it compressible.
std::string Mixed(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data;
    while (data.size() < size) {
        data += "record " + std::to_string(random() % 1000) + ";";
        data.push_back(static_cast<char>(random()));
    }
    data.resize(size);
    return data;
}

// The tree covers a CRLF file, a 0755 script, an empty file, 300000 and 3 << 20 (3145728) byte
// files, a name in non-ASCII UTF-8, a five-level path with mode 0600, and an empty folder.
void MakeProductTree(const std::string& root) {
    WriteBytes(root + "/a.txt", "alpha\r\n");
    WriteBytes(root + "/Kormalva.run", "#!/bin/sh\necho KorMalva\n", 0755);
    WriteBytes(root + "/empty.txt", "");
    WriteBytes(root + "/Data/x.dat", Mixed(300000, 1));
    WriteBytes(root + "/Data/big.dat", Mixed(3 << 20, 2));
    WriteBytes(root + "/\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91.txt", "hungarian name");
    WriteBytes(root + "/Deep/1/2/3/file.cfg", "key=value\n", 0600);
    std::filesystem::create_directories(root + "/Data/Empty");
}

// The listings, folders with their trailing '/' included, must match before any file is compared;
// an ASSERT failure only returns from this helper, and folders are skipped for content and mode.
void ExpectSameTree(const std::string& expected, const std::string& actual) {
    ASSERT_EQ(test::EntriesBelow(expected), test::EntriesBelow(actual));
    for (const std::string& path : test::EntriesBelow(expected)) {
        if (path.back() == '/') {
            continue;
        }
        EXPECT_EQ(ReadBytes(expected + "/" + path), ReadBytes(actual + "/" + path)) << path;
        // Zero-initialised, so a stat that fails leaves mode 0 rather than garbage in the
        // comparison.
        struct stat a {};
        struct stat b {};
        ::stat((expected + "/" + path).c_str(), &a);
        ::stat((actual + "/" + path).c_str(), &b);
        // Only the permission bits are compared, so the 0755 and 0600 files check that modes
        // survive the round trip.
        EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777) << path;
    }
}

// dir_ is declared before the path members, and members are initialised in declaration order, so
// dir_.folder() already exists when src_, zip_ and out_ are built.
class InteropTest : public ::testing::Test {
protected:
    void SetUp() override { MakeProductTree(src_); }
    // Opens an archive made by a peer and extracts it as the agent does.
    void ExtractWithComponent(const std::string& archivePath, const std::string& out) {
        TArchive archive;
        archive.SetOverwriteAction(oaOverwriteAll);
        archive.OpenArchive(archivePath);
        ASSERT_TRUE(archive.IsZipFile()) << archivePath;
        ASSERT_FALSE(archive.BadEntriesFound()) << archivePath;
        std::filesystem::create_directories(out);
        archive.ExtractAllTo(out);
    }

    test::TempDir dir_;
    std::string src_ = dir_.folder() + "src";
    std::string zip_ = dir_.folder() + "peer.zip";
    std::string out_ = dir_.folder() + "out";
};

TEST_F(InteropTest, InfoZipArchive) {
    // -9 asks Info-ZIP for its strongest deflate.
    ASSERT_EQ(Shell("cd " + Quote(src_) + " && zip -q -r -9 " + Quote(zip_) + " .").ExitCode, 0);
    ExtractWithComponent(zip_, out_);
    ExpectSameTree(src_, out_);
}

TEST_F(InteropTest, InfoZipStreamedWithDataDescriptors) {
    // Piping the output through cat means zip never writes to a seekable file, so it marks entries
    // with a data descriptor.
    ASSERT_EQ(Shell("cd " + Quote(src_) + " && zip -q -r -fz- - . | cat > " + Quote(zip_)).ExitCode,
              0);
    TArchive probe;
    probe.OpenArchive(zip_);
    ASSERT_GT(probe.Count(), 0);
    // Bit 3 (value 8) of the general purpose flag is the ZIP data descriptor flag, checked on the
    // last entry before extraction.
    EXPECT_NE(probe.Items(probe.Count() - 1).CentralRecord().Flag & 8, 0);
    probe.CloseArchive();
    ExtractWithComponent(zip_, out_);
    ExpectSameTree(src_, out_);

    const std::string forced = dir_.folder() + "forced.zip";
    ASSERT_EQ(Shell("cd " + Quote(src_) + " && zip -q -r -fd " + Quote(forced) + " .").ExitCode, 0);
    ExtractWithComponent(forced, dir_.folder() + "forced");
    ExpectSameTree(src_, dir_.folder() + "forced");

    const std::string piped = dir_.folder() + "stdin.zip";
    ASSERT_EQ(
        Shell("cat " + Quote(src_ + "/Data/big.dat") + " | zip -q -fz- - - | cat > " + Quote(piped))
            .ExitCode,
        0);
    ExtractWithComponent(piped, dir_.folder() + "piped");
    EXPECT_EQ(ReadBytes(dir_.folder() + "piped/-"), ReadBytes(src_ + "/Data/big.dat"));
}

TEST_F(InteropTest, BsdtarArchives) {
    ASSERT_EQ(
        Shell("bsdtar --format zip -cf " + Quote(zip_) + " -C " + Quote(src_) + " .").ExitCode, 0);
    ExtractWithComponent(zip_, out_);
    ExpectSameTree(src_, out_);
    const std::string stored = dir_.folder() + "stored.zip";
    // The stored variant goes through a pipe as well, covering uncompressed entries that bsdtar
    // writes to a non-seekable output.
    ASSERT_EQ(Shell("bsdtar --format zip --options zip:compression=store -cf - -C " + Quote(src_) +
                    " . | cat > " + Quote(stored))
                  .ExitCode,
              0);
    ExtractWithComponent(stored, dir_.folder() + "out2");
    ExpectSameTree(src_, dir_.folder() + "out2");
}

TEST_F(InteropTest, PythonZipfileArchive) {
    // Files ending in .txt are stored, all others deflated, folders get entries of their own, and
    // the archive comment is checked after extraction.
    const char* script = R"(
import os, sys, zipfile
src, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(target, 'w') as z:
    z.comment = b'made by python'
    for folder, dirs, files in os.walk(src):
        for name in sorted(files):
            path = os.path.join(folder, name)
            method = zipfile.ZIP_STORED if name.endswith('.txt') else zipfile.ZIP_DEFLATED
            z.write(path, os.path.relpath(path, src), compress_type=method)
        for name in dirs:
            z.write(os.path.join(folder, name), os.path.relpath(os.path.join(folder, name), src))
)";
    ASSERT_EQ(test::Python(script, {src_, zip_}).ExitCode, 0);
    ExtractWithComponent(zip_, out_);
    ExpectSameTree(src_, out_);
    TArchive archive;
    archive.OpenArchive(zip_);
    EXPECT_EQ(archive.Comment(), (std::vector<std::string>{"made by python"}));
}

TEST_F(InteropTest, ComponentBackupPassesPeersAndExtractsIdenticallyWithUnzip) {
    // The whole round trip runs once per save method; std::to_string turns the enum value into a
    // number so each method gets its own files.
    for (TZipSaveMethod method : {FastSave, RebuildAll}) {
        const std::string backup = dir_.folder() + "backup" + std::to_string(method) + ".zip";
        TArchive::CreateEmptyArchive(backup);
        TArchive archive;
        archive.SetSaveMethod(method);
        archive.OpenArchive(backup);
        archive.AddPaths({src_}, src_, true);
        archive.CloseArchive();

        // unzip -t and Python's testzip both have to accept the backup before it is extracted with
        // unzip and with the component.
        EXPECT_EQ(Shell("unzip -tq " + Quote(backup)).ExitCode, 0);
        EXPECT_EQ(test::Python("import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())",
                               {backup})
                      .Output,
                  "None\n");
        const std::string unzipped = dir_.folder() + "unzipped" + std::to_string(method);
        ASSERT_EQ(Shell("unzip -q " + Quote(backup) + " -d " + Quote(unzipped)).ExitCode, 0);
        ExpectSameTree(src_, unzipped);
        const std::string ours = dir_.folder() + "ours" + std::to_string(method);
        ExtractWithComponent(backup, ours);
        ExpectSameTree(src_, ours);
    }
}

} // namespace
} // namespace km
