#include "shared/contract_helpers.h"

#include "shared/descriptor.h"
#include "shared/keys.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace km {

QString UrlFileName(const QString& text) {
    const qsizetype slash = text.lastIndexOf(u'/');
    QString rest = slash >= 0 ? text.mid(slash + 1) : text;
    const qsizetype backslash = rest.lastIndexOf(u'\\');
    return backslash >= 0 ? rest.mid(backslash + 1) : rest;
}

bool FileInUse(const QString& path) {
    // A running executable refuses a write open (ETXTBSY). Any other open file refuses a
    // write lease, which the kernel grants only while no other descriptor exists.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return true;
    }
    bool inUse = ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0;
    if (!inUse) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    ::close(fd);
    return inUse;
}

QString InstalledVersion(const QString& folder) {
    try {
        return VersionDescriptor::Load(folder + kDescriptorFileName).Value(kKeyKormalvaVerzio);
    } catch (const std::exception&) {
        return kVersionUnknown;
    }
}

QString ProductFolderOnDrive(const QString& driveRoot) {
    if (driveRoot.isEmpty()) {
        return {};
    }
    const QDir root(driveRoot);
    if (QFileInfo(root.filePath(kProductFolderName)).isDir()) {
        return driveRoot + kProductFolderName + u'/';
    }
    const QStringList folders = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& name : folders) {
        if (name.compare(kProductFolderName, Qt::CaseInsensitive) == 0) {
            return driveRoot + name + u'/';
        }
    }
    return {};
}

bool IsSingleName(const QString& name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(u':') && !name.contains(u'\0');
}

} // namespace km
