#include "shared/delta_record.h"

#include "shared/contract_helpers.h"
#include "shared/signed_text.h"

namespace km {
namespace {

const QByteArray kVersionField = "version";
const QByteArray kProductField = "product";
const QByteArray kFolderField = "folder";
const QByteArray kDeltaField = "delta";
const QByteArray kExpectsField = "expects";
const QByteArray kReadOnly = "ro";
const QByteArray kWritable = "rw";

SignatureError FormatError() {
    return SignatureError(QStringLiteral("Hibás a különbségfájlok aláírásának formátuma"));
}

Error WriteError(const QString& what) {
    return Error(QStringLiteral("A különbségfájlok aláírásának adatai hibásak: %1").arg(what));
}

qint64 CanonicalSize(const QByteArray& text) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0 || QByteArray::number(value) != text) {
        throw FormatError();
    }
    return value;
}

QByteArray Sha(const QByteArray& text) {
    if (!IsSha256Hex(text)) {
        throw FormatError();
    }
    return text;
}

// The first count blank-separated words of a value, then the rest (a path may hold blanks).
QList<QByteArray> Words(const QByteArray& value, int count) {
    QList<QByteArray> words;
    qsizetype at = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype blank = value.indexOf(' ', at);
        if (blank < 0) {
            throw FormatError();
        }
        words.append(value.mid(at, blank - at));
        at = blank + 1;
    }
    words.append(value.mid(at));
    return words;
}

QString SafePath(const QByteArray& text) {
    const QString path = QString::fromUtf8(text);
    if (!IsSafeRelativePath(path) || path.toUtf8() != text) {
        throw FormatError();
    }
    return path;
}

QByteArray ModeText(const ManifestFile& file) {
    if (file.mode == 0) {
        return file.readOnly ? kReadOnly : kWritable;
    }
    return QByteArray::number(file.mode, 8).rightJustified(4, '0');
}

void ParseMode(const QByteArray& text, ManifestFile& file) {
    if (text == kReadOnly || text == kWritable) {
        file.readOnly = text == kReadOnly;
        return;
    }
    bool ok = false;
    file.mode = text.toUInt(&ok, 8);
    if (!ok || file.mode == 0 || file.mode > 0777 || text.size() != 4 || ModeText(file) != text) {
        throw FormatError();
    }
}

ManifestFile ParseFile(const QByteArray& value) {
    const QList<QByteArray> words = Words(value, 3);
    ManifestFile file;
    ParseMode(words[0], file);
    file.size = CanonicalSize(words[1]);
    file.sha256Hex = Sha(words[2]);
    file.path = SafePath(words[3]);
    return file;
}

OfferedDelta ParseDelta(const QByteArray& value) {
    const QList<QByteArray> words = value.split(' ');
    if (words.size() != 4) {
        throw FormatError();
    }
    OfferedDelta delta;
    delta.fromVersion = QString::fromUtf8(words[0]);
    delta.fileName = QString::fromUtf8(words[1]);
    if (!IsSingleName(delta.fromVersion) || !IsSingleName(delta.fileName)) {
        throw FormatError();
    }
    delta.size = CanonicalSize(words[2]);
    delta.sha256Hex = Sha(words[3]);
    return delta;
}

ExpectedFile ParseExpected(const QByteArray& value) {
    const QList<QByteArray> words = Words(value, 2);
    return {SafePath(words[2]), CanonicalSize(words[0]), Sha(words[1])};
}

// The value when the line carries this field, else a null array.
QByteArray ValueOf(const QByteArray& line, const QByteArray& name) {
    return line.startsWith(name + '=') ? line.mid(name.size() + 1) : QByteArray();
}

