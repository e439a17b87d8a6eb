#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace km::test {

// A fresh 0700 folder under the system temp folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder as text with a trailing '/', the form the programs use for folders.
    std::string folder() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

// The folder as the programs' text, with a trailing '/'.
QString Folder(const TempDir& dir);

} // namespace km::test
