#include "agent/delta_build.h"

#include "agent/agent_texts.h"
#include "files/beneath_folder.h"
#include "files/file_descriptor.h"
#include "files/whole_io.h"
#include "shared/delta_file.h"
#include "shared/delta_patch.h"
#include "shared/signature_record.h"
#include "zip/extract_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

FileDigest DigestInstalled(const BeneathFolder& product, const QString& relative) {
    const FileDescriptor file = OpenInstalled(product, relative);
    DigestStream digest;
    ReadAll(file.Get(), relative, [&](const char* data, qint64 size) { digest.Add(data, size); });
    return digest.Finish();
}

// The mode the full archive's unpack would give the file: the entry's mode within the umask,
// else (no mode in the entry) that of the file it replaces with the write bits adjusted.
mode_t StagedMode(const ManifestFile& file, mode_t umask) {
    if (file.mode != 0) {
        return file.mode & ~umask;
    }
    const mode_t mode = 0666 & ~umask;
    return file.readOnly ? mode & ~0222 : mode | 0200;
}

mode_t InstalledModeAfterSwap(const ManifestFile& file, mode_t installed, mode_t umask) {
    if (file.mode != 0) {
        return file.mode & ~umask;
    }
    return file.readOnly ? installed & ~0222 : installed | 0200;
}

// A built file in the staging folder, checked against the manifest as it is written.
class StagedFile {
public:
    StagedFile(const QString& staging, const ManifestFile& file, mode_t umask)
        : file_(file), path_(staging + file.path) {
        const QString folder = QFileInfo(path_).absolutePath();
        if (!QDir().mkpath(folder)) {
            throw Error(kDeltaStagingFailed + folder);
        }
        fd_.Reset(::open(QFile::encodeName(path_).constData(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd_.Get() < 0) {
            throw Error(kDeltaStagingFailed + path_);
        }
        mode_ = StagedMode(file, umask);
    }

    void Write(const char* data, qint64 size) {
        digest_.Add(data, size);
        WriteAll(fd_.Get(), std::string_view(data, size_t(size)), path_.toStdString());
    }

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
    const ManifestFile& file_;
    QString path_;
    FileDescriptor fd_;
    DigestStream digest_;
    mode_t mode_ = 0;
};

} // namespace

void CheckInstalledFiles(const OfferedDelta& delta, const QString& productFolder) {
    const BeneathFolder product(productFolder);
    // Hashing the installed files is most of a delta install's time: both cores share it. The
    // failure reported is that of the first file in the record's order, as one at a time would.
    std::atomic<qsizetype> next{0};
    std::vector<std::exception_ptr> failures(static_cast<size_t>(delta.expects.size()));
    const auto check = [&] {
        for (qsizetype i = next++; i < delta.expects.size(); i = next++) {
            const ExpectedFile& expected = delta.expects[i];
            try {
                const FileDigest digest = DigestInstalled(product, expected.path);
                if (digest.size != expected.size || digest.sha256Hex != expected.sha256Hex) {
                    throw DeltaMismatch(kDeltaFileChanged + expected.path);
                }
            } catch (...) {
                failures[static_cast<size_t>(i)] = std::current_exception();
            }
        }
    };
    std::thread second(check);
    check();
    second.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

QHash<QString, bool> BuildFromDelta(const DeltaRecord& record, const OfferedDelta& delta,
                                    const QString& deltaPath, const QString& productFolder,
                                    const QString& staging,
                                    const std::function<void(qint64, qint64)>& progress) {
    QHash<QString, const ManifestFile*> wanted;
    qint64 total = 0;
    for (const ManifestFile& file : record.files) {
        wanted.insert(file.path, &file);
        total += file.size;
    }
    QHash<QString, const ExpectedFile*> readable;
    for (const ExpectedFile& file : delta.expects) {
        readable.insert(file.path, &file);
    }
    for (const QString& folder : record.folders) {
        if (!QDir().mkpath(staging + folder)) {
            throw Error(kDeltaStagingFailed + folder);
        }
    }
    const BeneathFolder product(productFolder);
    const mode_t umask = ProcessUmask();
    QHash<QString, bool> oldModeKept;
    qint64 done = 0;
    DeltaReader reader(deltaPath);
    DeltaEntry entry;
    try {
        while (reader.Next(entry)) {
            if (entry.kind == DeltaKind::Removed) {
                // The full archive's unpack leaves such files too.
                continue;
            }
            const ManifestFile* file = wanted.take(entry.path);
            const bool readsInstalled = entry.kind != DeltaKind::Whole;
            if (file == nullptr || (readsInstalled && !readable.contains(entry.path))) {
                throw DeltaMismatch(kDeltaBuiltFileWrong + entry.path);
            }
            if (file->mode == 0) {
                oldModeKept.insert(file->path, file->readOnly);
            }
            FileDescriptor installed;
            if (readsInstalled) {
                installed = OpenInstalled(product, entry.path);
            }
            if (entry.kind == DeltaKind::Same) {
                const ExpectedFile* before = readable.value(entry.path);
                if (before->size != file->size || before->sha256Hex != file->sha256Hex) {
                    throw DeltaMismatch(kDeltaBuiltFileWrong + entry.path);
                }
                struct stat status {};
                ::fstat(installed.Get(), &status);
                const mode_t now = status.st_mode & 07777;
                if (InstalledModeAfterSwap(*file, now, umask) == now) {
                    oldModeKept.remove(file->path);
                } else {
                    StagedFile staged(staging, *file, umask);
                    ReadAll(installed.Get(), entry.path,
                            [&](const char* data, qint64 size) { staged.Write(data, size); });
                    staged.Finish();
                }
            } else {
                StagedFile staged(staging, *file, umask);
                DecodeFrame(reader, installed.Get(), file->size, [&](std::string_view piece) {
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
        throw DeltaMismatch(kDeltaFileNotCovered + wanted.begin().key());
    }
    return oldModeKept;
}

} // namespace km
