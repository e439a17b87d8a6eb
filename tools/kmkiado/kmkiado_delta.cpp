#include "tools/kmkiado/kmkiado_delta.h"

#include "shared/contract_helpers.h"
#include "shared/delta_file.h"
#include "shared/delta_patch.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"
#include "tools/kmkiado/kmkiado_commands.h"
#include "zip/archive.h"
#include "zip/names.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <sys/stat.h>

namespace km::kmkiado {
namespace {

const QString kDeltaSuffix = QStringLiteral(".delta");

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
    if (version.startsWith(kInstalledMarker)) {
        version = version.mid(kInstalledMarker.size());
    }
    static const QRegularExpression form(QStringLiteral("^v?[0-9]+\\.[0-9]+\\.[0-9]+$"));
    if (!form.match(version).hasMatch()) {
        throw Error(QStringLiteral("%1 holds no Verzio.txt naming its version (Kormalva Verzio)")
                        .arg(where));
    }
    return version;
}

// The installed descriptor is rewritten on every client after an install (the watcher marks
// it), so a delta never relies on its old bytes.
bool IsInstalledDescriptor(const ProductTree& tree, const QString& path) {
    return tree.folder + path == InstalledDescriptorPath(tree.folder);
}

// What a folder holds, modes as they are.
ProductTree ListedFolder(const QString& folder) {
    ProductTree tree;
    tree.folder = QDir(folder).absolutePath() + u'/';
    QDirIterator walk(tree.folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo info = walk.nextFileInfo();
        const QString path = info.absoluteFilePath().mid(tree.folder.size());
        if (info.isSymLink()) {
            continue;
        }
        if (info.isDir()) {
            tree.folders.append(path);
        } else if (info.isFile()) {
            const FileDigest digest = DigestFile(info.absoluteFilePath());
            struct stat status {};
            ::stat(QFile::encodeName(info.absoluteFilePath()).constData(), &status);
            tree.files.append({path, digest.size, digest.sha256Hex, status.st_mode & 0777u, false});
        }
    }
    return tree;
}

QHash<QString, const ManifestFile*> ByPath(const QList<ManifestFile>& files) {
    QHash<QString, const ManifestFile*> byPath;
    for (const ManifestFile& file : files) {
        byPath.insert(file.path, &file);
    }
    return byPath;
}

} // namespace

ProductTree UnpackedTree(const QString& archivePath, const QString& folder) {
    if (!QDir().mkdir(folder)) {
        throw Error(QStringLiteral("cannot create %1").arg(folder));
    }
    TArchive archive;
    archive.OpenArchive(archivePath.toStdString());
    if (!archive.IsZipFile() || archive.BadEntriesFound()) {
        throw Error(QStringLiteral("%1 is not a sound ZIP archive").arg(archivePath));
    }
    archive.ExtractAllTo(folder.toStdString());
    ProductTree tree;
    tree.folder = QDir(folder).absolutePath() + u'/';
    QHash<QString, qsizetype> seen;
    for (int i = 0; i < archive.Count(); ++i) {
        const TArchiveEntry& entry = archive.Items(i);
        const std::string sub = EntryFolder(entry.FileName());
        if (entry.IsFolder()) {
            if (!sub.empty()) {
                tree.folders.append(SafeName(sub.substr(0, sub.size() - 1), archivePath));
            }
            continue;
        }
        const QString path = SafeName(sub + EntryFileName(entry.FileName()), archivePath);
        if (seen.contains(path)) {
            throw Error(QStringLiteral("%1 holds %2 twice").arg(archivePath, path));
        }
        seen.insert(path, tree.files.size());
        const FileDigest digest = DigestFile(tree.folder + path);
        ManifestFile file{path, digest.size, digest.sha256Hex, entry.UnixMode() & 0777u, false};
        file.readOnly = file.mode == 0 && (entry.Attributes() & faReadOnly) != 0;
        tree.files.append(file);
    }
    archive.CloseArchive();
    return tree;
}

ProductTree PreviousTree(const QString& folderOrArchive, const QString& scratch) {
    ProductTree tree;
    if (QFileInfo(folderOrArchive).isDir()) {
        tree = ListedFolder(folderOrArchive);
    } else if (QFileInfo(folderOrArchive).isFile()) {
        tree = UnpackedTree(folderOrArchive, scratch);
    } else {
        throw Error(QStringLiteral("--previous %1 is neither a folder nor an archive")
                        .arg(folderOrArchive));
    }
    tree.version = TreeVersion(tree.folder, folderOrArchive);
    return tree;
}

OfferedDelta WriteDelta(const ProductTree& previous, const ProductTree& next,
                        const QString& releaseFolder, const QString& productName,
                        const QByteArray& secretKey) {
    if (previous.version == next.version) {
        throw Error(QStringLiteral("--previous %1 is the release's own version %2")
                        .arg(previous.folder, next.version));
    }
    OfferedDelta offered;
    offered.fromVersion = previous.version;
    offered.fileName =
        QFileInfo(productName).completeBaseName() + u'-' + previous.version + kDeltaSuffix;
    const QString path = releaseFolder + offered.fileName;
    QFile::remove(path);
    DeltaWriter writer(path);
    const QHash<QString, const ManifestFile*> old = ByPath(previous.files);
    for (const ManifestFile& file : next.files) {
        const ManifestFile* before = old.value(file.path);
        const QString newPath = next.folder + file.path;
        if (before == nullptr || IsInstalledDescriptor(previous, file.path)) {
            writer.Add(DeltaKind::Whole, file.path, MakeFrame({}, newPath));
            continue;
        }
        offered.expects.append({file.path, before->size, before->sha256Hex});
        if (before->size == file.size && before->sha256Hex == file.sha256Hex) {
            writer.Add(DeltaKind::Same, file.path);
            continue;
        }
        const QByteArray patch = MakeFrame(previous.folder + file.path, newPath);
        const QByteArray whole = MakeFrame({}, newPath);
        if (whole.size() <= patch.size()) {
            // Not read after all: the installed file need not be what was shipped.
            offered.expects.removeLast();
            writer.Add(DeltaKind::Whole, file.path, whole);
        } else {
            writer.Add(DeltaKind::Patch, file.path, patch);
        }
    }
    const QHash<QString, const ManifestFile*> now = ByPath(next.files);
    for (const ManifestFile& file : previous.files) {
        if (!now.contains(file.path)) {
            writer.Add(DeltaKind::Removed, file.path);
        }
    }
    writer.Finish();
    SignFile(path, kRoleDelta, next.version, secretKey);
    const FileDigest digest = DigestFile(path);
    offered.size = digest.size;
    offered.sha256Hex = digest.sha256Hex;
    return offered;
}

void WriteDeltaRecord(const QString& releaseFolder, const ProductTree& next,
                      const PublishedFile& product, const QList<OfferedDelta>& deltas,
                      const QByteArray& secretKey) {
    const QString path = releaseFolder + kDeltaRecordFileName;
    if (deltas.isEmpty()) {
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            throw Error(QStringLiteral("cannot remove %1").arg(path));
        }
        return;
    }
    DeltaRecord record;
    record.version = next.version;
    record.product = product;
    record.folders = next.folders;
    record.files = next.files;
    record.deltas = deltas;
    WriteFileAtomically(path, SignDeltaRecord(record, secretKey));
}

} // namespace km::kmkiado
