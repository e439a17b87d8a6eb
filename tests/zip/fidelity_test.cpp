// Valid archives of peers that the component once got wrong, each the smallest that shows it.
#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace km {
namespace {

using test::Quote;
using test::Shell;

// Checks that valid archives written by Python's zipfile, Info-ZIP and the shell come through the
// component intact. Each test has a peer tool write an archive into a fresh temporary folder, then
// reads, changes or rebuilds it through TArchive. The results are checked against the peer's own
// `unzip` listing and testing, or against the bytes on disk. The fixture gives every test its own
// folder and one archive path inside it.
class FidelityTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Members are initialised in declaration order, so `dir_` already exists when this path is
    // built from it.
    std::string zip_ = dir_.folder() + "peer.zip";
};

// zlib may take the last input byte while output of the entry is still pending: the entry is
// damaged only when its data really ends early.
TEST_F(FidelityTest, HighlyCompressibleEntriesTestAsWhole) {
    const char* script = R"(
import sys, zipfile, zlib
level, size, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED, compresslevel=level) as z:
    z.writestr('a.bin', b'a' * size)
print(z.infolist()[0].compress_size)
)";
    // Each pair is a compression level and a count of 'a' bytes written as the single entry
    // `a.bin`.
    for (const auto& [level, size] : {std::pair{9, 262304}, std::pair{1, 262304},
                                      std::pair{9, 262144 + 1}, std::pair{6, 3 << 20}}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(size) + " bytes");
        test::CommandResult made =
            test::Python(script, {std::to_string(level), std::to_string(size), zip_});
        ASSERT_EQ(made.ExitCode, 0) << made.Output;
        TArchive archive;
        archive.OpenArchive(zip_);
        std::ostringstream data;
        archive.DecompressEntry(archive.Items(0), data);
        // The entry must come back whole: all `size` bytes, with no early end reported while
        // output is still pending.
        EXPECT_EQ(data.str(), std::string(static_cast<size_t>(size), 'a'));
    }
}

// Python writing to a pipe follows each entry with a 24-byte ZIP64 data descriptor.
TEST_F(FidelityTest, Zip64DataDescriptorsMoveWholeOnRemovalAndRebuild) {
    const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:
    for name in ('a.txt', 'b.txt', 'c.txt', 'd.txt'):
        with z.open(name, 'w', force_zip64=True) as f:
            f.write(name.encode() * 300)
)";
    // Piping through `cat` keeps Python's stdout from being a seekable file, so zipfile writes the
    // data descriptors this test needs.
    ASSERT_EQ(Shell("python3 -c " + Quote(script) + " | cat > " + Quote(zip_)).ExitCode, 0);
    // The peer archive must test clean before the component touches it, so any later failure comes
    // from the component.
    ASSERT_EQ(Shell("unzip -tq " + Quote(zip_)).ExitCode, 0);
    const std::string original = test::ReadBytes(zip_);
    for (TZipSaveMethod method : {FastSave, RebuildAll}) {
        SCOPED_TRACE(method == FastSave ? "in place" : "rebuild");
        // Both save methods start from the same untouched archive bytes.
        test::WriteBytes(zip_, original);
        TArchive archive;
        archive.SetSaveMethod(method);
        archive.OpenArchive(zip_);
        // Index 1 is `b.txt`, so `c.txt` and `d.txt` must move with their descriptors.
        archive.RemoveEntry(1);
        std::istringstream added("added");
        archive.AddStream("e.txt", faArchive, added, std::chrono::system_clock::now());
        archive.CloseArchive();
        test::CommandResult tested = Shell("unzip -t " + Quote(zip_));
        EXPECT_EQ(tested.ExitCode, 0) << tested.Output;
        // `unzip` can exit with 0 and still report overlap, so its text is searched as well.
        EXPECT_EQ(tested.Output.find("overlap"), std::string::npos) << tested.Output;
        // The expected data is "c.txt" written 300 times, 1500 bytes, as the script wrote it.
        EXPECT_EQ(Shell("unzip -p " + Quote(zip_) + " c.txt").Output, [] {
            std::string text;
            for (int i = 0; i < 300; ++i) {
                text += "c.txt";
            }
            return text;
        }());
        EXPECT_EQ(Shell("unzip -Z1 " + Quote(zip_)).Output, "a.txt\nc.txt\nd.txt\ne.txt\n");
    }
}

