/*
 * Reads and writes whole files through OpenRegular and builds ZIP archives by piping base64
 * entries as JSON to a python3 zipfile script. It also lists folder trees, plants FIFOs, links or
 * folders where files belong, and mounts a tiny tmpfs when run as root. Write is the shared core
 * of every WriteBytes overload. The QString forms convert paths with QFile's name encoding so both
 * path types reach the same code.
 */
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
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

constexpr int kPythonTimeoutMs = 20000;

} // namespace

namespace {

// Writes bytes to path, through a link at its name as any writer would, never waiting on a
// FIFO; the folders on the way are made.
void Write(const std::string& path, std::string_view bytes, std::optional<mode_t> mode) {
    std::error_code ignored;
    // Parent folders are made first. A failure here is ignored and surfaces as the open below
    // failing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    struct stat info {};
    // LastLink::Followed lets a link at the name lead to its target, as for an ordinary writer;
    // the 0666 creation mode is narrowed by the umask.
    const FileDescriptor fd(
        OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, LastLink::Followed, info, 0666));
    if (!fd.Valid() || WriteAll(fd.Get(), bytes.data(), bytes.size()) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
    // fchmod on the open descriptor is not narrowed by the umask. It also resets the mode of a
    // file that already existed, which the creation mode alone would leave unchanged.
    if (mode && ::fchmod(fd.Get(), *mode) != 0) {
        throw std::runtime_error("cannot set the mode of " + path);
    }
}

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

} // namespace

void WriteBytes(const QString& path, const QByteArray& bytes) {
    Write(Native(path), std::string_view(bytes.constData(), size_t(bytes.size())), std::nullopt);
}

void WriteBytes(const QString& path, const QByteArray& bytes, mode_t mode) {
    Write(Native(path), std::string_view(bytes.constData(), size_t(bytes.size())), mode);
}

void WriteBytes(const std::string& path, const std::string& bytes, mode_t mode) {
    Write(path, bytes, mode);
}

std::string ReadBytes(const std::string& path) {
    struct stat info {};
    const FileDescriptor fd(OpenRegular(path, O_RDONLY, LastLink::Followed, info));
    std::string bytes;
    // The read is capped at 1 << 40 bytes, that is 1 TiB. Any nonzero result from ReadAllBounded
    // throws.
    if (!fd.Valid() || ReadAllBounded(fd.Get(), bytes, size_t(1) << 40) != 0) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

QByteArray ReadBytes(const QString& path) {
    return QByteArray::fromStdString(ReadBytes(Native(path)));
}

void MakeZip(const QString& path, const QMap<QString, QByteArray>& entries) {
    QJsonObject json;
    // Values travel as base64 because JSON strings cannot carry arbitrary bytes; the script
    // decodes each value back to its exact bytes.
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
    // The JSON goes in on stdin. Closing the write channel gives json.load the end of input it
    // needs before the script can go on.
    python.write(QJsonDocument(json).toJson());
    python.closeWriteChannel();
    // A script that is still running after 20 seconds, or that exits non-zero, makes this throw.
    // The archive path reaches the script as sys.argv[1].
    if (!python.waitForFinished(kPythonTimeoutMs) || python.exitCode() != 0) {
        throw std::runtime_error("python could not write " + path.toStdString());
    }
}

QStringList EntriesBelow(const QString& folder) {
    QStringList entries;
    // Hidden and System make dotfiles, FIFOs, sockets and broken links appear; NoDotAndDotDot
    // drops the . and .. entries.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString relative = QDir(folder).relativeFilePath(info.filePath());
        // isDir follows links, so the isSymLink check keeps a link to a folder as a bare name
        // without the trailing '/'.
        entries.append(info.isDir() && !info.isSymLink() ? relative + u'/' : relative);
    }
    // Sorting makes the list comparable in tests whatever order the directory yields.
    entries.sort();
    return entries;
}

std::vector<std::string> EntriesBelow(const std::string& folder) {
    std::vector<std::string> entries;
    for (const QString& entry :
         EntriesBelow(QFile::decodeName(QByteArray::fromStdString(folder)))) {
        entries.push_back(QFile::encodeName(entry).toStdString());
    }
    return entries;
}

QStringList FilesBelow(const QString& folder) {
    QStringList files;
    for (const QString& entry : EntriesBelow(folder)) {
        // An entry without '/' can still be a folder through a link. isDir follows the link, so
        // links to folders are dropped and links to files kept.
        if (!entry.endsWith(u'/') && !QFileInfo(QDir(folder).filePath(entry)).isDir()) {
            files.append(entry);
        }
    }
    return files;
}

void Plant(const QString& path, Planted kind, const QString& linkedFile,
           const QString& linkedFolder) {
    const QByteArray native = QFile::encodeName(path);
    bool planted = false;
    switch (kind) {
    case Planted::Fifo:
        planted = ::mkfifo(native.constData(), 0666) == 0;
        break;
    case Planted::LinkToFile:
        planted = ::symlink(QFile::encodeName(linkedFile).constData(), native.constData()) == 0;
        break;
    case Planted::LinkToFolder:
        planted = ::symlink(QFile::encodeName(linkedFolder).constData(), native.constData()) == 0;
        break;
    case Planted::Folder:
        planted = QDir().mkpath(path);
        // The planted folder gets a file so it is not empty. Only mkpath's result sets planted;
        // WriteBytes throws on its own failure.
        WriteBytes(path + "/x.dat", "planted");
        break;
    }
    if (!planted) {
        throw std::runtime_error("cannot plant at " + path.toStdString());
    }
}

SmallTmpfs::SmallTmpfs(const QString& folder) : folder_(folder) {
    QDir().mkpath(folder);
    // Mounting is tried only as root. Elsewhere mounted_ stays false, the destructor does nothing,
    // and callers can check mounted().
    mounted_ = ::geteuid() == 0 &&
               QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", folder}) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    if (mounted_) {
        QProcess::execute("umount", {folder_});
    }
}

} // namespace km::test