DeltaRecord RecordOfFields(const QList<QByteArray>& fields) {
    constexpr qsizetype kFixedFields = 3;
    if (fields.size() < kFixedFields) {
        throw FormatError();
    }
    if (FieldValue(fields[0], kRoleField) != kRoleDeltas.toUtf8()) {
        throw FormatError();
    }
    DeltaRecord record;
    record.version = QString::fromUtf8(FieldValue(fields[1], kVersionField));
    const QList<QByteArray> product = FieldValue(fields[2], kProductField).split(' ');
    if (!IsSingleName(record.version) || product.size() != 3) {
        throw FormatError();
    }
    record.product = {kRoleProduct, QString::fromUtf8(product[0]), CanonicalSize(product[1]),
                      Sha(product[2])};
    for (qsizetype at = kFixedFields; at < fields.size(); ++at) {
        const QByteArray& line = fields[at];
        if (const QByteArray value = ValueOf(line, kFolderField); !value.isNull()) {
            if (!record.files.isEmpty() || !record.deltas.isEmpty()) {
                throw FormatError();
            }
            record.folders.append(SafePath(value));
        } else if (const QByteArray value = ValueOf(line, kFileField); !value.isNull()) {
            if (!record.deltas.isEmpty()) {
                throw FormatError();
            }
            record.files.append(ParseFile(value));
        } else if (const QByteArray value = ValueOf(line, kDeltaField); !value.isNull()) {
            record.deltas.append(ParseDelta(value));
        } else if (const QByteArray value = ValueOf(line, kExpectsField);
                   !value.isNull() && !record.deltas.isEmpty()) {
            record.deltas.last().expects.append(ParseExpected(value));
        } else {
            throw FormatError();
        }
    }
    return record;
}

void RequireSafe(const QString& path) {
    if (!IsSafeRelativePath(path)) {
        throw WriteError(path);
    }
}

} // namespace

const OfferedDelta* DeltaRecord::DeltaFrom(const QString& fromVersion) const {
    for (const OfferedDelta& delta : deltas) {
        if (delta.fromVersion == fromVersion) {
            return &delta;
        }
    }
    return nullptr;
}

bool IsSafeRelativePath(const QString& path) {
    if (path.isEmpty() || path.contains(u'\\')) {
        return false;
    }
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    for (const QString& part : path.split(u'/')) {
        if (part.isEmpty() || part == u"." || part == u"..") {
            return false;
        }
    }
    return true;
}

QByteArray SignDeltaRecord(const DeltaRecord& record, const QByteArray& secretKey) {
    if (!IsSingleName(record.version) || !IsSingleName(record.product.fileName) ||
        record.product.fileName.contains(u' ') || !IsSha256Hex(record.product.sha256Hex)) {
        throw WriteError(record.product.fileName);
    }
    QList<QByteArray> fields{
        kRoleField + '=' + kRoleDeltas.toUtf8(), kVersionField + '=' + record.version.toUtf8(),
        kProductField + '=' + record.product.fileName.toUtf8() + ' ' +
            QByteArray::number(record.product.size) + ' ' + record.product.sha256Hex};
    for (const QString& folder : record.folders) {
        RequireSafe(folder);
        fields.append(kFolderField + '=' + folder.toUtf8());
    }
    for (const ManifestFile& file : record.files) {
        RequireSafe(file.path);
        if (file.mode > 0777 || !IsSha256Hex(file.sha256Hex)) {
            throw WriteError(file.path);
        }
        fields.append(kFileField + '=' + ModeText(file) + ' ' + QByteArray::number(file.size) +
                      ' ' + file.sha256Hex + ' ' + file.path.toUtf8());
    }
    for (const OfferedDelta& delta : record.deltas) {
        if (!IsSingleName(delta.fromVersion) || !IsSingleName(delta.fileName) ||
            delta.fromVersion.contains(u' ') || delta.fileName.contains(u' ') ||
            !IsSha256Hex(delta.sha256Hex)) {
            throw WriteError(delta.fileName);
        }
        fields.append(kDeltaField + '=' + delta.fromVersion.toUtf8() + ' ' +
                      delta.fileName.toUtf8() + ' ' + QByteArray::number(delta.size) + ' ' +
                      delta.sha256Hex);
        for (const ExpectedFile& file : delta.expects) {
            RequireSafe(file.path);
            fields.append(kExpectsField + '=' + QByteArray::number(file.size) + ' ' +
                          file.sha256Hex + ' ' + file.path.toUtf8());
        }
    }
    return SignFields(fields, secretKey);
}

DeltaRecord OpenDeltaRecord(const QByteArray& text, const QList<QByteArray>& publicKeys) {
    const SignedText signedText = SplitSignedText(text);
    VerifySignedText(signedText, publicKeys);
    return RecordOfFields(signedText.fields);
}

} // namespace km