// Info-ZIP with -fz and Python with force_zip64 defer both sizes of each local header to its ZIP64
// field: a rebuild must write the real sizes there, not the escape values of the fixed fields.
TEST_F(FidelityTest, Zip64LocalSizesSurviveARebuild) {
    const std::string folder = dir_.folder() + "files/";
    test::WriteBytes(folder + "a.txt", "hello\n");
    test::WriteBytes(folder + "b.txt", std::string(300, 'b'));
    test::WriteBytes(folder + "c.txt", "last\n");
    const char* python = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name in ('a.txt', 'b.txt', 'c.txt'):
        with open(sys.argv[2] + name, 'rb') as source, z.open(name, 'w', force_zip64=True) as f:
            f.write(source.read())
)";
    for (const bool infoZip : {true, false}) {
        SCOPED_TRACE(infoZip ? "Info-ZIP -fz" : "Python force_zip64");
        // `zip` would otherwise add to the archive left by the previous round.
        std::filesystem::remove(zip_);
        // Running `zip` from inside the folder stores the bare names `a.txt`, `b.txt`, `c.txt`.
        const test::CommandResult made = infoZip
                                             ? Shell("cd " + Quote(folder) + " && zip -q -X -fz " +
                                                     Quote(zip_) + " a.txt b.txt c.txt")
                                             : test::Python(python, {zip_, folder});
        ASSERT_EQ(made.ExitCode, 0) << made.Output;
        TArchive archive;
        archive.SetSaveMethod(RebuildAll);
        archive.OpenArchive(zip_);
        archive.RemoveEntry(1);
        archive.CloseArchive();
        const test::CommandResult tested = Shell("unzip -t " + Quote(zip_));
        EXPECT_EQ(tested.ExitCode, 0) << tested.Output;
        // What a peer reads from each local header matches the central record.
        const std::string bytes = test::ReadBytes(zip_);
        // The archive is opened again to read the central records the rebuild wrote.
        archive.OpenArchive(zip_);
        // Three entries minus the removed `b.txt` leave two.
        ASSERT_EQ(archive.Count(), 2);
        for (int i = 0; i < archive.Count(); ++i) {
            const TCentralDirectoryFile& central = archive.Items(i).CentralRecord();
            const size_t offset = static_cast<size_t>(central.LocalHeaderOffset);
            // A local header is its fixed part, then the name, then the extra field, so the extra
            // field starts `kLocalFixedSize + FileNameLength` bytes past the offset.
            TLocalFile local = ParseLocalFixed(std::string_view(bytes).substr(offset));
            local.ExtraField = bytes.substr(offset + kLocalFixedSize + local.FileNameLength,
                                            local.ExtraFieldLength);
            ApplyZip64Extra(local);
            EXPECT_EQ(local.CompressedSize, central.CompressedSize);
            EXPECT_EQ(local.UncompressedSize, central.UncompressedSize);
        }
    }
}

// Current and Total are 32-bit: past 2 GiB they keep their ratio instead of wrapping.
TEST_F(FidelityTest, ProgressOfAnEntryOverTwoGibKeepsItsRatio) {
    const std::string big = dir_.folder() + "big.bin";
    // 2200 MiB is above 2 GiB, 2147483648 bytes, so the byte counts of this entry do not fit in an
    // `int32_t`.
    ASSERT_EQ(Shell("truncate -s 2200M " + Quote(big)).ExitCode, 0);
    struct Points {
        std::vector<std::pair<int32_t, int32_t>> Seen;
        void Check() const {
            ASSERT_GT(Seen.size(), 10u);
            int32_t last = 0;
            for (const auto& [current, total] : Seen) {
                EXPECT_GE(current, last);
                EXPECT_LE(current, total);
                // Only a lower bound is checked, because the reported total is scaled rather than
                // the exact size.
                EXPECT_GT(total, 1 << 30);
                last = current;
            }
            // Progress must reach at least nine tenths of the total. For a total of 2000000000,
            // the last `current` must exceed 1800000000.
            EXPECT_GT(last, Seen.back().second / 10 * 9);
        }
    } compressed, decompressed;
    TArchive::CreateEmptyArchive(zip_);
    TArchive archive;
    archive.SetCompressionType(ctFast);
    archive.OpenArchive(zip_);
    archive.OnCompressFile = [&](TArchive&, int32_t current, int32_t total) {
        compressed.Seen.emplace_back(current, total);
    };
    archive.OnDecompressFile = [&](TArchive&, int32_t current, int32_t total) {
        decompressed.Seen.emplace_back(current, total);
    };
    // The compress callback fires during `AddFile`, so the compressed points are complete once it
    // returns.
    ASSERT_NE(archive.AddFile(big, "big.bin"), nullptr);
    compressed.Check();
    // The sink accepts and drops every block, so decompressing 2200 MiB keeps no copy in memory.
    struct Discard : std::streambuf {
        std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    } discard;
    std::ostream sink(&discard);
    archive.DecompressEntry(archive.Items(archive.IndexOfName("big.bin")), sink);
    decompressed.Check();
}

} // namespace
} // namespace km
