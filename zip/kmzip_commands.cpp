/*
 * Carries out the kmzip commands on a TArchive. Each command makes its own archive object, applies
 * the command-line Options through Configure and opens the file with OpenZip, which throws for
 * anything that is not a ZIP archive; then it lists, tests, extracts, backs up, adds or removes.
 * Where progress is wanted, a ProgressLine hooks the archive's compress, decompress and add
 * callbacks before the archive is opened and redraws one terminal line from them. Failures leave
 * each command as exceptions: ZipError, or file errors built from a failing errno.
 */
#include "zip/kmzip_commands.h"

#include "zip/entry_names.h"
#include "zip/folder_backup.h"
#include "zip/folder_walk.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <streambuf>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace km::kmzip {

namespace {

// A single status line on a terminal, redrawn at most ten times a second.
class ProgressLine {
public:
    // When enabled is false every member does nothing: Attach installs no callbacks, Show draws
    // nothing and the destructor has nothing to clear.
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    // Clears the status line, only if one was ever drawn, so that whatever is printed next starts
    // on an empty line.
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
        // Counts are divided as unsigned values, and a total of zero or less gives 0 instead of
        // dividing by it; current 50 of total 200 gives 25.
        auto percent = [](int32_t current, int32_t total) {
            return total > 0 ? static_cast<int>(100.0 * static_cast<uint32_t>(current) /
                                                static_cast<uint32_t>(total))
                             : 0;
        };
        // The callbacks keep this, so the ProgressLine has to stay alive for as long as the
        // archive may call them.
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
        // Adding reports each item by name, so it counts one entry and starts its percentage again
        // from 0.
        archive.OnAddItem = [this](TArchive&, const std::string& name) {
            ++items_;
            item_ = name;
            percent_ = 0;
            Show(false);
        };
    }
    // Used where the caller walks the entries itself rather than through an archive callback.
    void Item(const std::string& name) {
        ++items_;
        item_ = name;
        percent_ = 0;
        Show(false);
    }

private:
    // Draws at most once every 100 ms unless force is set; last_ starts at the clock's epoch, so
    // the first call draws.
    void Show(bool force) {
        auto now = std::chrono::steady_clock::now();
        if (!enabled_ || (!force && now - last_ < std::chrono::milliseconds(100))) {
            return;
        }
        last_ = now;
        shown_ = true;
        // A name longer than 50 characters is shown as "..." and its last 47, so the shown name
        // never exceeds 50; a 60-character name keeps its characters from index 13 on.
        std::string item = item_.size() > 50 ? "..." + item_.substr(item_.size() - 47) : item_;
        // "\r\033[K" goes back to the start of the line and erases it, so a shorter line leaves
        // nothing of the last one behind.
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

// Counts what is written to it and keeps nothing, so that testing an entry takes no memory.
class NullBuffer : public std::streambuf {
protected:
    // Reports every byte as written and overflow never returns eof, so the stream never fails and
    // decompression runs to the end of the entry.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// Overwriting every existing file and applying stored attributes are set for every command,
// whatever the Options say.
void Configure(TArchive& archive, const Options& options) {
    archive.SetLegacyCodePage(options.CodePage);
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

// The date goes through system_clock::to_time_t and localtime_r into local time; 32 bytes hold the
// 16 characters of "YYYY-MM-DD HH:MM" and the terminator.
std::string FormatDate(TDateTime date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// ZIP method numbers: 0 is stored and 8 is deflate; every other method is shown as "other".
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

// The first entry that cannot be extracted as it lies, as an error text.
std::string FirstProblem(TArchive& archive) {
    for (int i = 0; i < archive.Count(); ++i) {
        const TArchiveEntry& entry = archive.Items(i);
        if (!entry.Problem().empty()) {
            return "Entry \"" + PrintableName(entry.FileName()) +
                   "\" is damaged: " + entry.Problem();
        }
    }
    // Returned when the archive reports bad entries but no entry names a problem of its own.
    return "local headers missing or misplaced";
}

} // namespace

// Sizes and method come from each entry's central directory record; the total adds up the
// uncompressed sizes.
void List(const Options& options, const std::string& fileName) {
    TArchive archive;
    Configure(archive, options);
    OpenZip(archive, fileName);
    uint64_t total = 0;
    std::printf("%10s %10s %-8s %-16s %s\n", "Size", "Packed", "Method", "Modified", "Name");
    for (int i = 0; i < archive.Count(); ++i) {
        const TArchiveEntry& entry = archive.Items(i);
        const TCentralDirectoryFile& central = entry.CentralRecord();
        std::printf("%10llu %10llu %-8s %-16s %s%s\n",
                    static_cast<unsigned long long>(central.UncompressedSize),
                    static_cast<unsigned long long>(central.CompressedSize),
                    MethodName(central.Method), FormatDate(entry.Date()).c_str(),
                    PrintableName(entry.FileName()).c_str(),
                    entry.Encrypted() ? " (encrypted)" : "");
        total += central.UncompressedSize;
    }
    std::printf("%10llu %d entries%s\n", static_cast<unsigned long long>(total), archive.Count(),
                archive.BadEntriesFound() ? ", bad entries found" : "");
}

// A failing entry is reported and testing goes on, so every damaged entry shows on stderr; the
// result is false when the archive already found bad entries or any entry throws.
bool Test(const Options& options, const std::string& fileName) {
    TArchive archive;
    Configure(archive, options);
    ProgressLine progress(options.Progress);
    progress.Attach(archive, "Testing");
    OpenZip(archive, fileName);
    bool good = !archive.BadEntriesFound();
    if (!good) {
        std::fprintf(stderr, "%s: bad entries found\n", fileName.c_str());
    }
    for (int i = 0; i < archive.Count(); ++i) {
        TArchiveEntry& entry = archive.Items(i);
        // A folder entry's data is tested too: a rebuild copies it.
        if (entry.IsFolder() && entry.Problem().empty() &&
            entry.CentralRecord().CompressedSize == 0) {
            continue;
        }
        progress.Item(PrintableName(entry.FileName()));
        try {
            // Decompressed data goes into a stream that discards it, so testing uses the same
            // memory for any size of entry.
            NullBuffer nothing;
            std::ostream sink(&nothing);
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

// An archive with any bad entry is refused before a folder is made or a file written;
// create_directories also succeeds when the folder already exists.
void Extract(const Options& options, const std::string& fileName, const std::string& folder) {
    TArchive archive;
    Configure(archive, options);
    ProgressLine progress(options.Progress);
    progress.Attach(archive, "Extracting");
    OpenZip(archive, fileName);
    if (archive.BadEntriesFound()) {
        throw ZipError("\"" + fileName + "\" has bad entries (" + FirstProblem(archive) +
                       "); nothing was extracted");
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw ZipError("Cannot create folder \"" + folder + "\". " + error.message());
    }
    archive.ExtractAllTo(WithoutTrailingSlash(folder));
}

// lstat makes any name that is already there count as existing, even a symbolic link whose target
// is missing.
void Backup(const Options& options, const std::string& folder, const std::string& fileName) {
    const std::string exists =
        "\"" + fileName + "\" exists already; a backup never replaces a file";
    struct stat info {};
    if (::lstat(fileName.c_str(), &info) == 0) {
        throw ZipError(exists);
    }
    std::unique_ptr<FolderBackup> backup;
    try {
        backup = std::make_unique<FolderBackup>(fileName, ".partial-");
    } catch (const std::system_error& error) {
        throw CreateFileError(fileName, error.code().value());
    }
    TArchive archive;
    Configure(archive, options);
    ProgressLine progress(options.Progress);
    progress.Attach(archive, "Backing up");
    backup->Pack(archive, folder);
    // PublishAs gets the name after the last '/', so "out/b.zip" is published as "b.zip"; false
    // from it means the name was taken, which gives the same error as before packing.
    const size_t slash = fileName.find_last_of('/');
    bool published = false;
    try {
        published =
            backup->PublishAs(slash == std::string::npos ? fileName : fileName.substr(slash + 1));
    } catch (const std::system_error& error) {
        throw CreateFileError(fileName, error.code().value());
    }
    if (!published) {
        throw ZipError(exists);
    }
}

// Every path is checked with stat first, so a missing one throws before the archive is created or
// changed.
void Add(const Options& options, const std::string& fileName,
         const std::vector<std::string>& paths) {
    std::vector<bool> folders;
    for (const std::string& path : paths) {
        struct stat item {};
        if (::stat(path.c_str(), &item) != 0) {
            throw FileNotFoundError(path);
        }
        folders.push_back(S_ISDIR(item.st_mode));
    }
    struct stat info {};
    // A name that stat cannot find is created as an empty archive and then opened like any other.
    if (::stat(fileName.c_str(), &info) != 0) {
        TArchive::CreateEmptyArchive(fileName);
    }
    TArchive archive;
    Configure(archive, options);
    ProgressLine progress(options.Progress);
    progress.Attach(archive, "Adding");
    OpenZip(archive, fileName);
    const std::string base = WithoutTrailingSlash(options.Base);
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string path = WithoutTrailingSlash(paths[i]);
        // A folder is added with the mask "*" below base; a file is named by its path relative to
        // base.
        if (folders[i]) {
            archive.AddFolder(path, base, true, "*");
        } else {
            archive.AddFile(path, TArchive::RelativeName(path, base));
        }
    }
}

// Names are looked up one at a time, and the first one not found throws ZipError; the names before
// it have already been passed to RemoveEntry.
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
