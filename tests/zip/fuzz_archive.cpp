// Fuzz target: open, list, test and extract one archive (ZIP64 records, leading bytes and legacy
// names in several code pages included), then change it: remove its first entry by a rebuild and
// in place, and add an entry. Built with -fsanitize=fuzzer it is a libFuzzer target; otherwise
// its main replays the files and folders given on the command line.
#include "zip/archive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::filesystem::path WorkFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kmfuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return std::filesystem::path(pattern);
    }();
    return folder;
}

constexpr int kCodePages[] = {1250, 852, 437, 866, 932, 20866};

// The target lies a few levels deep, so that a name climbing out of it lands where this sees it.
constexpr const char* kTargetBelow = "1/2/3/out";

void CheckNothingEscaped(const std::filesystem::path& folder) {
    const std::string target = kTargetBelow;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = std::filesystem::relative(item.path(), folder).string();
        const bool allowed =
            path == "in.zip" || path.rfind(target, 0) == 0 || target.rfind(path + "/", 0) == 0;
        if (!allowed) {
            std::fprintf(stderr, "extraction escaped its folder: %s\n", path.c_str());
            std::abort();
        }
    }
}

void WriteInput(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A change that succeeds must leave an archive that opens again with the entries it should
// hold; a refused one is a fine outcome.
void Change(const std::filesystem::path& path, km::TZipSaveMethod method, bool add) {
    int expected = -1;
    {
        km::TArchive archive;
        archive.SetSaveMethod(method);
        try {
            archive.OpenArchive(path.string());
            if (!archive.IsZipFile() || archive.Count() == 0) {
                return;
            }
            const int before = archive.Count();
            if (add) {
                std::istringstream data("fuzz");
                archive.AddStream("fuzz/added.txt", km::faArchive, data,
                                  std::chrono::system_clock::now());
            } else {
                archive.RemoveEntry(0);
            }
            expected = archive.Count();
            if (!add && expected != before - 1) {
                std::abort();
            }
        } catch (const km::ZipError&) {
            return;
        }
    }
    km::TArchive again;
    try {
        again.OpenArchive(path.string());
    } catch (const km::ZipError& error) {
        std::fprintf(stderr, "a changed archive no longer opens: %s\n", error.what());
        std::abort();
    }
    if (again.Count() != expected) {
        std::fprintf(stderr, "a changed archive holds %d entries, not %d\n", again.Count(),
                     expected);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path folder = WorkFolder();
    const std::filesystem::path archivePath = folder / "in.zip";
    const std::filesystem::path out = folder / kTargetBelow;
    WriteInput(archivePath, data, size);
    std::filesystem::create_directories(out);
    {
        km::TArchive archive;
        archive.SetOverwriteAction(km::oaOverwriteAll);
        archive.SetLegacyCodePage(kCodePages[size % std::size(kCodePages)]);
        try {
            archive.OpenArchive(archivePath.string());
            (void)archive.FileNames();
            (void)archive.Comment();
            for (int i = 0; i < archive.Count(); ++i) {
                (void)archive.Items(i).Date();
                std::ostringstream sink;
                try {
                    archive.DecompressEntry(archive.Items(i), sink);
                } catch (const km::ZipError&) {
                    // A damaged entry is reported; the others are still tested.
                }
            }
            archive.ExtractAllTo(out.string());
        } catch (const km::ZipError&) {
            // Refusing a damaged archive is a fine outcome.
        }
    }
    CheckNothingEscaped(folder);
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
    for (const km::TZipSaveMethod method : {km::RebuildAll, km::FastSave}) {
        for (const bool add : {false, true}) {
            WriteInput(archivePath, data, size);
            Change(archivePath, method, add);
        }
    }
    std::filesystem::remove(archivePath, ignored);
    return 0;
}

#ifndef KM_LIBFUZZER
int main(int argc, char** argv) {
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> inputs;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& item : std::filesystem::directory_iterator(argv[i])) {
                inputs.push_back(item.path());
            }
        } else {
            inputs.emplace_back(argv[i]);
        }
        for (const auto& input : inputs) {
            std::ifstream file(input, std::ios::binary);
            std::stringstream bytes;
            bytes << file.rdbuf();
            const std::string data = bytes.str();
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
            ++replayed;
        }
    }
    std::filesystem::remove_all(WorkFolder());
    std::printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
#endif
