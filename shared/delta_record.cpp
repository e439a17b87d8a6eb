/*
 * Turns the delta index and delta records into signed field lines and back. Signing checks the
 * values that go into each line, throwing Error that names the bad one, then hands the lines to
 * SignFields. Opening splits and verifies the signature first. It then reads the role line and the
 * fixed fields in their set order, then the repeated fields, and throws on any line that does not
 * parse. Each private parser takes one value form and refuses text that would not be written back
 * the same way.
 */
#include "shared/delta_record.h"

#include "shared/contract_helpers.h"
#include "shared/file_digest.h"
#include "shared/signed_text.h"

namespace km {
namespace {

const QByteArray kVersionField = "version";
const QByteArray kProductField = "product";
const QByteArray kFromField = "from";
const QByteArray kDeltaField = "delta";
const QByteArray kBeforeField = "before";
const QByteArray kAfterField = "after";
const QByteArray kFolderField = "folder";
const QByteArray kReadsField = "reads";
const QByteArray kRemovedField = "removed";
const QByteArray kReadOnly = "ro";
const QByteArray kWritable = "rw";

SignatureError FormatError() {
    return SignatureError(QStringLiteral("Hibás a különbségfájlok aláírásának formátuma"));
}

Error WriteError(const QString& what) {
    return Error(QStringLiteral("A különbségfájlok aláírásának adatai hibásak: %1").arg(what));
}

// Canonical means the number written back gives the same text, so 007, +7 or an empty text are
// refused.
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
    // Each of the first count words ends at a blank, and too few blanks throw. The rest after the
    // last consumed blank is kept whole: count 2 on "12 abc my file" gives 12, abc and "my file".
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
    // The UTF-8 round-trip refuses invalid UTF-8 that decoding would replace.
    if (!IsSafeRelativePath(path) || path.toUtf8() != text) {
        throw FormatError();
    }
    return path;
}

QByteArray ModeText(const ManifestFile& file) {
    // Mode 0 means only the read-only flag is carried, written as ro or rw. Any other mode is four
    // octal digits: mode 420 decimal is written 0644.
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
    // The value must lie in 1 to 0777 and be exactly the four digits that ModeText writes back, so
    // 755, 00755 and 0000 are all refused.
    if (!ok || file.mode == 0 || file.mode > 0777 || text.size() != 4 || ModeText(file) != text) {
        throw FormatError();
    }
}

ManifestFile ParseFile(const QByteArray& value) {
    // Three words (mode, size, digest) and then the path as the rest, so the path may hold blanks.
    const QList<QByteArray> words = Words(value, 3);
    ManifestFile file;
    ParseMode(words[0], file);
    file.size = CanonicalSize(words[1]);
    file.sha256Hex = Sha(words[2]);
    file.path = SafePath(words[3]);
    return file;
}

ExpectedFile ParseExpected(const QByteArray& value) {
    const QList<QByteArray> words = Words(value, 2);
    // The line holds size, digest and path in that order, while ExpectedFile is built with the
    // path first.
    return {SafePath(words[2]), CanonicalSize(words[0]), Sha(words[1])};
}

// "<single name> <bytes> <sha256>"; the name one word.
PublishedFile ParsePublished(const QByteArray& value, const QString& role) {
    // Splitting on every blank demands exactly three words, so a published name can never hold a
    // blank.
    const QList<QByteArray> words = value.split(' ');
    if (words.size() != 3) {
        throw FormatError();
    }
    const QString name = QString::fromUtf8(words[0]);
    if (!IsSingleName(name)) {
        throw FormatError();
    }
    return {role, name, CanonicalSize(words[1]), Sha(words[2])};
}

QString ParseVersion(const QByteArray& value) {
    const QString version = QString::fromUtf8(value);
    if (!IsSingleName(version) || version.contains(u' ')) {
        throw FormatError();
    }
    return version;
}

// The value when the line carries this field, else a null array.
QByteArray ValueOf(const QByteArray& line, const QByteArray& name) {
    // A null array, not an empty one, marks a missing field, since a present field may carry an
    // empty value.
    return line.startsWith(name + '=') ? line.mid(name.size() + 1) : QByteArray();
}

// The field lines of a text signed for the role, its fixed fields first: their values.
QList<QByteArray> FixedValues(const QList<QByteArray>& fields, const QString& role,
                              const QList<QByteArray>& names) {
    // The role line must come first, with at least one line for each fixed name after it; the
    // value for names[i] is taken from line i + 1.
    if (fields.size() < names.size() + 1 || FieldValue(fields[0], kRoleField) != role.toUtf8()) {
        throw FormatError();
    }
    QList<QByteArray> values;
    for (qsizetype i = 0; i < names.size(); ++i) {
        values.append(FieldValue(fields[i + 1], names[i]));
    }
    return values;
}

void RequireSafe(const QString& path) {
    if (!IsSafeRelativePath(path)) {
        throw WriteError(path);
    }
}

QByteArray Version(const QString& version) {
    if (!IsSingleName(version) || version.contains(u' ')) {
        throw WriteError(version);
    }
    return version.toUtf8();
}

QByteArray Published(const PublishedFile& file) {
    // These are the same limits that reading applies, so a published file that is signed can be
    // opened again.
    if (!IsSingleName(file.fileName) || file.fileName.contains(u' ') ||
        !IsSha256Hex(file.sha256Hex) || file.size < 0) {
        throw WriteError(file.fileName);
    }
    return file.fileName.toUtf8() + ' ' + QByteArray::number(file.size) + ' ' + file.sha256Hex;
}

QByteArray Digest(const QByteArray& sha) {
    if (!IsSha256Hex(sha)) {
        throw WriteError(QString::fromUtf8(sha));
    }
    return sha;
}

} // namespace

