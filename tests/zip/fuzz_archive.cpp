// Fuzz target: open, list and test one archive (ZIP64 records, leading bytes and legacy names in
// several code pages included), extract it whole and entry by entry and check that extraction
// and test agree, then change it: remove its first entry and add one, by a rebuild and in
// place. An archive that tests clean must stay so through every change, with the other
// entries' names and data unchanged. Built with -fsanitize=fuzzer it is a libFuzzer target;
// otherwise its main replays the files and folders given on the command line.
#include "zip/archive.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path WorkFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "kmfuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return fs::path(pattern);
    }();
    return folder;
}

constexpr int kCodePages[] = {1250, 852, 437, 866, 932, 20866};

// The target lies a few levels deep, so that a name climbing out of it lands where this sees it.
constexpr const char* kTargetBelow = "1/2/3/out";

// Where single entries are extracted to.
constexpr const char* kSingleTarget = "one";

constexpr const char* kAddedName = "fuzz/added.txt";
constexpr const char* kAddedData = "fuzz";

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void CheckNothingEscaped(const fs::path& folder) {
    const std::string target = kTargetBelow;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string path = fs::relative(item.path(), folder).string();
        const bool allowed = path == "in.zip" || path == kSingleTarget ||
                             path.rfind(target, 0) == 0 || target.rfind(path + "/", 0) == 0;
        if (!allowed) {
            Fail("extraction escaped its folder: " + path);
        }
    }
}

