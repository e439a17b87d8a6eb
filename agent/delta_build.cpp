/*
 * Hashes the product folder's files, checks them against a delta record, and builds the new
 * release in a staging folder from the delta file and the installed files. InstalledTree must run
 * first: CheckInstalledTree and BuildFromDelta both take its list, and the latter also uses it to
 * compute the after-tree digest. Every built file goes through StagedFile, which hashes the bytes
 * as they are written and sets the file's mode only once the digest matches the manifest. Failures
 * inside the entry loop come out as DeltaMismatch, the signal to take the full archive instead.
 */
#include "agent/delta_build.h"

#include "agent/agent_texts.h"
#include "files/beneath_folder.h"
#include "files/file_descriptor.h"
#include "files/folder_sharing.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/delta_file.h"
#include "shared/delta_patch.h"
#include "shared/signature_record.h"
#include "zip/extract_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

namespace km {

using namespace agent_texts;

namespace {

// One MiB per read: ReadAll allocates one block of this size per call and reuses it for the whole
// file.
constexpr qint64 kCopyBlock = 1 << 20;

// Opens a file of the product folder for reading, resolved beneath it: a link on the way or
// at the end could lead the build to a file outside the folder.
FileDescriptor OpenInstalled(const BeneathFolder& product, const QString& relative) {
    FileDescriptor file(product.OpenRegular(QFile::encodeName(relative).toStdString(), O_RDONLY));
    if (!file.Valid()) {
        throw DeltaMismatch(kDeltaFileUnreadable + relative);
    }
    return file;
}

// Streams the descriptor from its current offset to the end in kCopyBlock pieces. A read error
// throws DeltaMismatch naming the file. An empty file never calls sink.
void ReadAll(int fd, const QString& relative,
             const std::function<void(const char*, qint64)>& sink) {
    QByteArray block(kCopyBlock, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ReadFull(fd, block.data(), size_t(block.size()));
        if (got < 0) {
            throw DeltaMismatch(kDeltaFileUnreadable + relative);
        }
        if (got == 0) {
            return;
        }
        sink(block.constData(), got);
    }
}

// A file that cannot be opened beneath the folder, or cannot be read, throws DeltaMismatch, which
// InstalledTree turns into size -1.
FileDigest DigestInstalled(const BeneathFolder& product, const QString& relative) {
    const FileDescriptor file = OpenInstalled(product, relative);
    DigestStream digest;
    ReadAll(file.Get(), relative, [&](const char* data, qint64 size) { digest.Add(data, size); });
    return digest.Finish();
}

// The mode the full archive's unpack would give the file: the entry's mode within the umask,
// else (no mode in the entry) that of the file it replaces with the write bits adjusted.
mode_t StagedMode(const ManifestFile& file, mode_t umask) {
    // With umask 022, an entry mode of 0755 stays 0755; with umask 027, an entry mode of 0777
    // becomes 0750.
    if (file.mode != 0) {
        return file.mode & ~umask;
    }
    // With umask 022, a read-only file gets 0444 and any other file gets 0644, since 0644 already
    // carries 0200.
    const mode_t mode = 0666 & ~umask;
    return file.readOnly ? mode & ~0222 : mode | 0200;
}

// The mode the installed file would keep if the swap left it in place. For example, an installed
// 0755 file with no entry mode that is read-only ends up 0555.
mode_t InstalledModeAfterSwap(const ManifestFile& file, mode_t installed, mode_t umask) {
    if (file.mode != 0) {
        return file.mode & ~umask;
    }
    return file.readOnly ? installed & ~0222 : installed | 0200;
}

// A built file in the staging folder, checked against the manifest as it is written.
class StagedFile {
public:
    // The file is created write-only as 0600, and its release mode is applied only in Finish, so a
    // file that fails its check never carries that mode.
    StagedFile(const QString& staging, const ManifestFile& file, mode_t umask)
        : file_(file), path_(staging + file.path) {
        const QString folder = QFileInfo(path_).absolutePath();
        if (MakeSharedFolders(QFile::encodeName(folder).toStdString()) != 0) {
            throw Error(kDeltaStagingFailed + folder);
        }
        fd_.Reset(CreateRegular(QFile::encodeName(path_).toStdString(), O_WRONLY, 0600));
        if (fd_.Get() < 0) {
            throw Error(kDeltaStagingFailed + path_);
        }
        mode_ = StagedMode(file, umask);
    }

