#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace km::test {

// Whole files as bytes; both throw std::runtime_error when the file cannot be used.
void WriteBytes(const QString& path, const QByteArray& bytes);
QByteArray ReadBytes(const QString& path);
// A ZIP archive written by Python's zipfile with these entries (name -> content).
void MakeZip(const QString& path, const QMap<QString, QByteArray>& entries);
// The files below a folder, relative, sorted.
QStringList FilesBelow(const QString& folder);

} // namespace km::test