const IndexedDelta* DeltaIndex::DeltaFrom(const QString& fromVersion) const {
    // The first delta with a matching version wins; nullptr when none matches.
    for (const IndexedDelta& delta : deltas) {
        if (delta.fromVersion == fromVersion) {
            return &delta;
        }
    }
    return nullptr;
}

bool IsSafeRelativePath(const QString& path) {
    // Refuses an empty path, any backslash, control characters including NUL and DEL, and any
    // empty, . or .. part. This also refuses a leading, trailing or doubled slash: a/./b and /etc
    // fail, while "a b/c" passes.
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

QByteArray SignDeltaIndex(const DeltaIndex& index, const QByteArray& secretKey) {
    // The role comes first, then version and product in the order that OpenDeltaIndex hands to
    // FixedValues.
    QList<QByteArray> fields{kRoleField + '=' + kRoleDeltaIndex.toUtf8(),
                             kVersionField + '=' + Version(index.version),
                             kProductField + '=' + Published(index.product)};
    for (const IndexedDelta& delta : index.deltas) {
        // Each delta gets its own from line: the earlier version, then its record's name, size and
        // digest.
        fields.append(kFromField + '=' + Version(delta.fromVersion) + ' ' +
                      Published(delta.record));
    }
    return SignFields(fields, secretKey);
}

QByteArray SignDeltaRecord(const DeltaRecord& record, const QByteArray& secretKey) {
    // The five fixed fields follow the role in the order OpenDeltaRecord reads them; folder, file,
    // reads and removed lines follow as repeated fields.
    QList<QByteArray> fields{kRoleField + '=' + kRoleDeltaRecord.toUtf8(),
                             kVersionField + '=' + Version(record.version),
                             kFromField + '=' + Version(record.fromVersion),
                             kDeltaField + '=' + Published(record.delta),
                             kBeforeField + '=' + Digest(record.treeBefore),
                             kAfterField + '=' + Digest(record.treeAfter)};
    for (const QString& folder : record.folders) {
        RequireSafe(folder);
        fields.append(kFolderField + '=' + folder.toUtf8());
    }
    for (const ManifestFile& file : record.files) {
        RequireSafe(file.path);
        // A mode above 0777 or a malformed digest is refused before anything is signed; mode 0
        // passes and is written as ro or rw.
        if (file.mode > 0777 || !IsSha256Hex(file.sha256Hex)) {
            throw WriteError(file.path);
        }
        fields.append(kFileField + '=' + ModeText(file) + ' ' + QByteArray::number(file.size) +
                      ' ' + file.sha256Hex + ' ' + file.path.toUtf8());
    }
    for (const ExpectedFile& file : record.reads) {
        RequireSafe(file.path);
        fields.append(kReadsField + '=' + QByteArray::number(file.size) + ' ' +
                      Digest(file.sha256Hex) + ' ' + file.path.toUtf8());
    }
    for (const QString& path : record.removed) {
        RequireSafe(path);
        fields.append(kRemovedField + '=' + path.toUtf8());
    }
    return SignFields(fields, secretKey);
}

DeltaIndex OpenDeltaIndex(const QByteArray& text, const QList<QByteArray>& publicKeys) {
    const SignedText signedText = SplitSignedText(text);
    VerifySignedText(signedText, publicKeys);
    const QList<QByteArray>& fields = signedText.fields;
    const QList<QByteArray> fixed =
        FixedValues(fields, kRoleDeltaIndex, {kVersionField, kProductField});
    DeltaIndex index;
    index.version = ParseVersion(fixed[0]);
    index.product = ParsePublished(fixed[1], kRoleProduct);
    // Repeated fields start after the role line and the fixed ones. Each must be a from line, with
    // the earlier version before its first blank.
    for (qsizetype at = fixed.size() + 1; at < fields.size(); ++at) {
        const QByteArray value = FieldValue(fields[at], kFromField);
        const qsizetype blank = value.indexOf(' ');
        if (blank < 0) {
            throw FormatError();
        }
        index.deltas.append({ParseVersion(value.left(blank)),
                             ParsePublished(value.mid(blank + 1), kRoleDeltaRecord)});
    }
    return index;
}

DeltaRecord OpenDeltaRecord(const QByteArray& text, const QList<QByteArray>& publicKeys) {
    const SignedText signedText = SplitSignedText(text);
    VerifySignedText(signedText, publicKeys);
    const QList<QByteArray>& fields = signedText.fields;
    const QList<QByteArray> fixed =
        FixedValues(fields, kRoleDeltaRecord,
                    {kVersionField, kFromField, kDeltaField, kBeforeField, kAfterField});
    DeltaRecord record;
    record.version = ParseVersion(fixed[0]);
    record.fromVersion = ParseVersion(fixed[1]);
    record.delta = ParsePublished(fixed[2], kRoleDelta);
    record.treeBefore = Sha(fixed[3]);
    record.treeAfter = Sha(fixed[4]);
    for (qsizetype at = fixed.size() + 1; at < fields.size(); ++at) {
        const QByteArray& line = fields[at];
        // Each line is tried against the four repeated field names in turn, so they may come in
        // any mix and order; a line matching none throws.
        if (const QByteArray value = ValueOf(line, kFolderField); !value.isNull()) {
            record.folders.append(SafePath(value));
        } else if (const QByteArray value = ValueOf(line, kFileField); !value.isNull()) {
            record.files.append(ParseFile(value));
        } else if (const QByteArray value = ValueOf(line, kReadsField); !value.isNull()) {
            record.reads.append(ParseExpected(value));
        } else if (const QByteArray value = ValueOf(line, kRemovedField); !value.isNull()) {
            record.removed.append(SafePath(value));
        } else {
            throw FormatError();
        }
    }
    return record;
}

} // namespace km
