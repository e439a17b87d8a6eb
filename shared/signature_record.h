#pragma once

#include "shared/error.h"
#include "shared/signature_error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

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

// Ed25519 key pair of the maker; both kept as base64 text in their files.
struct MakerKeyPair {
    QByteArray publicKey;
    QByteArray secretKey;
};
MakerKeyPair GenerateMakerKeys();

// A key from its base64 text (surrounding blanks and line ends ignored). Throws km::Error
// when the text is not a key of that kind.
QByteArray ParsePublicKey(const QByteArray& base64Text);
QByteArray ParseSecretKey(const QByteArray& base64Text);

// The keys of a public key file (KMkiado.pub): one base64 key a line, blank lines ignored, so
// that a new key can be trusted beside the old one. Throws km::Error when a line is no key
// or the file holds none.
QList<QByteArray> ParsePublicKeyList(const QByteArray& text);
// The public key file's text for these keys.
QByteArray PublicKeyListText(const QList<QByteArray>& publicKeys);
// The public half of a secret key.
QByteArray PublicKeyOf(const QByteArray& secretKey);

// The size and SHA-256 of a file on disk. Throws km::Error when it cannot be read.
struct FileDigest {
    qint64 size = 0;
    QByteArray sha256Hex;
};
FileDigest DigestFile(const QString& path);
// The size and SHA-256 of bytes given piece by piece.
class DigestStream {
public:
    DigestStream();
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;
    void Add(const char* data, qint64 size);
    FileDigest Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};
// The SHA-256 of bytes in memory, as 64 lower-case hex digits.
QByteArray Sha256Hex(const QByteArray& bytes);
// True for 64 lower-case hex digits, the form records carry.
bool IsSha256Hex(const QByteArray& text);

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
