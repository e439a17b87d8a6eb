/*
 * Signs the maker's signature records for downloaded files, opens them, and matches a record
 * against a file on disk. Opening checks the record's shape and then its signature. The checks
 * then compare role, version and file name with what the caller expects, and finally the file's
 * size and SHA-256 digest; each mismatch throws km::SignatureError. CheckSignedFile runs the whole
 * chain in that order.
 */
#include "shared/signature_record.h"

#include "shared/signed_text.h"

namespace km {
namespace {

const QByteArray kVersionField = "version";

constexpr qsizetype kRecordFields = 5;

bool FitsOnOneLine(const QString& value) {
    return !value.contains(u'\n') && !value.contains(u'\r');
}

} // namespace

bool IsKnownRole(const QString& role) {
    return role == kRoleProduct || role == kRoleAgent || role == kRoleWatcher || role == kRoleDelta;
}

QByteArray SignRecord(const SignatureRecord& record, const QByteArray& secretKey) {
    if (!IsKnownRole(record.role)) {
        throw Error(QStringLiteral("Ismeretlen szerep: %1").arg(record.role));
    }
    // Each field is one LF-ended line of the signed text, so a line break in a value would split
    // it.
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
    // Exactly five fields are accepted, in the order SignRecord writes them.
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
    // A size that does not parse or is negative, or a digest that is not SHA-256 hex, is refused
    // before the signature is checked.
    if (!sizeOk || record.size < 0 || !IsSha256Hex(record.sha256Hex)) {
        throw SignatureError(QStringLiteral("Hibás az aláírás formátuma"));
    }
    // The record is returned only once one of the public keys is shown to have signed it.
    VerifySignedText(signedText, publicKeys);
    return record;
}

void CheckRecordNames(const SignatureRecord& record, const QString& role, const QString& version,
                      const QString& fileName) {
    // Names are compared exactly, letter case included, and the first mismatch decides the
    // message.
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
    // A size mismatch is reported on its own, before the digest is compared.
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
    // The signature is opened and checked against the keys before the file is read.
    CheckRecordMatchesFile(OpenSignedRecord(signatureText, publicKeys), role, version, fileName,
                           path);
}

} // namespace km
