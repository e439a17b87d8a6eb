/*
 * Writes a DescriptorRecord as a fixed sequence of fields signed by SignFields, and reads one back
 * with SplitSignedText and RecordOfFields. The reader checks each field at its position and
 * accepts only the exact forms the writer produces, so a parsed record rewrites to the same bytes.
 * OpenDescriptorRecord parses first and checks the signature afterwards. CheckDescriptorBytes,
 * PublishedFileOf, CheckSameContent and CheckPublishedFile then compare bytes or a file on disk
 * against the accepted record's size and SHA-256 and throw km::SignatureError on any difference.
 */
#include "shared/descriptor_record.h"

#include "shared/file_digest.h"
#include "shared/signed_text.h"

#include <QTimeZone>

namespace km {
namespace {

const QByteArray kReleaseField = "release";
const QByteArray kExpiresField = "expires";
const QByteArray kKeyField = "key";
// Always UTC with a literal 'Z', so a time has exactly one written form.
const QString kExpiryFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");

// The published files in the order a record lists them.
const QList<QString> kFileRoles = {kRoleProduct, kRoleAgent, kRoleWatcher};

SignatureError FormatError() {
    return SignatureError(QStringLiteral("Hibás a Verzio.txt aláírásának formátuma"));
}

// A whole number written the one way SignDescriptorRecord writes it.
qint64 CanonicalNumber(const QByteArray& text, qint64 minimum) {
    // The round trip rejects every other spelling of a number: "007" reads as 7, but number(7) is
    // "7", so it throws. The same happens for "+7" and " 7".
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < minimum || QByteArray::number(value) != text) {
        throw FormatError();
    }
    return value;
}

QByteArray ExpiryText(const QDateTime& expires) {
    // An invalid time is written as an empty field, which ParseExpiry reads back as "never
    // expires".
    return expires.isValid() ? expires.toUTC().toString(kExpiryFormat).toLatin1() : QByteArray();
}

QDateTime ParseExpiry(const QByteArray& text) {
    if (text.isEmpty()) {
        return {};
    }
    // fromString does not give the result a UTC zone, so the date and time are rebuilt as UTC.
    // Writing that back must give the same text, so any form other than the one ExpiryText writes
    // is refused.
    const QDateTime read = QDateTime::fromString(QString::fromLatin1(text), kExpiryFormat);
    const QDateTime expires(read.date(), read.time(), QTimeZone::utc());
    if (!read.isValid() || ExpiryText(expires) != text) {
        throw FormatError();
    }
    return expires;
}

bool IsPlainName(const QString& name) {
    // The name sits in a space-separated value on its own line, so a space, LF or CR would split
    // it.
    return !name.isEmpty() && !name.contains(u' ') && !name.contains(u'\n') &&
           !name.contains(u'\r');
}

PublishedFile ParsePublishedFile(const QString& role, const QByteArray& value) {
    // Splitting on single spaces means a doubled space creates an empty part: "a.zip  10 <hash>"
    // has four parts and throws.
    const QList<QByteArray> parts = value.split(' ');
    if (parts.size() != 3 || !IsSha256Hex(parts[2])) {
        throw FormatError();
    }
    return {role, QString::fromUtf8(parts[0]), CanonicalNumber(parts[1], 0), parts[2]};
}

DescriptorRecord RecordOfFields(const QList<QByteArray>& fields) {
    // The six fixed fields are role, release, expires, file, size and sha256, in that order.
    constexpr qsizetype kFixedFields = 6;
    if (fields.size() < kFixedFields) {
        throw FormatError();
    }
    const QString role = QString::fromUtf8(FieldValue(fields[0], kRoleField));
    // The role is checked first, so a record signed for another part is refused with a role
    // message and not as a format error.
    if (role != kRoleDescriptor) {
        throw SignatureError(QStringLiteral("Az aláírás más programrészé (%1, várt: %2)")
                                 .arg(role, kRoleDescriptor));
    }
    DescriptorRecord record;
    record.release = CanonicalNumber(FieldValue(fields[1], kReleaseField), 1);
    record.expires = ParseExpiry(FieldValue(fields[2], kExpiresField));
    record.fileName = QString::fromUtf8(FieldValue(fields[3], kFileField));
    record.size = CanonicalNumber(FieldValue(fields[4], kSizeField), 0);
    record.sha256Hex = FieldValue(fields[5], kShaField);
    if (!IsSha256Hex(record.sha256Hex)) {
        throw FormatError();
    }
    qsizetype at = kFixedFields;
    // Each role is taken at most once and only in kFileRoles order. A file line this pass does not
    // take is left to the key loop.
    for (const QString& fileRole : kFileRoles) {
        const QByteArray prefix = fileRole.toUtf8() + '=';
        if (at < fields.size() && fields[at].startsWith(prefix)) {
            record.files.append(ParsePublishedFile(fileRole, fields[at].mid(prefix.size())));
            ++at;
        }
    }
    // Every field left over must be a key line. An Error raised while reading a key is reported as
    // a malformed record.
    for (; at < fields.size(); ++at) {
        const QByteArray key = FieldValue(fields[at], kKeyField);
        try {
            record.makerKeys.append(ParsePublicKey(key));
        } catch (const Error&) {
            throw FormatError();
        }
    }
    return record;
}

} // namespace

