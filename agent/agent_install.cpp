#include "agent/agent_texts.h"
#include "agent/journal_place.h"
#include "agent/update_agent.h"
#include "platform/beneath_folder.h"
#include "platform/file_in_use.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/settings_file.h"
#include "zip/names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

using namespace agent_texts;

namespace {

const QString kBackupExtension = QStringLiteral(".zip");

QString WithoutTrailingSlash(const QString& folder) {
    return folder.endsWith(u'/') ? folder.chopped(1) : folder;
}

const QString kPartialPattern = QStringLiteral(".ElozoMentes-keszul-??????");

mode_t ProcessUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// A backup being written: a hidden temporary file in the backup folder, removed unless it
// takes its name.
class PartialBackup {
public:
    explicit PartialBackup(const QString& backupFolder) {
        // Left by a killed run; only one agent runs at a time.
        for (const QString& name :
             QDir(backupFolder).entryList({kPartialPattern}, QDir::Files | QDir::Hidden)) {
            QFile::remove(backupFolder + name);
        }
        QByteArray pattern =
            QFile::encodeName(backupFolder + QStringLiteral(".ElozoMentes-keszul-XXXXXX"));
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            throw Error(QStringLiteral("A mentés nem hozható létre: %1 (%2)")
                            .arg(backupFolder, QString::fromLocal8Bit(std::strerror(errno))));
        }
        // Readable like any other file this account makes, not only by its owner.
        ::fchmod(fd, 0666 & ~ProcessUmask());
        ::close(fd);
        path_ = pattern;
    }
    ~PartialBackup() {
        if (!path_.isEmpty()) {
            ::unlink(path_.constData());
        }
    }
    PartialBackup(const PartialBackup&) = delete;
    PartialBackup& operator=(const PartialBackup&) = delete;

    std::string Path() const { return path_.toStdString(); }

    // Gives the whole backup the first name of this version that no file has taken; an
    // existing backup is never replaced (where the file system cannot refuse an existing name,
    // the install lock keeps other agents of this product folder from the same names).
    // Returns that name.
    QString TakeName(const QString& backupFolder, const QString& version) {
        const QString stem = backupFolder + kBackupFolderName + version;
        QString name = stem + kBackupExtension;
        for (int n = 1;; ++n) {
            const QByteArray target = QFile::encodeName(name);
            if (RenameNoReplace(AT_FDCWD, path_.toStdString(), AT_FDCWD, target.toStdString()) ==
                0) {
                path_.clear();
                return name;
            }
            if (errno != EEXIST) {
                throw Error(QStringLiteral("A mentés nem nevezhető el: %1 (%2)")
                                .arg(name, QString::fromLocal8Bit(std::strerror(errno))));
            }
            name = stem + u'_' + QString::number(n) + kBackupExtension;
        }
    }

private:
    QByteArray path_;
};

// The unpacked files whose entry carries no Unix mode, so that a file they replace lends
// them its mode (true: the entry is marked read-only).
QHash<QString, bool> ModesKeptFromOldFiles(TArchive& archive) {
    QHash<QString, bool> kept;
    for (int i = 0; i < archive.Count(); ++i) {
        const TArchiveEntry& entry = archive.Items(i);
        if (!entry.IsFolder() && (entry.UnixMode() & 0777) == 0) {
            const std::string name =
                EntryFolder(entry.FileName()) + EntryFileName(entry.FileName());
            kept.insert(QFile::decodeName(QByteArray::fromStdString(name)),
                        (entry.Attributes() & faReadOnly) != 0);
        }
    }
    return kept;
}

} // namespace

