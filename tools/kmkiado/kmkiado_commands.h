#pragma once

#include <QByteArray>
#include <QMultiMap>
#include <QString>
#include <QStringList>

namespace km::kmkiado {

// The options of one command: "--name value" pairs and the remaining plain arguments.
struct Options {
    // An option given more than once keeps every value; value() is the last one.
    QMultiMap<QString, QString> values;
    QStringList plain;

    // The value of a required option. Throws km::Error naming the missing option.
    QString Required(const QString& name) const;
};

// Writes path + ".sig", the signed record of the file for this role and version.
void SignFile(const QString& path, const QString& role, const QString& version,
              const QByteArray& secretKey);

// A whole text of the maker's (key, record, descriptor) through the file library: a FIFO or
// folder at the name is refused, a text over the bound fails; the error names the file.
QByteArray ReadWholeFile(const QString& path);

// Each command throws km::Error with a text for the maker on failure.
void Keygen(const Options& options);
void Sign(const Options& options);
// Prints what the signature states when it holds.
void Verify(const Options& options);
// Publishes a release folder: the files, their .sig records, Verzio.txt and its signed
// record Verzio.txt.sig with a release number that grows; with --previous (folders or
// archives of earlier versions, repeatable) a delta from each and their record
// Verzio.delta.sig.
void Release(const Options& options);
// Signs the folder's current release again with a new expiry and a higher release number.
void Resign(const Options& options);

} // namespace km::kmkiado