// Returns the first match as a pointer into files, which is valid only while the record and its
// list stay unchanged.
const PublishedFile* DescriptorRecord::FileOfRole(const QString& role) const {
    for (const PublishedFile& file : files) {
        if (file.role == role) {
            return &file;
        }
    }
    return nullptr;
}

QByteArray SignDescriptorRecord(const DescriptorRecord& record, const QByteArray& secretKey) {
    // These are the same limits RecordOfFields enforces, so only text it would accept is ever
    // signed.
    if (record.release < 1 || !IsPlainName(record.fileName) || record.size < 0 ||
        !IsSha256Hex(record.sha256Hex)) {
        throw Error(QStringLiteral("A Verzio.txt aláírásának adatai hibásak"));
    }
    QList<QByteArray> fields{kRoleField + '=' + kRoleDescriptor.toUtf8(),
                             kReleaseField + '=' + QByteArray::number(record.release),
                             kExpiresField + '=' + ExpiryText(record.expires),
                             kFileField + '=' + record.fileName.toUtf8(),
                             kSizeField + '=' + QByteArray::number(record.size),
                             kShaField + '=' + record.sha256Hex};
    // Role positions must strictly increase, so each role appears once and in order. Product (0)
    // then watcher (2) passes. Watcher then agent throws because 1 < 3. An unknown role gives -1
    // and always throws.
    qsizetype nextRole = 0;
    for (const PublishedFile& file : record.files) {
        const qsizetype at = kFileRoles.indexOf(file.role);
        if (at < nextRole || !IsPlainName(file.fileName) || file.size < 0 ||
            !IsSha256Hex(file.sha256Hex)) {
            throw Error(QStringLiteral("Hibás a Verzio.txt által megnevezett fájl: %1 %2")
                            .arg(file.role, file.fileName));
        }
        nextRole = at + 1;
        fields.append(file.role.toUtf8() + '=' + file.fileName.toUtf8() + ' ' +
                      QByteArray::number(file.size) + ' ' + file.sha256Hex);
    }
    for (const QByteArray& key : record.makerKeys) {
        // The key is written as base64 and read back the way a reader will read it, so an unusable
        // key is never signed.
        const QByteArray text = key.toBase64();
        ParsePublicKey(text); // throws when it is no public key
        fields.append(kKeyField + '=' + text);
    }
    return SignFields(fields, secretKey);
}

DescriptorRecord ParseDescriptorRecord(const QByteArray& text) {
    return RecordOfFields(SplitSignedText(text).fields);
}

DescriptorRecord OpenDescriptorRecord(const QByteArray& text, const QList<QByteArray>& publicKeys) {
    // Format and role errors come before signature errors. The record is returned only if
    // VerifySignedText does not throw.
    const SignedText signedText = SplitSignedText(text);
    DescriptorRecord record = RecordOfFields(signedText.fields);
    VerifySignedText(signedText, publicKeys);
    return record;
}

void CheckDescriptorBytes(const DescriptorRecord& record, const QByteArray& bytes) {
    // The cheap size check comes before hashing.
    if (bytes.size() != record.size) {
        throw SignatureError(QStringLiteral("A Verzio.txt mérete eltér az aláírtól (%1 bájt, "
                                            "várt: %2)")
                                 .arg(bytes.size())
                                 .arg(record.size));
    }
    if (Sha256Hex(bytes) != record.sha256Hex) {
        throw SignatureError(QStringLiteral(
            "A Verzio.txt ellenőrzőösszege eltér az aláírtól: a Verzio.txt sérült vagy módosult"));
    }
}

const PublishedFile& PublishedFileOf(const DescriptorRecord& record, const QString& role,
                                     const QString& fileName) {
    const PublishedFile* named = record.FileOfRole(role);
    // The file name must match exactly, letter case included.
    if (named == nullptr || named->fileName != fileName) {
        throw SignatureError(
            QStringLiteral("Az elfogadott Verzio.txt nem ezt a fájlt nevezi meg (%1)")
                .arg(fileName));
    }
    return *named;
}

void CheckSameContent(const PublishedFile& published, qint64 size, const QByteArray& sha256Hex) {
    if (size != published.size || sha256Hex != published.sha256Hex) {
        throw SignatureError(QStringLiteral("A fájl nem az, amelyet az elfogadott Verzio.txt "
                                            "megnevez: más kiadásból való vagy módosult"));
    }
}

void CheckPublishedFile(const DescriptorRecord& record, const QString& role,
                        const QString& fileName, const QString& path) {
    const PublishedFile& named = PublishedFileOf(record, role, fileName);
    // A read failure here throws km::Error, not km::SignatureError.
    const FileDigest digest = DigestFile(path);
    CheckSameContent(named, digest.size, digest.sha256Hex);
}

} // namespace km
