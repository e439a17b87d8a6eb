// Damaged and hostile archives: each row names what the component must make of it.
#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip/deflate.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace km {
namespace {

using test::BuildZip;
using test::RawEntry;
using test::RawZip;

// Decides which checks the parameterized test runs; OpenError is handled before the switch and
// returns early, while every other outcome opens the archive first.
enum class Outcome {
    NotZip,         // opens without error, IsZipFile false
    BadEntries,     // opens, BadEntriesFound true
    ExtractError,   // opens cleanly, extraction raises an error containing Expected
    ExtractsInside, // extracts; exactly the files in Files exist below the target folder
    OpenError,      // OpenArchive raises an error containing Expected
};

// One table row: Make builds the archive bytes when the case runs, Expected is matched as a
// substring of the error, and Files is the full sorted list of paths that must exist below the
// target, with folders ending in '/'.
struct CorruptCase {
    CorruptCase(std::string label, std::function<std::string()> make, Outcome expect,
                std::string expected = "", std::vector<std::string> files = {})
        : Label(std::move(label)), Make(std::move(make)), Expect(expect),
          Expected(std::move(expected)), Files(std::move(files)) {}
    std::string Label;
    std::function<std::string()> Make;
    Outcome Expect;
    std::string Expected;
    std::vector<std::string> Files;
};

// 4000 numbered lines, 38,890 bytes in all, which form the large entry that many rows damage.
std::string Payload() {
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

RawZip Healthy() {
    return BuildZip(
        {{.Name = "good.txt", .Data = "fine"}, {.Name = "data.txt", .Data = Payload()}});
}

// Builds a fresh healthy archive on each call and applies the patch through the offsets RawZip
// records, so fields are addressed without parsing the bytes.
std::string Patched(const std::function<void(RawZip&)>& patch) {
    RawZip zip = Healthy();
    patch(zip);
    return zip.Bytes;
}

std::string Single(const RawEntry& entry) {
    return BuildZip({entry}).Bytes;
}

// Entry 0 of a one-entry archive as both its records state it: CRC-32 and both sizes.
void StateEntry(RawZip& z, uint32_t crc, uint32_t compressed, uint32_t uncompressed) {
    // Patching the local and the central record alike keeps them in agreement, so only the data
    // contradicts what they state.
    test::SetU32(z.Bytes, z.LocalOffsets[0] + test::kLocalCrc, crc);
    test::SetU32(z.Bytes, z.LocalOffsets[0] + test::kLocalCompressedSize, compressed);
    test::SetU32(z.Bytes, z.LocalOffsets[0] + test::kLocalUncompressedSize, uncompressed);
    test::SetU32(z.Bytes, z.CentralOffsets[0] + test::kCentralCrc, crc);
    test::SetU32(z.Bytes, z.CentralOffsets[0] + test::kCentralCompressedSize, compressed);
    test::SetU32(z.Bytes, z.CentralOffsets[0] + test::kCentralUncompressedSize, uncompressed);
}

uint32_t CompressedSize(const RawZip& z) {
    return test::GetU32(z.Bytes, z.CentralOffsets[0] + test::kCentralCompressedSize);
}

std::vector<CorruptCase> Cases() {
    using test::SetU16;
    using test::SetU32;
    // Many rows damage data.txt, entry 1 of the healthy archive. The first row, cut to 200 bytes,
    // loses its central directory and end record, yet it must still open as an archive with bad
    // entries. In the central header, offset 8 is the general-purpose flag, whose bit 0 marks
    // encryption, and offset 10 is the compression method; the two rows after
    // DirectoryOffsetBeyondFile change these.
    return {
        {"Truncated", [] { return Healthy().Bytes.substr(0, 200); }, Outcome::BadEntries},
        {"CrcMismatch",
         [] {
             return Patched([](RawZip& z) {
                 // Only the central CRC-32 changes, so the data inflates in full and the damage
                 // shows only when its checksum is compared.
                 SetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralCrc, 0x12345678);
             });
         },
         Outcome::ExtractError, "Entry \"data.txt\" is damaged: CRC-32 mismatch"},
        {"CorruptDeflateData",
         [] {
             return Patched([](RawZip& z) {
                 // The local header's fixed part is 30 bytes and "data.txt" is 8, so with no extra
                 // field the deflated data starts 38 bytes past the record; 64 bytes from there
                 // are overwritten with 0xFF.
                 size_t data = z.LocalOffsets[1] + 30 + 8;
                 for (size_t i = 0; i < 64; ++i) {
                     z.Bytes[data + i] = '\xFF';
                 }
             });
         },
         Outcome::ExtractError, "Entry \"data.txt\" is damaged"},
        {"CompressedSizeBeyondFile",
         [] {
             return Patched([](RawZip& z) {
                 // A compressed size of 0x7FFFFFFF reaches far past the end of the file.
                 SetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralCompressedSize, 0x7FFFFFFF);
             });
         },
         Outcome::ExtractError, "Entry \"data.txt\" is damaged: data ends before its size"},
        {"HugeDeclaredSize",
         [] {
             return Patched([](RawZip& z) {
                 // With 0xFFFFFFF0 declared, the data runs out long before that size and gives the
                 // same message as an overlong compressed size.
                 SetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralUncompressedSize, 0xFFFFFFF0);
             });
         },
         Outcome::ExtractError, "Entry \"data.txt\" is damaged: data ends before its size"},
        {"DeflateStreamEndsEarly",
         [] {
             return Patched([](RawZip& z) {
                 uint32_t size =
                     test::GetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralUncompressedSize);
                 // The declared size is one byte more than the stream produces, so the stream ends
                 // just short of it.
                 SetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralUncompressedSize, size + 1);
             });
         },
         Outcome::ExtractError, "Entry \"data.txt\" is damaged: data ends before its size"},
        {"StoredDataShorterThanSize",
         [] {
             RawZip z = BuildZip({{.Name = "s.txt", .Data = "short", .Method = 0}});
             // The stored data is the 5 bytes of "short", but 50 are declared.
             SetU32(z.Bytes, z.CentralOffsets[0] + test::kCentralUncompressedSize, 50);
             return z.Bytes;
         },
         Outcome::ExtractError, "Entry \"s.txt\" is damaged: data ends before its size"},
        {"LocalHeaderOffsetWrong",
         [] {
             return Patched([](RawZip& z) {
                 // Offset 3 lands inside the first entry's local record, where no local header
                 // starts; this is found on opening and marks the archive as having bad entries.
                 SetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralLocalOffset, 3);
             });
         },
         Outcome::BadEntries},
        {"EntryCountLies",
         [] {
             // The end record claims 65535 entries while the directory holds 2; opening throws and
             // names both counts.
             return Patched(
                 [](RawZip& z) { SetU16(z.Bytes, z.EndOffset + test::kEndEntriesOnDisk, 0xFFFF); });
         },
         Outcome::OpenError, "The central directory holds 2 entries, its end record claims 65535"},
        {"EntryCountLiesSlightly",
         [] {
             // A claim of just one entry too many is refused the same way.
             return Patched(
                 [](RawZip& z) { SetU16(z.Bytes, z.EndOffset + test::kEndEntriesOnDisk, 3); });
         },
         Outcome::OpenError, "The central directory holds 2 entries, its end record claims 3"},
        {"DirectoryOffsetBeyondFile",
         [] {
             return Patched([](RawZip& z) {
                 // A directory offset beyond the file makes it no archive, without raising an
                 // error.
                 SetU32(z.Bytes, z.EndOffset + test::kEndDirectoryOffset, 0xFFFFFF00);
             });
         },
         Outcome::NotZip},
        {"UnsupportedMethod",
         [] { return Patched([](RawZip& z) { SetU16(z.Bytes, z.CentralOffsets[1] + 10, 12); }); },
         Outcome::ExtractError, "Cannot process this file: data.txt "},
        {"Encrypted",
         [] { return Patched([](RawZip& z) { SetU16(z.Bytes, z.CentralOffsets[1] + 8, 1); }); },
         Outcome::ExtractError, "Cannot process this file: data.txt "},
        {"ParentFolder", [] { return Single({.Name = "../evil.txt", .Data = "x"}); },
         Outcome::ExtractError, "Cannot process this file: ../evil.txt "},
        {"ParentFolderInside", [] { return Single({.Name = "a/../../evil.txt", .Data = "x"}); },
         Outcome::ExtractError, "Cannot process this file: a/../../evil.txt "},
        {"ParentFolderWithBackslashes",
         [] { return Single({.Name = "..\\evil.txt", .Data = "x"}); }, Outcome::ExtractError,
         "Cannot process this file: ..\\evil.txt "},
        {"AbsolutePath",
         [] { return Single({.Name = "/tmp/abs.txt", .Data = "x"}); },
         Outcome::ExtractsInside,
         "",
         {"tmp/", "tmp/abs.txt"}},
        {"DriveLetter",
         [] { return Single({.Name = "C:\\x\\d.txt", .Data = "x"}); },
         Outcome::ExtractsInside,
         "",
         {"x/", "x/d.txt"}},
        {"ServerShare",
         [] { return Single({.Name = "\\\\srv\\share\\u.txt", .Data = "x"}); },
         Outcome::ExtractsInside,
         "",
         {"srv/", "srv/share/", "srv/share/u.txt"}},
        {"InvalidDate",
         [] { return Single({.Name = "d.txt", .Data = "x", .DosDateTime = 0}); },
         Outcome::ExtractsInside,
         "",
         {"d.txt"}},
        {"SetUidModeIsDropped",
         [] {
             // A made-by value with upper byte 3 marks Unix attributes, so the upper 16 bits of
             // the external attributes are the mode: a regular file with setuid, setgid and 0755.
             // The check at the end of the test requires all of 07000 to be cleared on disk.
             return Single({.Name = "tool",
                            .Data = "x",
                            .VersionMadeBy = (3 << 8) | 20,
                            .ExternalAttributes = (0106755u << 16) | 0x20});
         },
         Outcome::ExtractsInside,
         "",
         {"tool"}},
        {"TwoEntriesShareOneRecord",
         [] {
             return Patched([](RawZip& z) {
                 // Entry 1's central record now points at entry 0's local record, so data.txt
                 // would be read from where good.txt is stored.
                 SetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralLocalOffset, 0);
             });
         },
         Outcome::ExtractError, "Entry \"data.txt\" is damaged"},
        {"EightEntriesShareOneRecord",
         [] {
             std::vector<RawEntry> entries;
             for (int i = 0; i < 8; ++i) {
                 // Each of the eight entries holds the whole Payload, so one record shared by all
                 // would yield eight times its data from a single stored copy.
                 entries.push_back({.Name = "bomb" + std::to_string(i), .Data = Payload()});
             }
             RawZip z = BuildZip(entries);
             for (size_t i = 1; i < 8; ++i) {
                 // Entries 1 to 7 all point at offset 0; the expected message names bomb1 against
                 // bomb0, so the first overlap in directory order is the one reported.
                 SetU32(z.Bytes, z.CentralOffsets[i] + test::kCentralLocalOffset, 0);
             }
             return z.Bytes;
         },
         Outcome::ExtractError,
         "Entry \"bomb1\" is damaged: its record overlaps that of \"bomb0\""},
        {"DataRunsIntoTheDirectory",
         [] {
             return Patched([](RawZip& z) {
                 const uint32_t size =
                     test::GetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralCompressedSize);
                 // The declared size is 20 bytes more than the real compressed size, and the
                 // expected message shows that those bytes reach into the central directory.
                 SetU32(z.Bytes, z.CentralOffsets[1] + test::kCentralCompressedSize, size + 20);
             });
         },
         Outcome::ExtractError,
         "Entry \"data.txt\" is damaged: its data runs into the central directory"},
        {"NulInName", [] { return Single({.Name = std::string("evil\0.txt", 9), .Data = "x"}); },
         Outcome::ExtractError, "Entry \"evil\\x00.txt\" is damaged: its name holds a control"},
        {"TerminalEscapeInName", [] { return Single({.Name = "\x1b[2Jred.txt", .Data = "x"}); },
         Outcome::ExtractError,
         "Entry \"\\x1B[2Jred.txt\" is damaged: its name holds a control character"},
        {"BytesInFrontOfTheArchive",
         [] { return std::string(3000, 'M') + Healthy().Bytes; },
         Outcome::ExtractsInside,
         "",
         {"data.txt", "good.txt"}},
        {"EmptyDeflatedWithoutData",
         [] {
             RawZip z = BuildZip({{.Name = "empty.txt", .Data = "", .Method = 0}});
             // Local header offset 8 is the compression method; setting method 8, deflate, in both
             // headers turns an empty stored entry into a deflated one with no data at all, which
             // must still extract as an empty file.
             SetU16(z.Bytes, z.LocalOffsets[0] + 8, 8);
             SetU16(z.Bytes, z.CentralOffsets[0] + test::kCentralMethod, 8);
             return z.Bytes;
         },
         Outcome::ExtractsInside,
         "",
         {"empty.txt"}},
        // A deflate stream must end exactly at the entry's size.
        {"DeflatedDataLongerThanItsSize",
         [] {
             RawZip z = BuildZip({{.Name = "e.txt", .Data = "ab"}});
             // The entry is declared as the single byte "a" with its CRC-32, while the stream
             // inflates to "ab".
             StateEntry(z, Crc32("a"), CompressedSize(z), 1);
             return z.Bytes;
         },
         Outcome::ExtractError, "Entry \"e.txt\" is damaged: invalid compressed data"},
        {"EmptyEntryWithDeflatedData",
         [] {
             RawZip z = BuildZip({{.Name = "e.txt", .Data = "hello"}});
             // The CRC-32 of no data is 0, so the records describe an empty entry while the stream
             // still inflates to "hello".
             StateEntry(z, 0, CompressedSize(z), 0);
             return z.Bytes;
         },
         Outcome::ExtractError, "Entry \"e.txt\" is damaged: invalid compressed data"},
        {"EmptyEntryWithInvalidData",
         [] {
             RawZip z = BuildZip({{.Name = "e.txt", .Data = "hello"}});
             StateEntry(z, 0, CompressedSize(z), 0);
             // "e.txt" is 5 bytes, so this is the first data byte; the stream is now both
             // non-empty and corrupt, and the message stays the same.
             z.Bytes[z.LocalOffsets[0] + 30 + 5] = '\xFF';
             return z.Bytes;
         },
         Outcome::ExtractError, "Entry \"e.txt\" is damaged: invalid compressed data"},
        // "abc" deflated is 4B 4C 4A 06 00; its last byte holds only the end-of-block code.
        {"DeflateStreamCutBeforeItsEnd",
         [] { return Single({.Name = "e.txt", .Data = "abc", .Stored = std::string("KLJ\x06")}); },
         Outcome::ExtractError, "Entry \"e.txt\" is damaged: invalid compressed data"},
        {"GarbageAfterEndRecord",
         [] { return Healthy().Bytes + std::string(100, '\x07'); },
         Outcome::ExtractsInside,
         "",
         {"data.txt", "good.txt"}},
    };
}

