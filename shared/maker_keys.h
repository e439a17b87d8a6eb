#pragma once

#include <QByteArray>
#include <QList>

namespace km {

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

} // namespace km