void WriteInput(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

struct TestedEntry {
    std::string Name;
    bool Folder = false;
    // Decompressed without an error; `kmzip test` decompresses every file entry and every
    // folder entry with a problem or data.
    bool Whole = false;
    std::string Data;
};

// What testing the open archive found, entry by entry in archive order.
struct TestResult {
    // No bad entries, and every decompressed entry whole.
    bool Clean = false;
    std::vector<TestedEntry> Entries;
    std::vector<std::string> Comment;
};

TestResult TestEntries(km::TArchive& archive) {
    TestResult result;
    result.Clean = !archive.BadEntriesFound();
    result.Comment = archive.Comment();
    for (int i = 0; i < archive.Count(); ++i) {
        km::TArchiveEntry& entry = archive.Items(i);
        TestedEntry& tested = result.Entries.emplace_back();
        tested.Name = entry.FileName();
        tested.Folder = entry.IsFolder();
        (void)entry.Date();
        if (entry.IsFolder() && entry.Problem().empty() &&
            entry.CentralRecord().CompressedSize == 0) {
            continue;
        }
        std::ostringstream sink;
        try {
            archive.DecompressEntry(entry, sink);
            tested.Whole = true;
            tested.Data = std::move(sink).str();
        } catch (const km::ZipError&) {
            result.Clean = false;
        }
    }
    return result;
}

// Extracting one entry streams it block by block as the test does, into a file: both must
// accept the same entries with the same data.
void ExtractEachAndCompare(km::TArchive& archive, const TestResult& tested,
                           const fs::path& target) {
    for (int i = 0; i < archive.Count(); ++i) {
        const TestedEntry& entry = tested.Entries[static_cast<size_t>(i)];
        if (entry.Folder) {
            continue;
        }
        std::error_code ignored;
        fs::remove(target, ignored);
        bool extracted = true;
        try {
            archive.ExtractEntryTo(archive.Items(i), target.string());
        } catch (const km::ZipError&) {
            extracted = false;
        }
        if (extracted != entry.Whole || (extracted && ReadWhole(target) != entry.Data)) {
            Fail("extracting an entry alone and testing it disagree: " + entry.Name);
        }
    }
}

bool IsDamageReport(const km::ZipError& error) {
    return std::string(error.what()).rfind("Entry \"", 0) == 0;
}

// Extraction decompresses small entries whole, the test block by block: both must find the
// same entries damaged and the same data in the others.
void ExtractAndCompare(km::TArchive& archive, const TestResult& tested, const fs::path& out) {
    try {
        archive.ExtractAllTo(out.string());
    } catch (const km::ZipError& error) {
        if (tested.Clean && IsDamageReport(error)) {
            Fail(std::string("extraction finds damage the test does not: ") + error.what());
        }
        return;
    }
    // Where several entries land on one path the last one wins: only paths of one entry count.
    const std::vector<std::string>& paths = archive.FileNames();
    std::map<std::string, int> entriesAt;
    auto key = [&](size_t i) {
        std::string path = fs::path(paths[i]).lexically_normal().string();
        while (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        return path;
    };
    for (size_t i = 0; i < paths.size(); ++i) {
        ++entriesAt[key(i)];
    }
    for (size_t i = 0; i < tested.Entries.size(); ++i) {
        const TestedEntry& entry = tested.Entries[i];
        if (entry.Folder) {
            continue;
        }
        if (!entry.Whole) {
            Fail("extraction accepts an entry the test refuses: " + entry.Name);
        }
        // Names may start with '/': the path is joined as text.
        if (entriesAt[key(i)] == 1 && ReadWhole(out.string() + "/" + paths[i]) != entry.Data) {
            Fail("extraction and test disagree on the data of " + entry.Name);
        }
    }
}

void OpenWith(km::TArchive& archive, const fs::path& path, int codePage) {
    archive.SetLegacyCodePage(codePage);
    archive.OpenArchive(path.string());
}

// The archive as it is after a change: it must open again with its comment, and when it tested
// clean before it must test clean now.
TestResult Reopened(const fs::path& path, int codePage, size_t expectedCount, bool wasClean,
                    const std::vector<std::string>& comment, const std::string& change) {
    km::TArchive again;
    try {
        OpenWith(again, path, codePage);
    } catch (const km::ZipError& error) {
        Fail("after " + change + " the archive no longer opens: " + error.what());
    }
    if (static_cast<size_t>(again.Count()) != expectedCount) {
        Fail("after " + change + " the archive holds " + std::to_string(again.Count()) +
             " entries, not " + std::to_string(expectedCount));
    }
    TestResult result = TestEntries(again);
    if (wasClean && !result.Clean) {
        Fail("after " + change + " an archive that tested clean no longer does");
    }
    if (result.Comment != comment) {
        Fail("after " + change + " the archive comment changed");
    }
    return result;
}

std::string ChangeName(km::TZipSaveMethod method, const char* what) {
    return std::string(what) + (method == km::RebuildAll ? " by a rebuild" : " in place");
}

// Removing the first entry must keep the others as they were; an archive that tests clean
// must not refuse it.
void RemoveFirst(const fs::path& path, int codePage, km::TZipSaveMethod method,
                 const TestResult& before) {
    const std::string change = ChangeName(method, "removing the first entry");
    {
        km::TArchive archive;
        archive.SetSaveMethod(method);
        try {
            OpenWith(archive, path, codePage);
            if (!archive.IsZipFile() || archive.Count() == 0) {
                return;
            }
            archive.RemoveEntry(0);
        } catch (const km::ZipError& error) {
            if (before.Clean) {
                Fail(change + " from an archive that tests clean fails: " + error.what());
            }
            return;
        }
    }
    const TestResult after =
        Reopened(path, codePage, before.Entries.size() - 1, before.Clean, before.Comment, change);
    if (!before.Clean) {
        return;
    }
    for (size_t i = 0; i < after.Entries.size(); ++i) {
        const TestedEntry& was = before.Entries[i + 1];
        const TestedEntry& is = after.Entries[i];
        if (is.Name != was.Name || is.Data != was.Data) {
            Fail("after " + change + " entry " + std::to_string(i) + " changed: " + was.Name);
        }
    }
}

// Adding an entry must leave it last with its data; an archive that tests clean must take it.
void AddOne(const fs::path& path, int codePage, km::TZipSaveMethod method,
            const TestResult& before) {
    const std::string change = ChangeName(method, "adding an entry");
    size_t expected = 0;
    {
        km::TArchive archive;
        archive.SetSaveMethod(method);
        try {
            OpenWith(archive, path, codePage);
            if (!archive.IsZipFile()) {
                return;
            }
            std::istringstream data(kAddedData);
            archive.AddStream(kAddedName, km::faArchive, data, std::chrono::system_clock::now());
            expected = static_cast<size_t>(archive.Count());
        } catch (const km::ZipError& error) {
            if (before.Clean) {
                Fail(change + " to an archive that tests clean fails: " + error.what());
            }
            return;
        }
    }
    const TestResult after =
        Reopened(path, codePage, expected, before.Clean, before.Comment, change);
    if (before.Clean &&
        (after.Entries.back().Name != kAddedName || after.Entries.back().Data != kAddedData)) {
        Fail("after " + change + " the added entry is not last with its data");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path folder = WorkFolder();
    const fs::path archivePath = folder / "in.zip";
    const fs::path out = folder / kTargetBelow;
    const int codePage = kCodePages[size % std::size(kCodePages)];
    WriteInput(archivePath, data, size);
    fs::create_directories(out);
    TestResult tested;
    {
        km::TArchive archive;
        archive.SetOverwriteAction(km::oaOverwriteAll);
        try {
            OpenWith(archive, archivePath, codePage);
            (void)archive.FileNames();
            tested = TestEntries(archive);
            ExtractEachAndCompare(archive, tested, folder / kSingleTarget);
            ExtractAndCompare(archive, tested, out);
        } catch (const km::ZipError&) {
            // Refusing a damaged archive is a fine outcome.
        }
    }
    CheckNothingEscaped(folder);
    std::error_code ignored;
    fs::remove_all(out, ignored);
    fs::remove(folder / kSingleTarget, ignored);
    for (const km::TZipSaveMethod method : {km::RebuildAll, km::FastSave}) {
        WriteInput(archivePath, data, size);
        RemoveFirst(archivePath, codePage, method, tested);
        WriteInput(archivePath, data, size);
        AddOne(archivePath, codePage, method, tested);
    }
    fs::remove(archivePath, ignored);
    return 0;
}

#ifndef KM_LIBFUZZER
int main(int argc, char** argv) {
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> inputs;
        if (fs::is_directory(argv[i])) {
            for (const auto& item : fs::directory_iterator(argv[i])) {
                inputs.push_back(item.path());
            }
        } else {
            inputs.emplace_back(argv[i]);
        }
        for (const auto& input : inputs) {
            const std::string data = ReadWhole(input);
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
            ++replayed;
        }
    }
    fs::remove_all(WorkFolder());
    std::printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
#endif
