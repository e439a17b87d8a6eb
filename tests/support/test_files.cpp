#include "support/test_files.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "files/whole_io.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

constexpr int kPythonTimeoutMs = 20000;

} // namespace

void WriteBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

void WriteBytes(const QString& path, const QByteArray& bytes, mode_t mode) {
    WriteBytes(path, bytes);
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0) {
        throw std::runtime_error("cannot set the mode of " + path.toStdString());
    }
}

QByteArray ReadBytes(const QString& path) {
    struct stat info {};
    const FileDescriptor fd(
        OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY, LastLink::Followed, info));
    std::string bytes;
    if (!fd.Valid() || ReadAllBounded(fd.Get(), bytes, size_t(1) << 40) != 0) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    return QByteArray::fromStdString(bytes);
}

void MakeZip(const QString& path, const QMap<QString, QByteArray>& entries) {
    QJsonObject json;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        json.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
    }
    QProcess python;
    python.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import base64, json, sys, zipfile\n"
                        "entries = json.load(sys.stdin)\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                        "    for name, data in entries.items():\n"
                        "        z.writestr(name, base64.b64decode(data))\n"),
         path});
    python.write(QJsonDocument(json).toJson());
    python.closeWriteChannel();
    if (!python.waitForFinished(kPythonTimeoutMs) || python.exitCode() != 0) {
        throw std::runtime_error("python could not write " + path.toStdString());
    }
}

QStringList FilesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.append(QDir(folder).relativeFilePath(it.next()));
    }
    files.sort();
    return files;
}

SmallTmpfs::SmallTmpfs(const QString& folder) : folder_(folder) {
    QDir().mkpath(folder);
    mounted_ = ::geteuid() == 0 &&
               QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", folder}) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    if (mounted_) {
        QProcess::execute("umount", {folder_});
    }
}

} // namespace km::test
