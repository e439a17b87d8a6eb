#include "zip/kmzip_commands.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace km::kmzip {

namespace {

// A single status line on a terminal, redrawn at most ten times a second.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine() {
        if (shown_) {
            std::fprintf(stdout, "\r\033[K");
            std::fflush(stdout);
        }
    }
    void Attach(TArchive& archive, const char* verb) {
        if (!enabled_) {
            return;
        }
        verb_ = verb;
        auto percent = [](int32_t current, int32_t total) {
            return total > 0 ? static_cast<int>(100.0 * static_cast<uint32_t>(current) /
                                                static_cast<uint32_t>(total))
                             : 0;
        };
        archive.OnCompressFile = [this, percent](TArchive&, int32_t current, int32_t total) {
            percent_ = percent(current, total);
            Show(false);
        };
        // Extraction reports each entry first with 0.
        archive.OnDecompressFile = [this, percent](TArchive&, int32_t current, int32_t total) {
            if (current == 0) {
                ++items_;
            }
            percent_ = percent(current, total);
            Show(false);
        };
        archive.OnAddItem = [this](TArchive&, const std::string& name) {
            ++items_;
            item_ = name;
            percent_ = 0;
            Show(false);
        };
    }
    void Item(const std::string& name) {
        ++items_;
        item_ = name;
        percent_ = 0;
        Show(false);
    }

private:
    void Show(bool force) {
        auto now = std::chrono::steady_clock::now();
        if (!enabled_ || (!force && now - last_ < std::chrono::milliseconds(100))) {
            return;
        }
        last_ = now;
        shown_ = true;
        std::string item = item_.size() > 50 ? "..." + item_.substr(item_.size() - 47) : item_;
        std::fprintf(stdout, "\r\033[K%s: %d entries, %3d%% %s", verb_, items_, percent_,
                     item.c_str());
        std::fflush(stdout);
    }

    bool enabled_;
    bool shown_ = false;
    const char* verb_ = "";
    int items_ = 0;
    int percent_ = 0;
    std::string item_;
    std::chrono::steady_clock::time_point last_{};
};

void Configure(TArchive& archive, const Options& options) {
    archive.SetSaveMethod(options.SaveMethod);
    archive.SetCompressionType(options.Compression);
    archive.SetUseTempFiles(options.UseTempFiles);
    archive.SetStoreFolders(options.StoreFolders);
    archive.SetStoreRelativePath(options.StoreRelativePath);
    archive.SetOverwriteAction(oaOverwriteAll);
    archive.SetApplyAtributes(true);
}

void OpenZip(TArchive& archive, const std::string& fileName) {
    archive.OpenArchive(fileName);
    if (!archive.IsZipFile()) {
        throw ZipError("\"" + fileName + "\" is not a ZIP archive");
    }
}

std::string FormatDate(TDateTime date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

const char* MethodName(uint16_t method) {
    switch (method) {
    case 0:
        return "stored";
    case 8:
        return "deflated";
    default:
        return "other";
    }
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

} // namespace

void List(const Options& options, const std::string& fileName) {
    TArchive archive;
    Configure(archive, options);
    OpenZip(archive, fileName);
    uint64_t total = 0;
    std::printf("%10s %10s %-8s %-16s %s\n", "Size", "Packed", "Method", "Modified", "Name");
    for (int i = 0; i < archive.Count(); ++i) {
        const TArchiveEntry& entry = archive.Items(i);
        const TCentralDirectoryFile& central = entry.CentralRecord();
        std::printf("%10u %10u %-8s %-16s %s%s\n", central.UncompressedSize, central.CompressedSize,
                    MethodName(central.Method), FormatDate(entry.Date()).c_str(),
                    entry.FileName().c_str(), entry.Encrypted() ? " (encrypted)" : "");
        total += central.UncompressedSize;
    }
    std::printf("%10llu %d entries%s\n", static_cast<unsigned long long>(total), archive.Count(),
                archive.BadEntriesFound() ? ", bad entries found" : "");
}

bool Test(const Options& options, const std::string& fileName) {
    TArchive archive;
    Configure(archive, options);
    ProgressLine progress(options.Progress);
    progress.Attach(archive, "Testing");
    OpenZip(archive, fileName);
    bool good = !archive.BadEntriesFound();
    if (!good) {
        std::fprintf(stderr, "%s: bad entries found (local headers missing or misplaced)\n",
                     fileName.c_str());
    }
    for (int i = 0; i < archive.Count(); ++i) {
        TArchiveEntry& entry = archive.Items(i);
        if (entry.IsFolder()) {
            continue;
        }
        progress.Item(entry.FileName());
        try {
            std::ostringstream sink;
            archive.DecompressEntry(entry, sink);
        } catch (const ZipError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            good = false;
        }
    }
    std::printf("%s: %d entries, %s\n", fileName.c_str(), archive.Count(),
                good ? "no errors" : "ERRORS FOUND");
    return good;
}

void Extract(const Options& options, const std::string& fileName, const std::string& folder) {
    TArchive archive;
    Configure(archive, options);
    ProgressLine progress(options.Progress);
    progress.Attach(archive, "Extracting");
    OpenZip(archive, fileName);
    if (archive.BadEntriesFound()) {
        throw ZipError("\"" + fileName + "\" has bad entries; nothing was extracted");
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw ZipError("Cannot create folder \"" + folder + "\". " + error.message());
    }
    archive.ExtractAllTo(WithoutTrailingSlash(folder));
}

void Backup(const Options& options, const std::string& folder, const std::string& fileName) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) == 0) {
        throw ZipError("\"" + fileName + "\" exists already; a backup never replaces a file");
    }
    TArchive::CreateEmptyArchive(fileName);
    TArchive archive;
    Configure(archive, options);
    ProgressLine progress(options.Progress);
    progress.Attach(archive, "Backing up");
    archive.OpenArchive(fileName);
    const std::string root = WithoutTrailingSlash(folder);
    // As the agent's backup: every file, also those without a '.' in their path (the product's
    // executable among them), which the mask "*.*" of AddPaths would leave out.
    archive.AddFolder(root, root, true, "*");
    archive.CloseArchive();
}

void Add(const Options& options, const std::string& fileName,
         const std::vector<std::string>& paths) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) {
        TArchive::CreateEmptyArchive(fileName);
    }
    TArchive archive;
    Configure(archive, options);
    ProgressLine progress(options.Progress);
    progress.Attach(archive, "Adding");
    OpenZip(archive, fileName);
    archive.AddPaths(paths, WithoutTrailingSlash(options.Base), true);
}

void Remove(const Options& options, const std::string& fileName,
            const std::vector<std::string>& names) {
    TArchive archive;
    Configure(archive, options);
    OpenZip(archive, fileName);
    for (const std::string& name : names) {
        int index = archive.IndexOfName(name);
        if (index < 0) {
            throw ZipError("No entry \"" + name + "\" in \"" + fileName + "\"");
        }
        archive.RemoveEntry(index);
    }
}

} // namespace km::kmzip
