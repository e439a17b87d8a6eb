#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>

// A private folder for the files a fuzz target reads, made once per process.
inline const QString& FuzzWorkFolder() {
    static const QString folder = [] {
        QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/kmfuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return QString::fromLocal8Bit(pattern) + u'/';
    }();
    return folder;
}

// Writes the bytes as the file of that name in the work folder; returns its path.
inline QString FuzzFile(const QString& name, const QByteArray& bytes) {
    const QString path = FuzzWorkFolder() + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        std::abort();
    }
    return path;
}