    // The digest takes each piece just before it is written, so it covers exactly the bytes handed
    // to the file.
    void Write(const char* data, qint64 size) {
        digest_.Add(data, size);
        WriteAll(fd_.Get(), std::string_view(data, size_t(size)), path_.toStdString());
    }

    // Call once, after the last Write: the size and SHA-256 must equal the manifest's before the
    // mode is set.
    void Finish() {
        const FileDigest digest = digest_.Finish();
        if (digest.size != file_.size || digest.sha256Hex != file_.sha256Hex) {
            throw DeltaMismatch(kDeltaBuiltFileWrong + file_.path);
        }
        if (::fchmod(fd_.Get(), mode_) != 0) {
            throw Error(kDeltaStagingFailed + path_);
        }
    }

private:
    // A reference: the ManifestFile must outlive this object. Here it points into record.files.
    const ManifestFile& file_;
    QString path_;
    FileDescriptor fd_;
    DigestStream digest_;
    mode_t mode_ = 0;
};

// The tree the swap leaves: the installed files, less those the release removes (which the
// swap leaves in place, as the full archive's unpack does) and those the delta writes, with
// these as built (each checked against the record as it was written).
QList<TreeFile> TreeAfter(const DeltaRecord& record, const QList<TreeFile>& installed) {
    // Paths that are removed or rebuilt drop out of the installed list, and the rebuilt ones
    // re-enter with the manifest's size and hash. For example, installed {a,b,c}, removed {c} and
    // files {b} gives {b (new), a}.
    QSet<QString> replaced(record.removed.begin(), record.removed.end());
    QList<TreeFile> after;
    for (const ManifestFile& file : record.files) {
        replaced.insert(file.path);
        after.append({file.path, file.size, file.sha256Hex});
    }
    for (const TreeFile& file : installed) {
        if (!replaced.contains(file.path)) {
            after.append(file);
        }
    }
    return after;
}

} // namespace

// Walks the tree with a stack of relative folder paths, each ending in '/', starting from the
// empty string for the root. takeLast makes the walk depth-first and leaves the list unsorted.
QList<TreeFile> InstalledTree(const QString& productFolder) {
    const BeneathFolder product(QFile::encodeName(productFolder).toStdString());
    QList<TreeFile> tree;
    QStringList folders{QString()};
    while (!folders.isEmpty()) {
        const QString folder = folders.takeLast();
        const QFileInfoList entries = QDir(productFolder + folder)
                                          .entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                         QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            const QString path = folder + entry.fileName();
            // A skipped folder is never entered, so none of its contents are listed.
            if (!CountsInTreeDigest(path)) {
                continue;
            }
            // A link to a folder is not followed; it falls through to the else branch and is
            // listed with -1.
            if (entry.isDir() && !entry.isSymLink()) {
                folders.append(path + u'/');
            } else {
                // Size 0 marks a regular file still to be hashed; -1 is final and keeps every tree
                // digest from matching.
                tree.append({path, entry.isFile() && !entry.isSymLink() ? 0 : -1, {}});
            }
        }
    }
    // Hashing the installed files is most of a delta install's time: both cores share it.
    std::atomic<qsizetype> next{0};
    // The atomic counter gives each index to exactly one thread, and each thread writes only its
    // own elements, so no lock is taken. The list is not resized while the threads run.
    const auto hash = [&] {
        for (qsizetype i = next++; i < tree.size(); i = next++) {
            TreeFile& file = tree[i];
            if (file.size < 0) {
                continue;
            }
            try {
                const FileDigest digest = DigestInstalled(product, file.path);
                file.size = digest.size;
                file.sha256Hex = digest.sha256Hex;
            } catch (const DeltaMismatch&) {
                file.size = -1;
            }
        }
    };
    // Both threads must be finished (join) before the list is returned.
    std::thread second(hash);
    hash();
    second.join();
    return tree;
}

void CheckInstalledTree(const DeltaRecord& record, const QList<TreeFile>& installed) {
    // Holds pointers into installed, which must stay unchanged while the map is in use.
    QHash<QString, const TreeFile*> byPath;
    for (const TreeFile& file : installed) {
        byPath.insert(file.path, &file);
    }
    for (const ExpectedFile& expected : record.reads) {
        const TreeFile* file = byPath.value(expected.path);
        if (file == nullptr || file->size < 0) {
            throw DeltaMismatch(kDeltaFileUnreadable + expected.path);
        }
        if (file->size != expected.size || file->sha256Hex != expected.sha256Hex) {
            throw DeltaMismatch(kDeltaFileChanged + expected.path);
        }
    }
    // Checked after the per-file loop, so a changed or missing file that is read gets its own
    // message first.
    if (TreeDigest(installed) != record.treeBefore) {
        throw DeltaMismatch(kDeltaTreeChanged);
    }
}

