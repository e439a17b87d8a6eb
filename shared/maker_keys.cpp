/*
 * Converts the maker's Ed25519 keys between raw libsodium bytes and base64 text, and makes new key
 * pairs. Every parse goes through one decoder that demands strict base64 and the exact key size,
 * so a caller gets a key of the right length or a km::Error.
 */
#include "shared/maker_keys.h"

#include "shared/error.h"
#include "shared/sodium_start.h"

#include <sodium.h>

namespace km {
namespace {

QByteArray DecodeKey(const QByteArray& base64Text, qsizetype expectedSize, const QString& kind) {
    const auto decoded = QByteArray::fromBase64Encoding(
        base64Text.trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Strict decoding fails on any character outside base64, and the size check refuses
    // well-formed text of the other kind, such as a 64-byte secret key offered as a 32-byte public
    // key.
    if (!decoded || decoded.decoded.size() != expectedSize) {
        throw Error(QStringLiteral("Hibás %1 kulcs").arg(kind));
    }
    return decoded.decoded;
}

} // namespace

MakerKeyPair GenerateMakerKeys() {
    // libsodium must be initialized before its key functions run.
    InitSodium();
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray secretKey(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                        reinterpret_cast<unsigned char*>(secretKey.data()));
    return {publicKey, secretKey};
}

QByteArray ParsePublicKey(const QByteArray& base64Text) {
    return DecodeKey(base64Text, crypto_sign_PUBLICKEYBYTES, QStringLiteral("nyilvános"));
}

QByteArray ParseSecretKey(const QByteArray& base64Text) {
    return DecodeKey(base64Text, crypto_sign_SECRETKEYBYTES, QStringLiteral("titkos"));
}

QList<QByteArray> ParsePublicKeyList(const QByteArray& text) {
    QList<QByteArray> keys;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.trimmed().isEmpty()) {
            // One bad line makes the whole list fail rather than being skipped.
            keys.append(ParsePublicKey(line));
        }
    }
    // A file of nothing but blank lines gives no key and is refused.
    if (keys.isEmpty()) {
        throw Error(QStringLiteral("Nincs nyilvános kulcs a kulcsfájlban"));
    }
    return keys;
}

QByteArray PublicKeyListText(const QList<QByteArray>& publicKeys) {
    QByteArray text;
    for (const QByteArray& key : publicKeys) {
        // One key per LF-ended line, the form ParsePublicKeyList reads back.
        text += key.toBase64() + '\n';
    }
    return text;
}

QByteArray PublicKeyOf(const QByteArray& secretKey) {
    InitSodium();
    // libsodium reads the public half from the secret key's last 32 bytes, so a buffer of any
    // other size is refused first.
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        throw Error(QStringLiteral("Hibás titkos kulcs"));
    }
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(publicKey.data()),
                                 reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return publicKey;
}

} // namespace km
