#pragma once

#include "shared/error.h"
#include "shared/file_digest.h"
#include "shared/maker_keys.h"
#include "shared/signature_error.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace km {

// The maker's signed statement about one published file, kept next to it as U + ".sig":
//
//   role=product|agent|watcher|delta
//   version=<version text>
//   file=<file name>
//   size=<bytes>
//   sha256=<64 lower-case hex digits>
//   signature=<base64 of the Ed25519 signature over the five lines above, each ended by LF>
struct SignatureRecord {
    QString role;
    QString version;
    QString fileName;
    qint64 size = 0;
    QByteArray sha256Hex;
};

inline const QString kRoleProduct = QStringLiteral("product");
inline const QString kRoleAgent = QStringLiteral("agent");
inline const QString kRoleWatcher = QStringLiteral("watcher");
// A delta file, which builds a product version from an earlier one.
inline const QString kRoleDelta = QStringLiteral("delta");

bool IsKnownRole(const QString& role);

// The .sig text of the record, signed with the secret key. Throws km::Error when a field
// cannot be written on one line.
QByteArray SignRecord(const SignatureRecord& record, const QByteArray& secretKey);

// Reads a .sig text and checks that one of the public keys signed it. Throws
// km::SignatureError with a text for the log when the record is malformed or the signature
// does not hold.
SignatureRecord OpenSignedRecord(const QByteArray& text, const QList<QByteArray>& publicKeys);

// Checks that a signed record names this role, version and file name. Throws
// km::SignatureError.
void CheckRecordNames(const SignatureRecord& record, const QString& role, const QString& version,
                      const QString& fileName);

// Checks that a signed record is the one expected for the file at path: role, version and
// file name as given, size and SHA-256 of the file's bytes. Throws km::SignatureError.
void CheckRecordMatchesFile(const SignatureRecord& record, const QString& role,
                            const QString& version, const QString& fileName, const QString& path);

// Accepts the file at path only when the .sig text is signed by one of the keys and names
// this role, version and file name and the file's exact size and SHA-256. Throws
// km::SignatureError.
void CheckSignedFile(const QByteArray& signatureText, const QList<QByteArray>& publicKeys,
                     const QString& role, const QString& version, const QString& fileName,
                     const QString& path);

} // namespace km
