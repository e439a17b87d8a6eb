#include "shared/signature_record.h"

#include <QFile>
#include <QList>

#include <sodium.h>

#include <array>

namespace km {
namespace {

const QByteArray kRoleField = "role";
const QByteArray kVersionField = "version";
const QByteArray kFileField = "file";
const QByteArray kSizeField = "size";
const QByteArray kShaField = "sha256";
const QByteArray kSignatureField = "signature";

constexpr qint64 kReadBlock = 1 << 20;

void InitSodium() {
    if (sodium_init() < 0) {
        throw Error(QStringLiteral("A titkosító könyvtár nem indítható"));
    }
}

QByteArray DecodeKey(const QByteArray& base64Text, qsizetype expectedSize, const QString& kind) {
    const auto decoded = QByteArray::fromBase64Encoding(
        base64Text.trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != expectedSize) {
        throw Error(QStringLiteral("Hibás %1 kulcs").arg(kind));
    }
    return decoded.decoded;
}

// The signed part of a record: the five field lines, each ended by LF.
QByteArray SignedLines(const SignatureRecord& record) {
    QByteArray lines;
    const auto add = [&lines](const QByteArray& name, const QByteArray& value) {
        lines += name + '=' + value + '\n';
    };
    add(kRoleField, record.role.toUtf8());
    add(kVersionField, record.version.toUtf8());
    add(kFileField, record.fileName.toUtf8());
    add(kSizeField, QByteArray::number(record.size));
    add(kShaField, record.sha256Hex);
    return lines;
}

bool FitsOnOneLine(const QString& value) {
    return !value.contains(u'\n') && !value.contains(u'\r');
}

QByteArray FieldValue(const QByteArray& line, const QByteArray& name) {
    if (!line.startsWith(name + '=')) {
        throw SignatureError(QStringLiteral("Hibás az aláírás formátuma"));
    }
    return line.mid(name.size() + 1);
}

bool IsLowerHex(const QByteArray& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool IsKnownRole(const QString& role) {
    return role == kRoleProduct || role == kRoleAgent || role == kRoleWatcher;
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

FileDigest DigestFile(const QString& path) {
    InitSodium();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("A fájl nem olvasható: %1 (%2)").arg(path, file.errorString()));
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    QByteArray block(kReadBlock, Qt::Uninitialized);
    FileDigest digest;
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0) {
            throw Error(
                QStringLiteral("A fájl nem olvasható: %1 (%2)").arg(path, file.errorString()));
        }
        if (got == 0) {
            break;
        }
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                  static_cast<unsigned long long>(got));
        digest.size += got;
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256_final(&state, hash.data());
    digest.sha256Hex =
        QByteArray(reinterpret_cast<const char*>(hash.data()), int(hash.size())).toHex();
    return digest;
}

QByteArray SignRecord(const SignatureRecord& record, const QByteArray& secretKey) {
    InitSodium();
    if (!IsKnownRole(record.role)) {
        throw Error(QStringLiteral("Ismeretlen szerep: %1").arg(record.role));
    }
    if (!FitsOnOneLine(record.version) || !FitsOnOneLine(record.fileName)) {
        throw Error(QStringLiteral("A verzió és a fájlnév nem tartalmazhat sortörést"));
    }
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        throw Error(QStringLiteral("Hibás titkos kulcs"));
    }
    const QByteArray lines = SignedLines(record);
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(lines.constData()),
                         static_cast<unsigned long long>(lines.size()),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return lines + kSignatureField + '=' + signature.toBase64() + '\n';
}

SignatureRecord OpenSignedRecord(const QByteArray& text, const QByteArray& publicKey) {
    InitSodium();
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
        throw SignatureError(QStringLiteral("Hibás a kiadó nyilvános kulcsa"));
    }
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    if (lines.size() != 6) {
        throw SignatureError(QStringLiteral("Hibás az aláírás formátuma"));
    }
    SignatureRecord record;
    record.role = QString::fromUtf8(FieldValue(lines[0], kRoleField));
    record.version = QString::fromUtf8(FieldValue(lines[1], kVersionField));
    record.fileName = QString::fromUtf8(FieldValue(lines[2], kFileField));
    bool sizeOk = false;
    record.size = FieldValue(lines[3], kSizeField).toLongLong(&sizeOk);
    record.sha256Hex = FieldValue(lines[4], kShaField);
    const auto signature = QByteArray::fromBase64Encoding(
        FieldValue(lines[5], kSignatureField),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!sizeOk || record.size < 0 || record.sha256Hex.size() != 64 ||
        !IsLowerHex(record.sha256Hex) || !signature ||
        signature.decoded.size() != crypto_sign_BYTES) {
        throw SignatureError(QStringLiteral("Hibás az aláírás formátuma"));
    }
    // Verify exactly the bytes received: a record re-made from parsed fields could differ.
    QByteArray signedLines;
    for (int i = 0; i < 5; ++i) {
        signedLines += lines[i] + '\n';
    }
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature.decoded.constData()),
            reinterpret_cast<const unsigned char*>(signedLines.constData()),
            static_cast<unsigned long long>(signedLines.size()),
            reinterpret_cast<const unsigned char*>(publicKey.constData())) != 0) {
        throw SignatureError(QStringLiteral("Az aláírás érvénytelen: a fájl nem a kiadótól való"));
    }
    return record;
}

void CheckRecordMatchesFile(const SignatureRecord& record, const QString& role,
                            const QString& version, const QString& fileName, const QString& path) {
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

void CheckSignedFile(const QByteArray& signatureText, const QByteArray& publicKey,
                     const QString& role, const QString& version, const QString& fileName,
                     const QString& path) {
    CheckRecordMatchesFile(OpenSignedRecord(signatureText, publicKey), role, version, fileName,
                           path);
}

} // namespace km