// The first error a test of every entry (as `kmzip test` runs it) reports, or empty.
std::string TestError(TArchive& archive) {
    for (int i = 0; i < archive.Count(); ++i) {
        TArchiveEntry& entry = archive.Items(i);
        // A folder is skipped only when it has no problem and no compressed data; a folder
        // carrying data or a problem is decompressed so that its damage is reported.
        if (entry.IsFolder() && entry.Problem().empty() &&
            entry.CentralRecord().CompressedSize == 0) {
            continue;
        }
        try {
            std::ostringstream data;
            // Output goes to a throwaway stream, and only the first ZipError's text is kept.
            archive.DecompressEntry(entry, data);
        } catch (const ZipError& error) {
            return error.what();
        }
    }
    return {};
}

class CorruptArchiveTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptArchiveTest, IsHandledAsExpected) {
    const CorruptCase& c = GetParam();
    test::TempDir dir;
    const std::string archivePath = dir.folder() + "archive.zip";
    const std::string out = dir.folder() + "out";
    test::WriteBytes(archivePath, c.Make());
    std::filesystem::create_directory(out);
    TArchive archive;
    archive.SetOverwriteAction(oaOverwriteAll);
    if (c.Expect == Outcome::OpenError) {
        try {
            archive.OpenArchive(archivePath);
            ADD_FAILURE() << "no error";
        } catch (const ZipError& error) {
            // Matched by substring, so rows quote only a stable part of the message.
            EXPECT_NE(std::string(error.what()).find(c.Expected), std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(archive.IsZipFile());
        return;
    }
    archive.OpenArchive(archivePath);
    switch (c.Expect) {
    case Outcome::NotZip:
        EXPECT_FALSE(archive.IsZipFile());
        break;
    case Outcome::BadEntries:
        EXPECT_TRUE(archive.IsZipFile());
        EXPECT_TRUE(archive.BadEntriesFound());
        try {
            // Whether this throws is left open, but it must either return or throw ZipError, and
            // the checks after the switch still run.
            archive.ExtractAllTo(out);
        } catch (const ZipError&) {
            // Whether extraction fails is secondary; it must neither crash nor escape.
        }
        break;
    case Outcome::ExtractError:
        ASSERT_TRUE(archive.IsZipFile());
        // The damage must not show on opening, only when data is read.
        EXPECT_FALSE(archive.BadEntriesFound());
        try {
            archive.ExtractAllTo(out);
            ADD_FAILURE() << "no error";
        } catch (const ZipError& error) {
            EXPECT_NE(std::string(error.what()).find(c.Expected), std::string::npos)
                << error.what();
        }
        // Testing the archive finds the damage that extraction finds.
        if (c.Expected.rfind("Entry \"", 0) == 0) {
            EXPECT_NE(TestError(archive).find(c.Expected), std::string::npos) << TestError(archive);
        }
        break;
    case Outcome::OpenError:
        break;
    case Outcome::ExtractsInside:
        ASSERT_TRUE(archive.IsZipFile());
        EXPECT_FALSE(archive.BadEntriesFound());
        archive.ExtractAllTo(out);
        // Compared as a whole, so any extra path fails the row; for instance "/tmp/abs.txt" must
        // land as tmp/abs.txt inside the target, and "C:\x\d.txt" as x/d.txt.
        EXPECT_EQ(test::EntriesBelow(out), c.Files);
        EXPECT_EQ(TestError(archive), "");
        break;
    }
    // Nothing lands beside the target folder, and no temporary file stays behind.
    for (const std::string& path : test::EntriesBelow(dir.path().string())) {
        EXPECT_TRUE(path == "archive.zip" || path.rfind("out/", 0) == 0) << path;
    }
    for (const std::string& path : test::EntriesBelow(out)) {
        // No file carrying the .kmzip- prefix of the extraction's temporary files may remain.
        EXPECT_EQ(path.find(".kmzip-"), std::string::npos) << path;
        if (c.Expect == Outcome::ExtractError) {
            // Only data.txt, the damaged entry in many of these rows, is checked here.
            EXPECT_NE(path, "data.txt") << "a damaged entry was written";
        }
        struct stat info {};
        ASSERT_EQ(::stat((out + "/" + path).c_str(), &info), 0);
        // 07000 holds the setuid, setgid and sticky bits, and none may be set on anything
        // extracted.
        EXPECT_EQ(info.st_mode & 07000, 0u) << path;
    }
}

// Each label becomes a test name, so labels must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Table, CorruptArchiveTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.Label; });

} // namespace
} // namespace km
