#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <string>
#include <sys/types.h>
#include <vector>

namespace km::test {

// Whole files as bytes; both throw std::runtime_error when the file cannot be used. The
// folders on the way are made. A FIFO or a folder at path is refused at once, never waited on.
void WriteBytes(const QString& path, const QByteArray& bytes);
QByteArray ReadBytes(const QString& path);
// WriteBytes, then the file gets mode (umask aside).
void WriteBytes(const QString& path, const QByteArray& bytes, mode_t mode);
// The same for the tests that hold paths and bytes as std::string (the ZIP component's).
void WriteBytes(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string ReadBytes(const std::string& path);
// A ZIP archive written by Python's zipfile with these entries (name -> content).
void MakeZip(const QString& path, const QMap<QString, QByteArray>& entries);
// Every entry below a folder, hidden ones, FIFOs and links included (a link is listed, never
// followed): relative paths, a folder's with a trailing '/', sorted.
QStringList EntriesBelow(const QString& folder);
std::vector<std::string> EntriesBelow(const std::string& folder);
// The files below a folder, relative, sorted.
QStringList FilesBelow(const QString& folder);

// What another member of a shared folder puts where a file or folder of the programs belongs.
enum class Planted { Fifo, LinkToFile, LinkToFolder, Folder };
// Puts it at path (free): a link names linkedFile or linkedFolder; a folder holds a file.
// Throws std::runtime_error when it cannot.
void Plant(const QString& path, Planted kind, const QString& linkedFile,
           const QString& linkedFolder);

// A 64 KiB tmpfs mounted at folder (made first) until destroyed: a disk that fills up half
// way. Not mounted where this process may not mount.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const QString& folder);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    QString folder_;
    bool mounted_;
};

} // namespace km::test