QHash<QString, bool> BuildFromDelta(const DeltaRecord& record, const QList<TreeFile>& installed,
                                    const QString& deltaPath, const QString& productFolder,
                                    const QString& staging,
                                    const std::function<void(qint64, qint64)>& progress) {
    // take() removes each path as its entry arrives, so a duplicate entry finds nullptr and fails,
    // and whatever is left at the end was never covered.
    QHash<QString, const ManifestFile*> wanted;
    qint64 total = 0;
    for (const ManifestFile& file : record.files) {
        wanted.insert(file.path, &file);
        // The progress total includes Same entries, even those left in place unstaged.
        total += file.size;
    }
    QHash<QString, const ExpectedFile*> readable;
    for (const ExpectedFile& file : record.reads) {
        readable.insert(file.path, &file);
    }
    // Folders are made up front, so empty folders of the release exist in staging as well.
    for (const QString& folder : record.folders) {
        if (MakeSharedFolders(QFile::encodeName(staging + folder).toStdString()) != 0) {
            throw Error(kDeltaStagingFailed + folder);
        }
    }
    const BeneathFolder product(QFile::encodeName(productFolder).toStdString());
    const mode_t umask = ProcessUmask();
    // Maps path to readOnly for each staged file whose manifest gives no mode, so the swap lends
    // it the replaced file's mode.
    QHash<QString, bool> oldModeKept;
    qint64 done = 0;
    DeltaReader reader(deltaPath);
    DeltaEntry entry;
    try {
        while (reader.Next(entry)) {
            const ManifestFile* file = wanted.take(entry.path);
            // A Whole entry carries the entire file; every other kind reads the installed file,
            // which must therefore appear in record.reads.
            const bool readsInstalled = entry.kind != DeltaKind::Whole;
            if (file == nullptr || (readsInstalled && !readable.contains(entry.path))) {
                throw DeltaMismatch(kDeltaBuiltFileWrong + entry.path);
            }
            if (file->mode == 0) {
                oldModeKept.insert(file->path, file->readOnly);
            }
            FileDescriptor installedFile;
            if (readsInstalled) {
                installedFile = OpenInstalled(product, entry.path);
            }
            // For example, an installed 0644 file with manifest mode 0755 and umask 022 gives
            // 0755, which differs from 0644, so an unchanged copy is staged only to carry the new
            // mode.
            if (entry.kind == DeltaKind::Same) {
                const ExpectedFile* before = readable.value(entry.path);
                if (before->size != file->size || before->sha256Hex != file->sha256Hex) {
                    throw DeltaMismatch(kDeltaBuiltFileWrong + entry.path);
                }
                struct stat status {};
                ::fstat(installedFile.Get(), &status);
                // The 07777 mask keeps the permission and special bits and drops the file-type
                // bits.
                const mode_t now = status.st_mode & 07777;
                if (InstalledModeAfterSwap(*file, now, umask) == now) {
                    oldModeKept.remove(file->path);
                } else {
                    StagedFile staged(staging, *file, umask);
                    ReadAll(installedFile.Get(), entry.path,
                            [&](const char* data, qint64 size) { staged.Write(data, size); });
                    staged.Finish();
                }
            } else {
                StagedFile staged(staging, *file, umask);
                DecodeFrame(reader, installedFile.Get(), file->size, [&](std::string_view piece) {
                    staged.Write(piece.data(), qint64(piece.size()));
                });
                staged.Finish();
            }
            done += file->size;
            progress(done, total);
        }
    } catch (const DeltaMismatch&) {
        throw;
    } catch (const std::exception& e) {
        throw DeltaMismatch(ErrorText(e));
    }
    if (!wanted.isEmpty()) {
        // Only one uncovered path is named, whichever the hash yields first.
        throw DeltaMismatch(kDeltaFileNotCovered + wanted.begin().key());
    }
    // The tree after the swap must hash to the signed digest, which catches files the record lists
    // but the delta left out.
    if (TreeDigest(TreeAfter(record, installed)) != record.treeAfter) {
        throw DeltaMismatch(kDeltaTreeAfterWrong);
    }
    return oldModeKept;
}

} // namespace km
