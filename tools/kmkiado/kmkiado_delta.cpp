/*
 * Builds the delta files that turn one installed version of the product into the next.
 * PreviousTree lists an earlier version from a folder on disk or by unpacking an archive, and
 * UnpackedTree does the same for the release archive; each gives a ProductTree of paths, sizes,
 * SHA-256 digests and modes. WriteDelta compares the next tree with the previous one and writes
 * each changed file whole or as a patch. It signs the delta, then writes a signed record of the
 * reads, removals, new folders and tree digests. WriteDeltaIndex then writes the release's index
 * of these records, or removes it.
 */
#include "tools/kmkiado/kmkiado_delta.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "shared/contract_helpers.h"
#include "shared/delta_file.h"
#include "shared/delta_patch.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"
#include "shared/tree_digest.h"
#include "tools/kmkiado/kmkiado_commands.h"
#include "zip/archive.h"
#include "zip/names.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>

namespace km::kmkiado {
namespace {

// The delta and its record share one base name and differ only in these suffixes.
const QString kDeltaSuffix = QStringLiteral(".delta");
const QString kRecordSuffix = QStringLiteral(".deltarecord.sig");

// Decodes an archive name with the local file-name encoding and refuses any name that
// IsSafeRelativePath rejects; where names the archive in the error.
QString SafeName(const std::string& name, const QString& where) {
    const QString path = QFile::decodeName(QByteArray::fromStdString(name));
    if (!IsSafeRelativePath(path)) {
        throw Error(
            QStringLiteral("%1: the name \"%2\" cannot travel in a delta").arg(where, path));
    }
    return path;
}

// Without the mark the watcher puts on an installed descriptor, as the agent compares it.
QString TreeVersion(const QString& folder, const QString& where) {
    QString version = InstalledVersion(folder);
    // The marker is cut before the version is matched, so a marked version from an installed
    // folder compares equal to the same version read from an archive.
    if (version.startsWith(kInstalledMarker)) {
        version = version.mid(kInstalledMarker.size());
    }
    // Accepts three dot-separated numbers with an optional leading v, such as 1.2.3 or v10.0.1;
    // 1.2 and 1.2.3-rc fail.
    static const QRegularExpression form(QStringLiteral("^v?[0-9]+\\.[0-9]+\\.[0-9]+$"));
    if (!form.match(version).hasMatch()) {
        throw Error(QStringLiteral("%1 holds no Verzio.txt naming its version (Kormalva Verzio)")
                        .arg(where));
    }
    return version;
}

// What a folder holds, modes as they are.
ProductTree ListedFolder(const QString& folder, ProgressLine& progress) {
    ProductTree tree;
    // The trailing slash lets each path be cut out as the part after tree.folder, e.g. /r/old/ and
    // /r/old/bin/a give bin/a.
    tree.folder = QDir(folder).absolutePath() + u'/';
    progress.Begin(QStringLiteral("reading %1").arg(folder), 0, 0);
    QDirIterator walk(tree.folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo info = walk.nextFileInfo();
        const QString path = info.absoluteFilePath().mid(tree.folder.size());
        // Symbolic links are skipped, so they appear in neither list.
        if (info.isSymLink()) {
            continue;
        }
        if (info.isDir()) {
            tree.folders.append(path);
        } else if (info.isFile()) {
            // The file is opened with its last link refused to take its stat mode; the permission
            // bits are kept as they are, e.g. 0755, and readOnly stays false because mode is set.
            struct stat status {};
            const FileDescriptor file(
                OpenRegular(QFile::encodeName(info.absoluteFilePath()).toStdString(), O_RDONLY,
                            LastLink::Refused, status));
            const FileDigest digest = DigestFile(info.absoluteFilePath());
            tree.files.append({path, digest.size, digest.sha256Hex, status.st_mode & 0777u, false});
            progress.Add(1, digest.size);
        }
    }
    progress.End();
    return tree;
}

// Pointers into files: the map is valid only while that list lives unchanged. A repeated path
// keeps the last entry.
QHash<QString, const ManifestFile*> ByPath(const QList<ManifestFile>& files) {
    QHash<QString, const ManifestFile*> byPath;
    for (const ManifestFile& file : files) {
        byPath.insert(file.path, &file);
    }
    return byPath;
}

QList<TreeFile> AsTree(const QList<ManifestFile>& files) {
    QList<TreeFile> tree;
    tree.reserve(files.size());
    for (const ManifestFile& file : files) {
        tree.append({file.path, file.size, file.sha256Hex});
    }
    return tree;
}

// With a mode, the owner write bit decides, e.g. 0444 is read-only and 0644 is not; with mode 0,
// the archive's read-only attribute decides.
bool WasReadOnly(const ManifestFile& file) {
    return file.mode != 0 ? (file.mode & 0200u) == 0 : file.readOnly;
}

// Whether a file that keeps its bytes ends with another mode after the agent's unpack: an
// entry's mode is set as it is; without one the installed file keeps its own, only its write
// bits following the read-only attribute.
bool ModeChanges(const ManifestFile& before, const ManifestFile& after) {
    if (after.mode != 0) {
        return before.mode != after.mode;
    }
    // E.g. before 0644 and after mode 0 with readOnly set: 0644 was writable, so the mode changes.
    return WasReadOnly(before) != after.readOnly;
}

// The folders of next that previous lacks, named or holding a file; the agent makes them.
QStringList NewFolders(const ProductTree& previous, const ProductTree& next) {
    // Every parent of each earlier file counts as existing, e.g. a/b/c.txt adds a and a/b, so a
    // folder present only through its files is not made again.
    QSet<QString> old(previous.folders.begin(), previous.folders.end());
    for (const ManifestFile& file : previous.files) {
        for (qsizetype slash = file.path.indexOf(u'/'); slash >= 0;
             slash = file.path.indexOf(u'/', slash + 1)) {
            old.insert(file.path.left(slash));
        }
    }
    QStringList folders;
    for (const QString& folder : next.folders) {
        if (!old.contains(folder)) {
            folders.append(folder);
        }
    }
    return folders;
}

} // namespace

ProductTree UnpackedTree(const QString& archivePath, const QString& folder,
                         ProgressLine& progress) {
    // mkdir fails when folder already exists, so an old scratch folder is never mixed into the
    // listing.
    if (!QDir().mkdir(folder)) {
        throw Error(QStringLiteral("cannot create %1").arg(folder));
    }
    TArchive archive;
    archive.OpenArchive(archivePath.toStdString());
    if (!archive.IsZipFile() || archive.BadEntriesFound()) {
        throw Error(QStringLiteral("%1 is not a sound ZIP archive").arg(archivePath));
    }
    progress.Begin(QStringLiteral("unpacking %1").arg(QFileInfo(archivePath).fileName()),
                   archive.Count(), 0);
    // The hook reports bytes done within the current file, and current 0 starts a new file. Calls
    // with 0, 4096 and 8192 add one file and 8192 bytes.
    archive.OnDecompressFile = [&progress, last = qint64(0)](TArchive&, int32_t current,
                                                             int32_t) mutable {
        if (current == 0) {
            last = 0;
        }
        progress.Add(current == 0 ? 1 : 0, current - last);
        last = current;
    };
    archive.ExtractAllTo(folder.toStdString());
    progress.Begin(QStringLiteral("hashing %1").arg(QFileInfo(archivePath).fileName()),
                   archive.Count(), 0);
    ProductTree tree;
    tree.folder = QDir(folder).absolutePath() + u'/';
    QHash<QString, qsizetype> seen;
    for (int i = 0; i < archive.Count(); ++i) {
        const TArchiveEntry& entry = archive.Items(i);
        const std::string sub = EntryFolder(entry.FileName());
        if (entry.IsFolder()) {
            // A folder entry's EntryFolder ends with '/', which is cut off; an empty result is
            // skipped.
            if (!sub.empty()) {
                tree.folders.append(SafeName(sub.substr(0, sub.size() - 1), archivePath));
            }
            continue;
        }
        const QString path = SafeName(sub + EntryFileName(entry.FileName()), archivePath);
        // Two entries to one path would leave only one file on disk, so the archive is refused.
        if (seen.contains(path)) {
            throw Error(QStringLiteral("%1 holds %2 twice").arg(archivePath, path));
        }
        seen.insert(path, tree.files.size());
        // The digest is taken of the extracted file on disk.
        const FileDigest digest = DigestFile(tree.folder + path);
        progress.Add(1, digest.size);
        ManifestFile file{path, digest.size, digest.sha256Hex, entry.UnixMode() & 0777u, false};
        // The read-only attribute counts only when the entry carries no Unix mode, matching
        // WasReadOnly.
        file.readOnly = file.mode == 0 && (entry.Attributes() & faReadOnly) != 0;
        tree.files.append(file);
    }
    archive.CloseArchive();
    progress.End();
    return tree;
}

ProductTree PreviousTree(const QString& folderOrArchive, const QString& scratch,
                         ProgressLine& progress) {
    ProductTree tree;
    if (QFileInfo(folderOrArchive).isDir()) {
        tree = ListedFolder(folderOrArchive, progress);
    } else if (QFileInfo(folderOrArchive).isFile()) {
        tree = UnpackedTree(folderOrArchive, scratch, progress);
    } else {
        throw Error(QStringLiteral("--previous %1 is neither a folder nor an archive")
                        .arg(folderOrArchive));
    }
    // The version comes from the descriptor inside the listed or unpacked folder, never from the
    // name given.
    tree.version = TreeVersion(tree.folder, folderOrArchive);
    return tree;
}

WrittenDelta WriteDelta(const ProductTree& previous, const ProductTree& next,
                        const QString& releaseFolder, const QString& productName,
                        const QByteArray& secretKey, ProgressLine& progress) {
    // A delta to its own version would change nothing.
    if (previous.version == next.version) {
        throw Error(QStringLiteral("--previous %1 is the release's own version %2")
                        .arg(previous.folder, next.version));
    }
    // E.g. product kormalva.zip and previous 1.2.3 give base kormalva-1.2.3, hence
    // kormalva-1.2.3.delta and kormalva-1.2.3.deltarecord.sig.
    const QString base = QFileInfo(productName).completeBaseName() + u'-' + previous.version;
    DeltaRecord record;
    record.version = next.version;
    record.fromVersion = previous.version;
    record.delta = {kRoleDelta, base + kDeltaSuffix, 0, {}};
    const QString path = releaseFolder + record.delta.fileName;
    // An earlier file of that name is removed before the writer opens the path.
    RemoveFile(QFile::encodeName(path).toStdString());
    DeltaWriter writer(path);
    const QHash<QString, const ManifestFile*> old = ByPath(previous.files);
    qint64 totalBytes = 0;
    for (const ManifestFile& file : next.files) {
        totalBytes += file.size;
    }
    progress.Begin(QStringLiteral("delta from %1").arg(previous.version), next.files.size(),
                   totalBytes);
    for (const ManifestFile& file : next.files) {
        progress.Add(1, file.size);
        const ManifestFile* before = old.value(file.path);
        const QString newPath = next.folder + file.path;
        // The installed descriptor is rewritten on every client: never read, always written.
        if (before == nullptr || !CountsInTreeDigest(file.path)) {
            writer.Add(DeltaKind::Whole, file.path, MakeFrame({}, newPath));
            record.files.append(file);
            continue;
        }
        const ExpectedFile read{file.path, before->size, before->sha256Hex};
        // When the bytes are the same, no entry is written unless the mode changes; then a Same
        // entry is written and the old file's size and digest are recorded as a read.
        if (before->size == file.size && before->sha256Hex == file.sha256Hex) {
            if (ModeChanges(*before, file)) {
                writer.Add(DeltaKind::Same, file.path);
                record.files.append(file);
                record.reads.append(read);
            }
            continue;
        }
        record.files.append(file);
        const QByteArray patch = MakeFrame(previous.folder + file.path, newPath);
        const QByteArray whole = MakeFrame({}, newPath);
        // Both frames are built and the smaller one goes in, with the whole file winning a tie;
        // only a patch adds a read of the old bytes.
        if (whole.size() <= patch.size()) {
            writer.Add(DeltaKind::Whole, file.path, whole);
        } else {
            writer.Add(DeltaKind::Patch, file.path, patch);
            record.reads.append(read);
        }
    }
    progress.End();
    const QHash<QString, const ManifestFile*> now = ByPath(next.files);
    // Files outside the tree digest are never listed as removed, just as they are always sent
    // whole.
    for (const ManifestFile& file : previous.files) {
        if (!now.contains(file.path) && CountsInTreeDigest(file.path)) {
            record.removed.append(file.path);
        }
    }
    record.folders = NewFolders(previous, next);
    // The writer is finished before signing and hashing, because both read the complete file from
    // disk.
    writer.Finish();
    SignFile(path, kRoleDelta, next.version, secretKey);
    const FileDigest digest = DigestFile(path);
    record.delta.size = digest.size;
    record.delta.sha256Hex = digest.sha256Hex;
    // The tree digests cover every file of each tree, not only the changed ones.
    record.treeBefore = TreeDigest(AsTree(previous.files));
    record.treeAfter = TreeDigest(AsTree(next.files));
    const QString recordName = base + kRecordSuffix;
    const QByteArray text = SignDeltaRecord(record, secretKey);
    WriteFileAtomically(releaseFolder + recordName, text);
    // The index entry describes the record text just written: its size and the SHA-256 of the same
    // bytes.
    return {{previous.version, {kRoleDeltaRecord, recordName, text.size(), Sha256Hex(text)}},
            record.delta};
}

void WriteDeltaIndex(const QString& releaseFolder, const QString& version,
                     const PublishedFile& product, const QList<IndexedDelta>& deltas,
                     const QByteArray& secretKey) {
    // A nonzero result from RemoveFile is treated as an error.
    const auto removeIfThere = [](const QString& path) {
        if (RemoveFile(QFile::encodeName(path).toStdString()) != 0) {
            throw Error(QStringLiteral("cannot remove %1").arg(path));
        }
    };
    // The former record is removed in every case, even when a new index follows.
    removeIfThere(releaseFolder + kFormerDeltaRecordFileName);
    const QString path = releaseFolder + kDeltaIndexFileName;
    if (deltas.isEmpty()) {
        removeIfThere(path);
        return;
    }
    WriteFileAtomically(path, SignDeltaIndex({version, product, deltas}, secretKey));
}

} // namespace km::kmkiado
