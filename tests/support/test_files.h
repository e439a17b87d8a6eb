#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace km::test {

// Whole files as bytes; both throw std::runtime_error when the file cannot be used. The
// folders on the way are made. A FIFO or a folder at path is refused at once, never waited on.
void WriteBytes(const QString& path, const QByteArray& bytes);
QByteArray ReadBytes(const QString& path);
// WriteBytes, then the file gets mode (umask aside).
void WriteBytes(const QString& path, const QByteArray& bytes, mode_t mode);
// A ZIP archive written by Python's zipfile with these entries (name -> content).
void MakeZip(const QString& path, const QMap<QString, QByteArray>& entries);
// The files below a folder, relative, sorted.
QStringList FilesBelow(const QString& folder);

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
