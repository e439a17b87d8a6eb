/*
 * Creates a uniquely named private folder with mkdtemp. The destructor removes it recursively,
 * first granting the owner full permissions on every entry inside so that read-only files and
 * folders do not block removal.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace km::test {

TempDir::TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer; the string
    // then holds the created folder's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kmtest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every filesystem call here reports through this error code instead of throwing, because a
    // destructor must not throw. Any failure just leaves the entry behind.
    std::error_code ignored;
    // Tests may leave read-only files behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

QString Folder(const TempDir& dir) {
    return QString::fromStdString(dir.folder());
}

} // namespace km::test
