#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace km {

// The maker's public keys: those of the file KMkiado.pub in the exe folder (one a line) when
// it exists, else the built-in key. Throws km::SignatureError when neither gives a key, so
// that every check fails.
QList<QByteArray> MakerPublicKeys(const QString& exeFolder, const QString& builtInKey);

} // namespace km
