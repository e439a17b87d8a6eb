/*
 * Keeps HTTP validators for each kept copy in one small line file, keyed by the copy's file name
 * and tied to the copy's SHA-256. For reads the file, finds the copy's line and returns its
 * validators only when the recorded digest equals the copy's digest now. Keep drops the copy's old
 * line, appends a fresh one and rewrites the whole file atomically. Lines parses the file for
 * both.
 */
#include "agent/kept_validators.h"

#include "files/whole_io.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace km {
namespace {

// A few lines of about 150 bytes; anything longer is not this file.
constexpr size_t kFileLimit = 16 * 1024;
const QByteArray kNoTag = "-";

// "<file name>=<sha256 of the copy> <ETag or -> <Last-Modified>", one line a copy.
QList<QByteArray> Lines(const QString& path) {
    std::string bytes;
    // Any nonzero result yields no lines, so For finds nothing and Keep starts from an empty list.
    if (ReadFileBounded(QFile::encodeName(path).toStdString(), bytes, kFileLimit) != 0) {
        return {};
    }
    QList<QByteArray> lines = QByteArray::fromStdString(bytes).split('\n');
    for (QByteArray& line : lines) {
        line = line.trimmed();
    }
    // Blank lines are dropped, including the empty piece after the final '\n'.
    lines.removeAll(QByteArray());
    return lines;
}

QByteArray KeyOf(const QString& copyPath) {
    // The '=' ends the key, so "a=" never matches a line of "ab"; only the file name counts, not
    // its folder.
    return QFileInfo(copyPath).fileName().toUtf8() + '=';
}

QByteArray CopyDigest(const QString& copyPath) {
    // A copy that cannot be digested gives an empty digest, which For never takes as a match.
    try {
        return DigestFile(copyPath).sha256Hex;
    } catch (const Error&) {
        return {};
    }
}

} // namespace

HttpValidators KeptValidators::For(const QString& copyPath) const {
    const QByteArray key = KeyOf(copyPath);
    for (const QByteArray& line : Lines(path_)) {
        if (!line.startsWith(key)) {
            continue;
        }
        // Example: "d.txt=ab12 - Mon x" splits into "ab12", "-", "Mon", "x"; the ETag becomes
        // empty and the Last-Modified is rejoined as "Mon x", since it may hold spaces.
        const QList<QByteArray> fields = line.mid(key.size()).split(' ');
        const QByteArray digest = CopyDigest(copyPath);
        // The first line with the key decides: a mismatch returns empty rather than looking
        // further.
        if (fields.size() < 2 || digest.isEmpty() || fields[0] != digest) {
            return {};
        }
        const QByteArray etag = fields[1] == kNoTag ? QByteArray() : fields[1];
        return HttpValidators::Checked(etag, fields.mid(2).join(' '));
    }
    return {};
}

void KeptValidators::Keep(const QString& copyPath, const HttpValidators& validators) const {
    const QByteArray key = KeyOf(copyPath);
    QList<QByteArray> lines = Lines(path_);
    // Removing every line with the key keeps at most one entry per name.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&key](const QByteArray& line) { return line.startsWith(key); }),
                lines.end());
    // Passed through Checked as For's result is; when that leaves them empty, the entry stays
    // removed.
    const HttpValidators checked =
        HttpValidators::Checked(validators.etag, validators.lastModified);
    if (!checked.IsEmpty()) {
        // An empty ETag is written as "-" so that the digest and ETag always take two fields; a
        // copy that cannot be digested throws here.
        lines.append(key + DigestFile(copyPath).sha256Hex + ' ' +
                     (checked.etag.isEmpty() ? kNoTag : checked.etag) + ' ' + checked.lastModified);
    }
    // With the exe folder's sharing, so that every member's check reads and renews it.
    WriteFileAtomically(path_, lines.join('\n') + '\n', FolderSync::Required);
}

} // namespace km
