#include "shared/signature_record.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/file_errors.h"
#include "shared/signed_text.h"

#include <QFile>

#include <fcntl.h>
#include <sodium.h>

#include <array>

namespace km {
namespace {

const QByteArray kVersionField = "version";

constexpr qint64 kReadBlock = 1 << 20;
constexpr qsizetype kRecordFields = 5;

QByteArray DecodeKey(const QByteArray& base64Text, qsizetype expectedSize, const QString& kind) {
    const auto decoded = QByteArray::fromBase64Encoding(
        base64Text.trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != expectedSize) {
        throw Error(QStringLiteral("Hibás %1 kulcs").arg(kind));
    }
    return decoded.decoded;
}

bool FitsOnOneLine(const QString& value) {
    return !value.contains(u'\n') && !value.contains(u'\r');
}

QByteArray HexOf(const unsigned char* hash) {
    return QByteArray(reinterpret_cast<const char*>(hash), crypto_hash_sha256_BYTES).toHex();
}

} // namespace

bool IsKnownRole(const QString& role) {
    return role == kRoleProduct || role == kRoleAgent || role == kRoleWatcher || role == kRoleDelta;
}

MakerKeyPair GenerateMakerKeys() {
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
            keys.append(ParsePublicKey(line));
        }
    }
    if (keys.isEmpty()) {
        throw Error(QStringLiteral("Nincs nyilvános kulcs a kulcsfájlban"));
    }
    return keys;
}

QByteArray PublicKeyListText(const QList<QByteArray>& publicKeys) {
    QByteArray text;
    for (const QByteArray& key : publicKeys) {
        text += key.toBase64() + '\n';
    }
    return text;
}

QByteArray PublicKeyOf(const QByteArray& secretKey) {
    InitSodium();
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        throw Error(QStringLiteral("Hibás titkos kulcs"));
    }
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(publicKey.data()),
                                 reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return publicKey;
}

struct DigestStream::State {
    crypto_hash_sha256_state hash;
    qint64 size = 0;
};

DigestStream::DigestStream() : state_(std::make_unique<State>()) {
    InitSodium();
    crypto_hash_sha256_init(&state_->hash);
}

DigestStream::~DigestStream() = default;

void DigestStream::Add(const char* data, qint64 size) {
    crypto_hash_sha256_update(&state_->hash, reinterpret_cast<const unsigned char*>(data),
                              static_cast<unsigned long long>(size));
    state_->size += size;
}

FileDigest DigestStream::Finish() {
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256_final(&state_->hash, hash.data());
    return {state_->size, HexOf(hash.data())};
}

FileDigest DigestFile(const QString& path) {
    const FileDescriptor file(OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY));
    if (!file.Valid()) {
        throw Error(QStringLiteral("A fájl nem olvasható: %1 (%2)").arg(path, ErrnoText(errno)));
    }
    DigestStream digest;
    QByteArray block(kReadBlock, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ReadFull(file.Get(), block.data(), size_t(block.size()));
        if (got < 0) {
            throw Error(
                QStringLiteral("A fájl nem olvasható: %1 (%2)").arg(path, ErrnoText(errno)));
        }
        if (got == 0) {
            return digest.Finish();
        }
        digest.Add(block.constData(), got);
    }
}

QByteArray Sha256Hex(const QByteArray& bytes) {
    InitSodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(bytes.constData()),
                       static_cast<unsigned long long>(bytes.size()));
    return HexOf(hash.data());
}

bool IsSha256Hex(const QByteArray& text) {
    if (text.size() != 2 * crypto_hash_sha256_BYTES) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

QByteArray SignRecord(const SignatureRecord& record, const QByteArray& secretKey) {
    if (!IsKnownRole(record.role)) {
        throw Error(QStringLiteral("Ismeretlen szerep: %1").arg(record.role));
    }
    if (!FitsOnOneLine(record.version) || !FitsOnOneLine(record.fileName)) {
        throw Error(QStringLiteral("A verzió és a fájlnév nem tartalmazhat sortörést"));
    }
    return SignFields(
        {kRoleField + '=' + record.role.toUtf8(), kVersionField + '=' + record.version.toUtf8(),
         kFileField + '=' + record.fileName.toUtf8(),
         kSizeField + '=' + QByteArray::number(record.size), kShaField + '=' + record.sha256Hex},
        secretKey);
}

SignatureRecord OpenSignedRecord(const QByteArray& text, const QList<QByteArray>& publicKeys) {
    const SignedText signedText = SplitSignedText(text);
    const QList<QByteArray>& fields = signedText.fields;
    if (fields.size() != kRecordFields) {
        throw SignatureError(QStringLiteral("Hibás az aláírás formátuma"));
    }
    SignatureRecord record;
    record.role = QString::fromUtf8(FieldValue(fields[0], kRoleField));
    record.version = QString::fromUtf8(FieldValue(fields[1], kVersionField));
    record.fileName = QString::fromUtf8(FieldValue(fields[2], kFileField));
    bool sizeOk = false;
    record.size = FieldValue(fields[3], kSizeField).toLongLong(&sizeOk);
    record.sha256Hex = FieldValue(fields[4], kShaField);
    if (!sizeOk || record.size < 0 || !IsSha256Hex(record.sha256Hex)) {
        throw SignatureError(QStringLiteral("Hibás az aláírás formátuma"));
    }
    VerifySignedText(signedText, publicKeys);
    return record;
}

void CheckRecordNames(const SignatureRecord& record, const QString& role, const QString& version,
                      const QString& fileName) {
    if (record.role != role) {
        throw SignatureError(
            QStringLiteral("Az aláírás más programrészé (%1, várt: %2)").arg(record.role, role));
    }
    if (record.version != version) {
        throw SignatureError(
            QStringLiteral("Az aláírás más verzióé (%1, várt: %2)").arg(record.version, version));
    }
    if (record.fileName != fileName) {
        throw SignatureError(
            QStringLiteral("Az aláírás más fájlé (%1, várt: %2)").arg(record.fileName, fileName));
    }
}

void CheckRecordMatchesFile(const SignatureRecord& record, const QString& role,
                            const QString& version, const QString& fileName, const QString& path) {
    CheckRecordNames(record, role, version, fileName);
    const FileDigest digest = DigestFile(path);
    if (digest.size != record.size) {
        throw SignatureError(QStringLiteral("A fájl mérete eltér az aláírtól (%1 bájt, várt: %2)")
                                 .arg(digest.size)
                                 .arg(record.size));
    }
    if (digest.sha256Hex != record.sha256Hex) {
        throw SignatureError(QStringLiteral(
            "A fájl ellenőrzőösszege eltér az aláírtól: a fájl sérült vagy módosult"));
    }
}

void CheckSignedFile(const QByteArray& signatureText, const QList<QByteArray>& publicKeys,
                     const QString& role, const QString& version, const QString& fileName,
                     const QString& path) {
    CheckRecordMatchesFile(OpenSignedRecord(signatureText, publicKeys), role, version, fileName,
                           path);
}

} // namespace km