void UpdateAgent::InstallUpdate() {
    if (RefusedWhileBusy(kProductDownloadFailed, ST_INSTALL_FAILED)) {
        return;
    }
    RunScope run(running_);
    QString archivePath;
    if (!DownloadProduct(archivePath)) {
        return;
    }
    const QString folder = FindProductFolder();
    if (folder != kNoProductFolder && !TakeProductLock(folder, kOtherInstallRefused)) {
        FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    const ProductLockHeld held(ProductLock::For(productLock_, folder));
    if (!RecoverInterruptedInstall(folder)) {
        FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    if (!BackupOrReport(folder)) {
        return;
    }
    if (folder == kNoProductFolder) {
        FailRun(kNoProductFolderLine, ST_NO_PRODUCT_FOLDER);
        return;
    }
    UnpackOverProduct(archivePath, folder);
}

void UpdateAgent::DownloadOnly() {
    if (RefusedWhileBusy(kProductDownloadFailed, ST_INSTALL_FAILED)) {
        return;
    }
    RunScope run(running_);
    view_.SetButtonVisible(false);
    view_.SetLabelText(kDownloadOnlyLabel);
    view_.ShowWindow();
    QString archivePath;
    if (!DownloadProduct(archivePath)) {
        return;
    }
    view_.SetLabelText(view_.LabelText() + kDownloadOnlyWhere + QStringLiteral("\n\r'") +
                       archivePath + kDownloadOnlyNameEnd);
    view_.ShowWindow();
    const QString folder = FindProductFolder();
    // Another place's install is not waited for: the download is done, only the backup of a
    // folder that changes under it is left out.
    if (folder == kNoProductFolder || TakeProductLock(folder, kOtherInstallNoBackup)) {
        const ProductLockHeld held(ProductLock::For(productLock_, folder));
        // A journal that cannot be recovered is logged; it does not undo the download.
        RecoverInterruptedInstall(folder);
        if (!BackupOrReport(folder)) {
            return;
        }
    }
    Log(kDownloadFinished);
    PostStatus(ST_PRODUCT_DOWNLOADED);
}

bool UpdateAgent::TakeProductLock(const QString& folder, const QString& busyLine) {
    ProductLock& lock = ProductLock::For(productLock_, folder);
    try {
        if (lock.TryTake()) {
            return true;
        }
        Log(busyLine + lock.Holder());
    } catch (const std::exception& e) {
        Log(kInstallLockFailed + ErrorText(e));
    }
    return false;
}

QString UpdateAgent::FindProductFolder() {
    const QString drive = SectionlessSettings::Load(SettingsPath()).Value(kKeyKormalvaKonyvtar);
    // "nincs", an empty value or any other relative text names no drive.
    if (!QDir::isAbsolutePath(drive)) {
        return kNoProductFolder;
    }
    const QString folder = ProductFolderOnDrive(drive);
    return folder.isEmpty() ? kNoProductFolder : folder;
}

bool UpdateAgent::ProductInUse(const QString& path, bool withLogLines) {
    if (!QFileInfo::exists(path)) {
        if (withLogLines) {
            Log(kProductMissing);
        }
        return false;
    }
    if (FileInUse(path)) {
        if (withLogLines) {
            Log(kProductInUse);
        }
        return true;
    }
    return false;
}

bool UpdateAgent::BackupOrReport(const QString& folder) {
    try {
        return BackupProduct(folder);
    } catch (const std::exception& e) {
        archive1_.CloseArchive();
        FailRun(kBackupFailed + ErrorText(e), ST_INSTALL_FAILED);
        return false;
    }
}

bool UpdateAgent::BackupProduct(const QString& folder) {
    archive1_.CloseArchive();
    const SectionlessSettings settings = SectionlessSettings::Load(SettingsPath());
    if (settings.Value(kKeyElozoVerzioMentese) != kYes) {
        Log(kNoBackup);
        return true;
    }
    Log(kBackingUp);
    if (folder == kNoProductFolder) {
        FailRun(kNoProductFolderLine, ST_NO_PRODUCT_FOLDER);
        return false;
    }
    const QString chosen = settings.Value(kKeyMentesekHelye);
    const QString backupFolder = QDir::isAbsolutePath(chosen) && QFileInfo(chosen).isDir()
                                     ? chosen
                                     : EnsureFolder(setup_.exeFolder, kBackupFolderPath);
    const QString version = InstalledVersion(folder);
    PartialBackup backup(backupFolder);
    TArchive::CreateEmptyArchive(backup.Path());
    archive1_.OpenArchive(backup.Path());
    const std::string productFolder = WithoutTrailingSlash(folder).toStdString();
    // Nothing outside the product folder is read, nor the updater's own hidden folder.
    archive1_.SetFollowFileLinks(false);
    archive1_.SetSkippedFolders({productFolder + '/' + JournalPlace::kHiddenFolder.toStdString()});
    try {
        // The mask "*.*" of AddPaths takes only paths holding a '.', which would leave out the
        // product's executable and every other file without an extension on this platform.
        archive1_.AddFolder(productFolder, productFolder, true, "*");
    } catch (...) {
        archive1_.CloseArchive();
        throw;
    }
    archive1_.CloseArchive();
    backup.TakeName(backupFolder, version);
    return true;
}

void UpdateAgent::RecoverAtStart(const QString& folder) {
    if (folder == kNoProductFolder || JournalPlace(folder).Existing().isEmpty() ||
        !TakeProductLock(folder, kOtherInstallLeftAlone)) {
        return;
    }
    const ProductLockHeld held(ProductLock::For(productLock_, folder));
    RecoverInterruptedInstall(folder);
}

bool UpdateAgent::RecoverInterruptedInstall(const QString& folder) {
    if (folder == kNoProductFolder) {
        return true;
    }
    try {
        switch (InstallJournal(folder).Recover()) {
        case InstallJournal::Recovery::Nothing:
            break;
        case InstallJournal::Recovery::RolledBack:
            Log(kInterruptedInstallUndone + folder);
            break;
        case InstallJournal::Recovery::Completed:
            Log(kInterruptedInstallFinished + folder);
            break;
        }
        return true;
    } catch (const std::exception& e) {
        Log(kInterruptedInstallStuck + ErrorText(e));
        return false;
    }
}

void UpdateAgent::UnpackOverProduct(const QString& archivePath, const QString& folder) {
    // Every way out of the run leaves the archive closed.
    struct CloseOnExit {
        TArchive& archive;
        ~CloseOnExit() { archive.CloseArchive(); }
    } closeOnExit{archive1_};
    try {
        archive1_.OpenArchive(archivePath.toStdString());
    } catch (const std::exception& e) {
        FailRun(kZipOpenFailed + ErrorText(e), ST_INSTALL_FAILED);
        return;
    }
    // A file that is no ZIP archive at all opens without an error; it is as damaged as one
    // with bad entries and must not end as a successful install.
    if (!archive1_.IsZipFile() || archive1_.BadEntriesFound()) {
        FailRun(kZipDamaged, ST_INSTALL_FAILED);
        return;
    }
    if (ProductInUse(folder + kProductExe, true)) {
        FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    view_.SetProgressPosition(0);
    InstallJournal journal(folder, setup_.installStepHook);
    try {
        archive1_.ExtractAllTo(journal.BeginStaging().toStdString());
        journal.Swap(ModesKeptFromOldFiles(archive1_));
    } catch (const std::exception& e) {
        // Once marked done the new version is whole: what failed after it is only clean-up.
        if (!journal.Done()) {
            Log(kUnpackFailed);
            Log(kFailureCause + ErrorText(e));
            try {
                journal.Recover();
                Log(kPreviousVersionRestored);
            } catch (const std::exception& undo) {
                Log(kRestoreFailed + ErrorText(undo));
            }
            FailRun(QString(), ST_INSTALL_FAILED);
            return;
        }
    }
    view_.SetProgressPosition(0);
    archive1_.CloseArchive();
    Log(kUnpacked + folder);
    Log(kInstallFinished);
    PostStatus(ST_INSTALLED);
    // Off the user's path: the report is out before the new files are flushed.
    try {
        journal.Finish();
    } catch (const std::exception& e) {
        Log(kCleanUpLater + ErrorText(e));
    }
}

void UpdateAgent::Archive1DecompressFile(qint64 current, qint64 total) {
    if (total != view_.ProgressMaximum()) {
        view_.SetProgressPosition(0);
        view_.SetProgressMaximum(total);
    }
    view_.SetProgressPosition(current);
    view_.ProcessEvents();
}

void UpdateAgent::Archive1CompressFile(qint64 current, qint64 total) {
    Archive1DecompressFile(current, total);
}

} // namespace km
