#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace km {

// The hidden folder an agent keeps inside the product folder (its lock, at times a journal).
inline const QString kUpdaterFolderName = QStringLiteral(".telepites");

// A file of a product tree as the tree digest sees it.
struct TreeFile {
    QString path; // relative, '/' between folders
    qint64 size = 0;
    QByteArray sha256Hex;
};

// False for what a client's tree holds apart from the maker's files: the installed
// descriptor, which the watcher rewrites after every install, and the agent's hidden folder.
bool CountsInTreeDigest(const QString& path);

// One SHA-256 over a whole tree, so that a client can show it holds exactly the tree the
// maker built from with one line of a record: the hex digest of the lines
// "<bytes> <sha256> <path>\n", one for each file that counts, sorted by the path's UTF-8
// bytes. A file's mode is left out: a client's umask and the file an entry without a mode
// replaced decide it, not the maker.
QByteArray TreeDigest(const QList<TreeFile>& files);

} // namespace km
