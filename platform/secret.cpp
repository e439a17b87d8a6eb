/*
 * Seals a password with a key derived from the machine identity file and opens it again.
 * ProtectSecret makes a keyed hash of the trimmed identity, encrypts with a random nonce, and
 * returns kPrefix followed by the base64 of nonce, tag and ciphertext. UnprotectSecret reverses
 * this. It returns its input unchanged when the prefix is absent, the text is malformed or too
 * short, the key cannot be made, or the seal does not open. Both wipe the key after use.
 */
#include "platform/secret.h"

#include "files/whole_io.h"
#include "shared/error.h"

#include <QByteArray>
#include <QFile>

#include <sodium.h>

#include <array>
#include <optional>

namespace km {
namespace {

const QString kPrefix = QStringLiteral("KMV1:");
// A machine identity is one line of 32 hexadecimal digits.
constexpr size_t kMaxMachineId = 4096;
// Keys the hash of the machine identity, so this key is used for nothing else.
constexpr char kContext[] = "KorMalva ProcyJellszo v1";
// kContext serves as the hash key, so it must be at least the library's minimum key length. The -1
// leaves out the terminating zero.
static_assert(sizeof kContext - 1 >= crypto_generichash_KEYBYTES_MIN);

using SecretKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

void InitSodium() {
    // sodium_init runs once per process. A failure is remembered, so every later call throws as
    // well.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw Error(QStringLiteral("The cryptography library cannot be initialised"));
    }
}

std::optional<SecretKey> MachineKey(const QString& machineIdPath) {
    std::string bytes;
    if (ReadFileBounded(QFile::encodeName(machineIdPath).toStdString(), bytes, kMaxMachineId) !=
        0) {
        return std::nullopt;
    }
    const QByteArray id = QByteArray::fromStdString(bytes).trimmed();
    if (id.isEmpty()) {
        return std::nullopt;
    }
    SecretKey key{};
    // The key is a keyed hash of the trimmed identity. The same identity file always yields the
    // same key, so a value sealed here opens only where the identity reads the same.
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(id.data()),
                       static_cast<unsigned long long>(id.size()),
                       reinterpret_cast<const unsigned char*>(kContext), sizeof kContext - 1);
    return key;
}

} // namespace

QString ProtectSecret(const QString& clear, const QString& machineIdPath) {
    InitSodium();
    auto key = MachineKey(machineIdPath);
    if (!key) {
        throw Error(QStringLiteral("Cannot protect the password: the machine identity \"%1\" "
                                   "cannot be read")
                        .arg(machineIdPath));
    }
    const QByteArray message = clear.toUtf8();
    // The layout is nonce, then the authentication tag followed by the ciphertext as
    // crypto_secretbox_easy writes it. The size is the overhead plus the message length.
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(),
                      Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<unsigned long long>(message.size()), nonce, key->data());
    // Wipes the key so it does not stay in memory once the value is sealed.
    sodium_memzero(key->data(), key->size());
    return kPrefix + QString::fromLatin1(sealed.toBase64());
}

QString UnprotectSecret(const QString& stored, const QString& machineIdPath) {
    // A value without the prefix is taken as plain text and passed through as it is.
    if (!stored.startsWith(kPrefix)) {
        return stored;
    }
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(kPrefix.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    constexpr qsizetype kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Invalid base64, or fewer bytes than a nonce and tag need, leaves the value as stored.
    if (!decoded || decoded.decoded.size() < kOverhead) {
        return stored;
    }
    InitSodium();
    auto key = MachineKey(machineIdPath);
    if (!key) {
        return stored;
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(decoded.decoded.constData());
    QByteArray clear(decoded.decoded.size() - kOverhead, Qt::Uninitialized);
    const bool opened =
        crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(clear.data()), nonce + crypto_secretbox_NONCEBYTES,
            static_cast<unsigned long long>(decoded.decoded.size() - crypto_secretbox_NONCEBYTES),
            nonce, key->data()) == 0;
    sodium_memzero(key->data(), key->size());
    // When the seal fails to open, because of a different key or changed bytes, the stored text is
    // returned rather than an error.
    return opened ? QString::fromUtf8(clear) : stored;
}

} // namespace km
