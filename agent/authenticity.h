#pragma once

#include <QByteArray>
#include <QString>

namespace km {

// The maker's public key: the file KMkiado.pub in the exe folder when it exists, else the
// built-in key. Throws km::SignatureError when neither gives a key, so that every check fails.
QByteArray MakerPublicKey(const QString& exeFolder, const QString& builtInKey);

// Accepts the file at path only when the .sig text is signed by the key and names this role,
// version and file name and the file's exact size and SHA-256. Throws km::SignatureError.
void VerifyDownloadedFile(const QByteArray& signatureText, const QByteArray& publicKey,
                          const QString& role, const QString& version, const QString& fileName,
                          const QString& path);

} // namespace km
