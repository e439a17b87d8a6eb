#pragma once

#include "zip/archive.h"

#include <string>
#include <vector>

namespace km::kmzip {

// Component settings chosen on the command line; the defaults are the update agent's.
struct Options {
    TZipSaveMethod SaveMethod = FastSave;
    TZipCompressionType Compression = ctMaximum;
    bool UseTempFiles = false;
    bool StoreFolders = true;
    bool StoreRelativePath = true;
    std::string Base;
    // A Windows code page number or an iconv name.
    std::string CodePage = "1250";
    bool Progress = false;
};

// Each command prints its result to stdout and throws ZipError on failure.
void List(const Options& options, const std::string& archive);
// Returns false when an entry is damaged or cannot be processed (each is reported on stderr).
bool Test(const Options& options, const std::string& archive);
void Extract(const Options& options, const std::string& archive, const std::string& folder);
// Packs every file of folder into a new archive, built under a temporary name beside it that
// takes the archive's name only when the backup is complete.
void Backup(const Options& options, const std::string& folder, const std::string& archive);
// Adds files, and folders with every file in them, under names relative to Options::Base.
void Add(const Options& options, const std::string& archive, const std::vector<std::string>& paths);
void Remove(const Options& options, const std::string& archive,
            const std::vector<std::string>& names);

} // namespace km::kmzip
