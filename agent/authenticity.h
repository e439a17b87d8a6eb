#pragma once

#include <QByteArray>
#include <QString>

namespace km {

// The maker's public key: the file KMkiado.pub in the exe folder when it exists, else the
// built-in key. Throws km::SignatureError when neither gives a key, so that every check fails.
QByteArray MakerPublicKey(const QString& exeFolder, const QString& builtInKey);

} // namespace km
