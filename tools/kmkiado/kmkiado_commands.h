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
void Release(const Options& options);

} // namespace km::kmkiado
