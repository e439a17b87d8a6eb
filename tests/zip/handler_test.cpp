// Event handlers that close or swap the archive, the order of an addition's events, and writes
// refused on a read-only archive before anything changes.
#include "support/temp_dir.h"
#include "zip/archive.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace km {
namespace {

using test::BuildZip;

// Seeds the generator with the fixed value 11, so equal sizes always give equal bytes and every
// run of the suite sees the same data; each char keeps only the low bits of one generator draw.
std::string RandomBytes(size_t size) {
    std::mt19937 random(11);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    return data;
}

// What the armed handler does to the archive in the middle of an operation: close it, or open a
// different archive in its place.
enum class Trigger { Close, OpenOther };

// One row of the table: Label becomes part of the test name, Arm installs the handler plus any
// settings the event needs, and Run starts the operation the handler fires inside.
struct HandlerCase {
    std::string Label;
    // Assigns the handler that runs act(archive) once, and sets the component up.
    std::function<void(TArchive&, std::function<void(TArchive&)>)> Arm;
    // The operation during which the handler fires.
    std::function<void(TArchive&, const std::string& path, const std::string& out)> Run;
};

// The stream is local, so AddStream has to read all of it before returning; every addition gets
// the archive attribute and the current time.
void AddData(TArchive& archive, const std::string& name, const std::string& data) {
    std::istringstream stream(data);
    archive.AddStream(name, faArchive, stream, std::chrono::system_clock::now());
}

std::vector<HandlerCase> HandlerCases() {
    // Wraps act so that only the first event of a run calls it; the flag lives in a shared_ptr so
    // that every copy std::function makes of the wrapper sees the same flag, and later progress
    // events after the archive was closed or swapped do nothing.
    auto once = [](std::function<void(TArchive&)> act) {
        return [act, fired = std::make_shared<bool>(false)](TArchive& archive) {
            if (!*fired) {
                *fired = true;
                act(archive);
            }
        };
    };
    // The default Run: 300000 random bytes barely shrink under deflate, so the addition is long
    // enough to raise many progress events; the folder "new/" is not yet in the archive.
    auto add = [](TArchive& archive, const std::string&, const std::string&) {
        AddData(archive, "new/added.bin", RandomBytes(300000));
    };
    return {
        {"RemoveItems",
         [once](TArchive& a, auto act) {
             // Under RebuildAll an addition raises OnRemoveItems, as AdditionOrderTest records, so
             // this handler fires partway through the addition.
             a.SetSaveMethod(RebuildAll);
             a.OnRemoveItems = [f = once(act)](TArchive& s, int32_t, int32_t) { f(s); };
         },
         add},
        {"RebuildZip",
         [once](TArchive& a, auto act) {
             a.SetSaveMethod(RebuildAll);
             // This case drives the rebuild through a temporary file; RemoveByRebuild below covers
             // OnRebuildZip without one.
             a.SetUseTempFiles(true);
             a.OnRebuildZip = [f = once(act)](TArchive& s, int32_t, int32_t) { f(s); };
         },
         add},
        {"AddItem",
         [once](TArchive& a, auto act) {
             a.OnAddItem = [f = once(act)](TArchive& s, const std::string&) { f(s); };
         },
         add},
        {"AddItemDuringAFolderRun",
         [once](TArchive& a, auto act) {
             // The handler fires on the first item of a folder run, so the test checks that the
             // remaining items are not processed against a closed or swapped archive.
             a.OnAddItem = [f = once(act)](TArchive& s, const std::string&) { f(s); };
         },
         [](TArchive& archive, const std::string&, const std::string& out) {
             test::WriteBytes(out + "/tree/a.txt", "a");
             test::WriteBytes(out + "/tree/b.txt", "b");
             // Both files lie below out/tree and the base is out, so the stored names start with
             // "tree/".
             archive.AddPaths({out + "/tree"}, out, true);
         }},
        {"ZipChangeOnAddition",
         [once](TArchive& a, auto act) {
             a.OnZipChange = [f = once(act)](TArchive& s, int type) {
                 // Type 2 is the change that additions raise (WriteTest records 2 per addition and
                 // 3 per removal), so the handler ignores any other change type.
                 if (type == 2) {
                     f(s);
                 }
             };
         },
         add},
        {"CompressFile",
         [once](TArchive& a, auto act) {
             // Compression progress is raised once per full 64 KiB output block, which the
             // incompressible 300000 bytes reach several times.
             a.OnCompressFile = [f = once(act)](TArchive& s, int32_t, int32_t) { f(s); };
         },
         add},
        {"RemoveByRebuild",
         [once](TArchive& a, auto act) {
             // Removing entry 0 under RebuildAll rewrites the archive, which is what raises
             // OnRebuildZip here.
             a.SetSaveMethod(RebuildAll);
             a.OnRebuildZip = [f = once(act)](TArchive& s, int32_t, int32_t) { f(s); };
         },
         [](TArchive& archive, const std::string&, const std::string&) { archive.RemoveEntry(0); }},
        {"ZipOpen",
         [once](TArchive& a, auto act) {
             // The archive is closed first so that Run's OpenArchive raises OnZipOpen; with
             // OpenOther the handler opens the other archive inside that open.
             a.CloseArchive();
             a.OnZipOpen = [f = once(act)](TArchive& s, int32_t, int32_t) { f(s); };
         },
         [](TArchive& archive, const std::string& path, const std::string&) {
             archive.OpenArchive(path);
         }},
        {"DecompressFile",
         [once](TArchive& a, auto act) {
             a.OnDecompressFile = [f = once(act)](TArchive& s, int32_t, int32_t) { f(s); };
         },
         [](TArchive& archive, const std::string&, const std::string& out) {
             // Extraction of one.bin, 200000 random bytes, raises the decompression progress the
             // handler waits for.
             archive.ExtractAllTo(out);
         }},
    };
}

// Each parameter pairs one table row with one Trigger, so every case runs once for closing and
// once for swapping.
class HandlerTest : public ::testing::TestWithParam<std::tuple<HandlerCase, Trigger>> {};

TEST_P(HandlerTest, ClosingOrSwappingTheArchiveStopsTheOperationWithAnError) {
    const auto& [c, trigger] = GetParam();
    test::TempDir dir;
    const std::string path = dir.folder() + "a.zip";
    const std::string other = dir.folder() + "other.zip";
    const std::string out = dir.folder() + "out";
    std::filesystem::create_directory(out);
    // Random data makes one.bin large after compression too, so reading and rebuilding it take
    // many progress steps.
    const std::string big = RandomBytes(200000);
    test::WriteBytes(
        path,
        BuildZip({{.Name = "one.bin", .Data = big}, {.Name = "two.txt", .Data = "two"}}).Bytes);
    test::WriteBytes(other, BuildZip({{.Name = "other.txt", .Data = "other"}}).Bytes);
    const std::string otherBefore = test::ReadBytes(other);
    TArchive archive;
    archive.SetOverwriteAction(oaOverwriteAll);
    archive.OpenArchive(path);
    // The handler acts on the sender, the archive that raised the event, which here is the same
    // archive that Run drives; the init-capture copies trigger into the lambda, since the
    // structured binding above is not captured by name.
    c.Arm(archive, [&, trigger = trigger](TArchive& sender) {
        if (trigger == Trigger::Close) {
            sender.CloseArchive();
        } else {
            sender.OpenArchive(other);
        }
    });
    // The operation has to notice that the archive changed under it and throw ZipError instead of
    // going on.
    EXPECT_THROW(c.Run(archive, path, out), ZipError);
    // Neither archive is damaged by the operation that stopped.
    EXPECT_EQ(test::ReadBytes(other), otherBefore);
    // zipfile's testzip() returns None only when every member reads back with a matching CRC, so
    // a.zip must still be whole after the stopped operation.
    test::CommandResult python =
        test::Python("import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", {path});
    EXPECT_EQ(python.Output, "None\n");
}

INSTANTIATE_TEST_SUITE_P(Table, HandlerTest,
                         ::testing::Combine(::testing::ValuesIn(HandlerCases()),
                                            ::testing::Values(Trigger::Close, Trigger::OpenOther)),
                         [](const auto& info) {
                             // Gives names such as "RemoveItemsClose" and "ZipOpenOpenOther".
                             return std::get<0>(info.param).Label +
                                    (std::get<1>(info.param) == Trigger::Close ? "Close"
                                                                               : "OpenOther");
                         });

// Consecutive progress events of one kind are collapsed into a single "measure" or "compress", so
// the list records the order of phases and not how often each fired.
TEST(AdditionOrderTest, FolderEntriesAndRemovalComeBeforeCompressionProgress) {
    test::TempDir dir;
    const std::string path = dir.folder() + "a.zip";
    TArchive::CreateEmptyArchive(path);
    TArchive archive;
    archive.SetSaveMethod(RebuildAll);
    archive.OpenArchive(path);
    // Added before any handler is set, so the next addition of the same name is a replacement and
    // only its events are recorded.
    AddData(archive, "Data/x.bin", "old");
    std::vector<std::string> events;
    archive.OnZipChange = [&](TArchive&, int type) {
        events.push_back("change" + std::to_string(type));
    };
    archive.OnRemoveItems = [&](TArchive&, int32_t, int32_t) {
        if (events.empty() || events.back() != "measure") {
            events.push_back("measure");
        }
    };
    archive.OnCompressFile = [&](TArchive&, int32_t, int32_t) {
        if (events.empty() || events.back() != "compress") {
            events.push_back("compress");
        }
    };
    archive.OnAddItem = [&](TArchive&, const std::string& name) { events.push_back(name); };
    AddData(archive, "Data/x.bin", RandomBytes(300000));
    // The removal of the old entry is measured for its rebuild, then the new data compressed,
    // then the addition measured and written.
    EXPECT_EQ(events, (std::vector<std::string>{"measure", "compress", "measure", "change2",
                                                "Data/x.bin"}));
    // Here the path adds "New/" and "New/Deeper/" before the file; each folder entry gets its own
    // measure and change2 ahead of compression, then the file's measure, change2 and name, and
    // OnAddItem reports only the file.
    events.clear();
    AddData(archive, "New/Deeper/y.bin", RandomBytes(300000));
    EXPECT_EQ(events,
              (std::vector<std::string>{"measure", "change2", "measure", "change2", "compress",
                                        "measure", "change2", "New/Deeper/y.bin"}));
}

TEST(ReadOnlyTest, RefusedWritesChangeNothingInMemoryOrOnDisk) {
    test::TempDir dir;
    const std::string path = dir.folder() + "ro.zip";
    // Mode 0444 makes the file read-only, and "note" becomes the archive comment the test later
    // checks.
    test::WriteBytes(path, BuildZip({{.Name = "a.txt", .Data = "abc"}}, "note").Bytes, 0444);
    const std::string before = test::ReadBytes(path);
    TArchive archive;
    archive.OpenArchive(path);
    // Every later write must be refused up front, without touching the comment, the entry list or
    // the file.
    ASSERT_TRUE(archive.ReadOnly());
    EXPECT_THROW(archive.SetComment({"changed"}), ZipError);
    // The refused SetComment left the comment read at open unchanged in memory.
    EXPECT_EQ(archive.Comment(), (std::vector<std::string>{"note"}));
    EXPECT_THROW(AddData(archive, "b.txt", "b"), ZipError);
    EXPECT_THROW(archive.RemoveEntry(0), ZipError);
    // The archive's own path as a source, with false as the last argument; it must still fail on
    // the read-only check.
    EXPECT_THROW(archive.AddPaths({path}, dir.folder(), false), ZipError);
    EXPECT_EQ(archive.FileNames(), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(test::ReadBytes(path), before);
}

} // namespace
} // namespace km
