#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace km::kmkiado {

// The options of one command: "--name value" pairs and the remaining plain arguments.
struct Options {
    QMap<QString, QString> values;
    QStringList plain;

    // The value of a required option. Throws km::Error naming the missing option.
    QString Required(const QString& name) const;
};

// Each command throws km::Error with a text for the maker on failure.
void Keygen(const Options& options);
void Sign(const Options& options);
// Prints what the signature states when it holds.
void Verify(const Options& options);
// Publishes a release folder: the files, their .sig records, Verzio.txt and its signed
// record Verzio.txt.sig with a release number that grows.
void Release(const Options& options);
// Signs the folder's current release again with a new expiry and a higher release number.
void Resign(const Options& options);

} // namespace km::kmkiado
