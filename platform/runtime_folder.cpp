/*
 * Finds or makes the user's private folder for endpoints and locks. When XDG_RUNTIME_DIR is set
 * and non-empty, that folder is checked and a "kormalva" subfolder is used. Otherwise
 * "/tmp/kormalva-<uid>" is used. The chosen folder is made when missing and then checked without
 * following links: it must be a folder owned by the effective uid with no group or other rights.
 */
#include "platform/runtime_folder.h"

#include "shared/error.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace km {
namespace {

QString SystemErrorText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A folder that another user owns or may enter could hold endpoints planted by that user.
void RequirePrivateFolder(const QString& path, bool followLink) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // followLink lets the base from the environment be a link. The folder this code makes is
    // checked with lstat so that a link is seen as one.
    const int result =
        followLink ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info);
    if (result != 0) {
        throw Error(
            QStringLiteral("Cannot use runtime folder \"%1\": %2").arg(path, SystemErrorText()));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw Error(QStringLiteral("Runtime folder \"%1\" is not a folder").arg(path));
    }
    if (info.st_uid != ::geteuid()) {
        throw Error(QStringLiteral("Runtime folder \"%1\" belongs to another user (uid %2)")
                        .arg(path)
                        .arg(info.st_uid));
    }
    // Example: mode 0755 masked with 0077 gives 0055, which is not zero, so the folder is refused
    // and shown as "0755". Mode 0700 passes.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw Error(QStringLiteral("Runtime folder \"%1\" is open to other users (mode %2)")
                        .arg(path)
                        .arg(info.st_mode & 07777, 4, 8, QChar(u'0')));
    }
}

} // namespace

QString RuntimeFolder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    QString folder;
    // An empty variable is treated like an unset one.
    if (xdg != nullptr && *xdg != '\0') {
        const QString base = QFile::decodeName(xdg);
        RequirePrivateFolder(base, true);
        folder = base + QStringLiteral("/kormalva");
    } else {
        folder = QStringLiteral("/tmp/kormalva-%1").arg(::geteuid());
    }
    const QByteArray native = QFile::encodeName(folder);
    // EEXIST is accepted because the existing folder is checked below, whoever made it. A new
    // folder gets 0700, which the umask can only narrow.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        throw Error(QStringLiteral("Cannot create runtime folder \"%1\": %2")
                        .arg(folder, SystemErrorText()));
    }
    // lstat: under /tmp another user could have put a link to a folder of theirs here.
    RequirePrivateFolder(folder, false);
    return folder + u'/';
}

} // namespace km
