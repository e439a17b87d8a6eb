#include "agent/agent_texts.h"
#include "agent/update_agent.h"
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
    // existing backup is never replaced. Returns that name.
    QString TakeName(const QString& backupFolder, const QString& version) {
        const QString stem = backupFolder + kBackupFolderName + version;
        QString name = stem + kBackupExtension;
        for (int n = 1;; ++n) {
            if (::link(path_.constData(), QFile::encodeName(name).constData()) == 0) {
                break;
            }
            if (errno != EEXIST) {
                throw Error(QStringLiteral("A mentés nem nevezhető el: %1 (%2)")
                                .arg(name, QString::fromLocal8Bit(std::strerror(errno))));
            }
            name = stem + u'_' + QString::number(n) + kBackupExtension;
        }
        ::unlink(path_.constData());
        path_.clear();
        return name;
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
    const QString folder = FindProductFolder();
    DeltaInstall delta = MakeDeltaInstall();
    const bool deltaAtHand = PrepareDelta(delta, folder);
    QString archivePath;
    if (!deltaAtHand && !DownloadProduct(archivePath)) {
        return;
    }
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
    if (deltaAtHand && InstallFromDelta(delta, folder)) {
        return;
    }
    if (archivePath.isEmpty() && !DownloadProduct(archivePath)) {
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
    const QString folder = FindProductFolder();
    // The delta stays in the download folder, where the install finds it.
    DeltaInstall delta = MakeDeltaInstall();
    QString archivePath;
    if (PrepareDelta(delta, folder)) {
        archivePath = delta.Path();
    } else if (!DownloadProduct(archivePath)) {
        return;
    }
    view_.SetLabelText(view_.LabelText() + kDownloadOnlyWhere + QStringLiteral("\n\r'") +
                       archivePath + kDownloadOnlyNameEnd);
    view_.ShowWindow();
    if (!RecoverInterruptedInstall(folder)) {
        FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    if (!BackupOrReport(folder)) {
        return;
    }
    Log(kDownloadFinished);
    PostStatus(ST_PRODUCT_DOWNLOADED);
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
    } catch (const std::exception&) {
        UndoFailedInstall(journal);
        return;
    }
    view_.SetProgressPosition(0);
    archive1_.CloseArchive();
    ReportInstalled(folder);
}

void UpdateAgent::UndoFailedInstall(InstallJournal& journal) {
    // The error's own text is not logged: the line names the usual cause.
    Log(kUnpackFailed);
    try {
        journal.Recover();
        Log(kPreviousVersionRestored);
    } catch (const std::exception& e) {
        Log(kRestoreFailed + ErrorText(e));
    }
    FailRun(QString(), ST_INSTALL_FAILED);
}

void UpdateAgent::ReportInstalled(const QString& folder) {
    Log(kUnpacked + folder);
    Log(kInstallFinished);
    PostStatus(ST_INSTALLED);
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
