/*
 * Opens and vets a backup archive before a restore. Open resolves the wanted name to a path, opens
 * it once as a regular file and keeps that descriptor. Test reads the archive through the
 * descriptor's /proc name, so it sees exactly the opened file. Test rejects damaged entries, names
 * leading out of the target folder, archives holding neither the descriptor nor the product exe,
 * and a descriptor version that disagrees with the file name. Version is meaningful only after
 * Test succeeds.
 */
#include "agent/backup_source.h"

#include "agent/agent_texts.h"
#include "files/regular_file.h"
#include "shared/cp1250.h"
#include "shared/error.h"
#include "shared/file_errors.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "shared/text_file.h"
#include "zip/archive.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sstream>
#include <streambuf>
#include <utility>

namespace km {

using namespace agent_texts;

namespace {

const QString kZipExtension = QStringLiteral(".zip");
// No product folder keeps a version descriptor this long; a longer one is not read.
constexpr uint64_t kDescriptorLimit = 64 * 1024;

// Keeps nothing of what is written to it: testing an entry takes no memory.
class Discard : public std::streambuf {
protected:
    // Reports every byte as taken, so decompressing an entry runs to its end while nothing is
    // stored.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The version a backup's file name gives ("ElozoMentes" + version [+ "_" + n] + ".zip", the
// version with or without the installed marker), or empty for any other name.
QString VersionOfName(const QString& fileName) {
    if (!fileName.startsWith(kBackupFolderName) || !fileName.endsWith(kZipExtension)) {
        return {};
    }
    // The middle between prefix and extension loses the marker, then a trailing copy number; for
    // example, a middle of "2.1_3" yields "2.1".
    QString version =
        fileName.mid(kBackupFolderName.size(),
                     fileName.size() - kBackupFolderName.size() - kZipExtension.size());
    if (version.startsWith(kInstalledMarker)) {
        version.remove(0, kInstalledMarker.size());
    }
    static const QRegularExpression kCopyNumber(QStringLiteral("_[0-9]+$"));
    version.remove(kCopyNumber);
    return version;
}

// True for a name that would lead out of the folder it is unpacked into.
bool LeadsOut(const std::string& name) {
    // An empty name, or one starting with either separator, counts as leading out.
    if (name.empty() || name.front() == '/' || name.front() == '\\') {
        return true;
    }
    std::string component;
    // The appended '/' makes the last component get checked too. Both separators split, so
    // "a/../b" and "a\.." each yield a ".." component and return true.
    for (const char c : name + '/') {
        if (c == '/' || c == '\\') {
            if (component == "..") {
                return true;
            }
            component.clear();
        } else {
            component += c;
        }
    }
    return false;
}

} // namespace

BackupSource::BackupSource(QString path, FileDescriptor file)
    : path_(std::move(path)), file_(std::move(file)) {}

BackupSource BackupSource::Open(const QString& wanted, const QString& backupFolder) {
    if (wanted.isEmpty()) {
        throw Error(kRestoreNothingNamed);
    }
    QString path;
    // A '/' marks a path, made absolute from the current directory. A name ending in ".zip" is a
    // file in backupFolder, and anything else is a version.
    if (wanted.contains(u'/')) {
        path = QFileInfo(wanted).absoluteFilePath();
    } else if (wanted.endsWith(kZipExtension)) {
        path = backupFolder + wanted;
    } else {
        // A version given with the marker is stripped, so both candidates are built from the bare
        // version. The installed name is tried first.
        const QString version =
            wanted.startsWith(kInstalledMarker) ? wanted.mid(kInstalledMarker.size()) : wanted;
        for (const QString& name : {kBackupFolderName + kInstalledMarker + version + kZipExtension,
                                    kBackupFolderName + version + kZipExtension}) {
            // Any existing entry is taken here, even a link or folder; the open below rejects what
            // is not a regular file.
            if (EntryKindAt(AT_FDCWD, Native(backupFolder + name)) != EntryKind::Missing) {
                path = backupFolder + name;
                break;
            }
        }
        if (path.isEmpty()) {
            throw Error(kRestoreNoBackupOfVersion.arg(OutsideText(version, kOutsideLineLimit),
                                                      backupFolder));
        }
    }
    FileDescriptor file(OpenRegular(Native(path), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) {
        // errno is saved before building messages that may change it. A loop or foreign-entry
        // error means the name is not a regular file, rather than unreadable.
        const int error = errno;
        if (error == ELOOP || IsForeignEntryError(error)) {
            throw Error(kRestoreBackupNotFile.arg(path));
        }
        throw Error(kRestoreBackupUnreadable.arg(path, ErrnoText(error)));
    }
    return BackupSource(path, std::move(file));
}

QString BackupSource::ArchivePath() const {
    return QStringLiteral("/proc/self/fd/%1").arg(file_.Get());
}

void BackupSource::Test() {
    TArchive archive;
    try {
        archive.OpenArchive(Native(ArchivePath()));
    } catch (const std::exception& e) {
        throw Error(kRestoreBackupDamaged.arg(path_, ShownErrorText(e)));
    }
    if (!archive.IsZipFile()) {
        throw Error(kRestoreBackupNotZip.arg(path_));
    }
    // Also a backup cut short: without its directory it is read from its local headers only.
    if (archive.BadEntriesFound()) {
        throw Error(kRestoreBackupDamaged.arg(path_, kZipDamaged));
    }
    // Entries are checked in order: the archive's own problem, then the name, then full
    // decompression. The first failure aborts, showing the entry name through OutsideText.
    for (int i = 0; i < archive.Count(); ++i) {
        TArchiveEntry& entry = archive.Items(i);
        const QString name =
            OutsideText(QString::fromStdString(entry.FileName()), kOutsideLineLimit);
        if (!entry.Problem().empty()) {
            throw Error(kRestoreBackupDamaged.arg(
                path_, name + QStringLiteral(": ") + QString::fromStdString(entry.Problem())));
        }
        if (LeadsOut(entry.FileName())) {
            throw Error(kRestoreBackupDamaged.arg(path_, kRestoreUnsafeName + name));
        }
        try {
            Discard nothing;
            std::ostream sink(&nothing);
            archive.DecompressEntry(entry, sink);
        } catch (const std::exception& e) {
            throw Error(kRestoreBackupDamaged.arg(path_, ShownErrorText(e)));
        }
    }
    const int descriptor = archive.IndexOfName(kDescriptorFileName.toStdString());
    // With only the exe present, the version stays kVersionUnknown.
    if (descriptor < 0 && archive.IndexOfName(kProductExe.toStdString()) < 0) {
        throw Error(kRestoreNotProductBackup.arg(path_));
    }
    QString version = kVersionUnknown;
    if (descriptor >= 0) {
        TArchiveEntry& entry = archive.Items(descriptor);
        // The central record's size is checked before decompressing into memory, so an oversized
        // descriptor is rejected instead of read.
        if (entry.CentralRecord().UncompressedSize > kDescriptorLimit) {
            throw Error(kRestoreNotProductBackup.arg(path_));
        }
        std::ostringstream text;
        archive.DecompressEntry(entry, text);
        // The descriptor is CP1250 text; the value of its version key, without the marker, becomes
        // the version.
        version = NameValue(SplitLines(DecodeCp1250(QByteArray::fromStdString(text.str()))),
                            kKeyKormalvaVerzio);
        if (version.startsWith(kInstalledMarker)) {
            version.remove(0, kInstalledMarker.size());
        }
    }
    // A name outside the backup pattern gives empty and skips the comparison. A matching name
    // without a descriptor fails unless its version equals kVersionUnknown.
    const QString named = VersionOfName(QFileInfo(path_).fileName());
    if (!named.isEmpty() && named != version) {
        throw Error(kRestoreVersionMismatch.arg(path_, OutsideText(named, kOutsideLineLimit),
                                                OutsideText(version, kOutsideLineLimit)));
    }
    // Set only after every check passes, so a failed Test leaves version_ unchanged.
    version_ = version;
}

} // namespace km
