/*
 * Works out where the product folder's hidden lock folder and its two possible journal folders
 * lie, and picks one of the journal folders. The constructor adds a trailing '/' to the product
 * path when it lacks one, then derives the hidden folder inside it and a dot-prefixed folder
 * beside it. Existing prefers a journal beside the product folder over one inside it. ForNew picks
 * the folder beside only when its parent can take it on the same device. ProductLock::TryTake
 * calls EnsureHiddenFolder before it takes the lock.
 */
#include "agent/journal_place.h"

#include "agent/agent_texts.h"
#include "files/folder_sharing.h"
#include "files/regular_file.h"
#include "shared/file_errors.h"
#include "shared/tree_digest.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {
namespace {

bool IsFolder(const QString& path) {
    return EntryKindAt(AT_FDCWD, QFile::encodeName(path).toStdString()) == EntryKind::Folder;
}

} // namespace

// The tree digest leaves it out by this name.
const QString JournalPlace::kHiddenFolder = kUpdaterFolderName;

JournalPlace::JournalPlace(const QString& productFolder)
    : product_(productFolder.endsWith(u'/') ? productFolder : productFolder + u'/'),
      hidden_(product_ + kHiddenFolder + u'/') {
    // chopped(1) drops the trailing '/' so that QFileInfo sees the product folder itself: for
    // "/a/b/", path() is "/a" and fileName() is "b", giving "/a/.b" plus the suffix and '/'.
    const QFileInfo info(product_.chopped(1));
    beside_ = info.path() + QStringLiteral("/.") + info.fileName() +
              agent_texts::kJournalFolderSuffix + u'/';
}

QString JournalPlace::LockFile() const {
    return hidden_ + QStringLiteral("zar");
}

QString JournalPlace::Inside() const {
    return hidden_ + QStringLiteral("naplo/");
}

QString JournalPlace::Existing() const {
    for (const QString& place : {beside_, Inside()}) {
        // beside_ is tried first, so a journal beside the product folder wins when both exist; the
        // trailing '/' is dropped for the check.
        if (IsFolder(place.chopped(1))) {
            return place;
        }
    }
    return {};
}

QString JournalPlace::ForNew() const {
    const QByteArray root = QFile::encodeName(QFileInfo(beside_.chopped(1)).path());
    const QByteArray product = QFile::encodeName(product_);
    struct stat rootInfo {};
    struct stat productInfo {};
    // Beside is chosen only when the effective ids (AT_EACCESS) may add entries to the parent and
    // st_dev shows both on one file system; any failed call falls back to Inside.
    const bool besideWorks =
        ::faccessat(AT_FDCWD, root.constData(), W_OK | X_OK, AT_EACCESS) == 0 &&
        ::stat(root.constData(), &rootInfo) == 0 &&
        ::stat(product.constData(), &productInfo) == 0 && rootInfo.st_dev == productInfo.st_dev;
    return besideWorks ? beside_ : Inside();
}

void JournalPlace::EnsureHiddenFolder() const {
    const int error = MakeSharedFolder(QFile::encodeName(hidden_.chopped(1)).toStdString());
    // EEXIST passes only when a folder stands there; a file of that name still throws.
    if (error != 0 && !(error == EEXIST && IsFolder(hidden_.chopped(1)))) {
        throw FileError(FileAction::Create, hidden_, ErrnoText(error));
    }
}

} // namespace km
