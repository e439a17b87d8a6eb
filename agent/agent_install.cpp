#include "agent/agent_install.h"

#include "agent/agent_texts.h"
#include "agent/journal_place.h"
#include "files/durable_file.h"
#include "platform/file_in_use.h"
#include "shared/contract_helpers.h"
#include "shared/file_errors.h"
#include "shared/keys.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "zip/folder_backup.h"
#include "zip/names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <string>
#include <system_error>

namespace km {

using namespace agent_texts;

namespace {

const QString kBackupExtension = QStringLiteral(".zip");
// How often an unpack proves that it still holds the install lock.
constexpr qint64 kUnpackProofMs = 200;
// The hidden temporary backup: ".ElozoMentes-keszul-XXXXXX" in the backup folder.
constexpr std::string_view kPartialMarker = "-keszul-";

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// Gives the backup the first name of this version that no file has taken; an existing
// backup is never replaced.
void PublishBackup(FolderBackup& backup, const QString& backupFolder, const QString& version) {
    const QString stem = backupFolder + kBackupFolderName + version;
    QString name = stem + kBackupExtension;
    try {
        for (int n = 1; !backup.PublishAs(Native(QFileInfo(name).fileName())); ++n) {
            name = stem + u'_' + QString::number(n) + kBackupExtension;
        }
    } catch (const std::system_error& e) {
        throw Error(kBackupNotNamed.arg(name, ErrnoText(e.code().value())));
    }
}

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

AgentInstall::AgentInstall(AgentState& state, AgentReport& report, AgentView& view,
                           AgentDownloads& downloads)
    : state_(state), report_(report), view_(view), downloads_(downloads) {
    archive1_.SetSaveMethod(FastSave);
    archive1_.SetStoreRelativePath(true);
    archive1_.SetStoreFolders(true);
    archive1_.SetCompressionType(ctMaximum);
    archive1_.SetUseTempFiles(false);
    archive1_.SetOverwriteAction(oaOverwriteAll);
    archive1_.SetApplyAtributes(true);
    archive1_.OnDecompressFile = [this](TArchive&, int32_t current, int32_t total) {
        Archive1DecompressFile(current, total);
    };
    archive1_.OnCompressFile = [this](TArchive&, int32_t current, int32_t total) {
        Archive1CompressFile(current, total);
    };
}

void AgentInstall::RefreshInstallPermission() {
    view_.SetButtonVisible(true);
    const ProductFolder folder = FindProductFolder();
    if (!folder) {
        view_.SetLabelText(kNoProductFolderLabel);
        view_.SetButtonEnabled(false);
        view_.ShowWindow();
        report_.PostStatus(ST_NO_PRODUCT_FOLDER);
        return;
    }
    const bool inUse = ProductInUse(*folder + kProductExe, false);
    QString blocked;
    if (!inUse) {
        ProductLock& lock = LockOf(*folder);
        try {
            if (lock.HeldElsewhere()) {
                blocked = (lock.HolderBeatsLong() ? kOtherInstallLongLabel : kOtherInstallHeldLabel)
                              .arg(lock.HolderDetails());
            }
        } catch (const std::exception& e) {
            // The install could not take it either: the window says what to do.
            blocked = kLockUnusableLabel.arg(ShownErrorText(e));
        }
    }
    view_.SetLabelText(inUse                ? kProductInUseLabel
                       : !blocked.isEmpty() ? blocked
                                            : kProductFreeLabel);
    view_.SetButtonEnabled(!inUse && blocked.isEmpty());
    view_.ShowWindow();
}

void AgentInstall::InstallUpdate() {
    if (report_.RefusedWhileBusy(kProductDownloadFailed, ST_INSTALL_FAILED)) {
        return;
    }
    RunScope run(state_);
    const ProductFolder folder = FindProductFolder();
    DeltaInstall delta(state_, report_, downloads_);
    const bool deltaAtHand = folder && delta.Prepare(*folder);
    QString archivePath;
    if (!deltaAtHand && !downloads_.DownloadProduct(archivePath)) {
        return;
    }
    if (folder && TakeProductLock(*folder, kOtherInstallRefused) != LockOutcome::Taken) {
        report_.FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    std::optional<ProductLockHeld> held;
    if (folder) {
        held.emplace(LockOf(*folder));
    }
    if (!RecoverInterruptedInstall(folder)) {
        report_.FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    if (!BackupOrReport(folder)) {
        return;
    }
    if (!folder) {
        report_.FailRun(kNoProductFolderLine, ST_NO_PRODUCT_FOLDER);
        return;
    }
    if (deltaAtHand && InstallFromDelta(delta, *folder)) {
        return;
    }
    if (archivePath.isEmpty() && !downloads_.DownloadProduct(archivePath)) {
        return;
    }
    UnpackOverProduct(archivePath, *folder);
}

void AgentInstall::DownloadOnly() {
    if (report_.RefusedWhileBusy(kProductDownloadFailed, ST_INSTALL_FAILED)) {
        return;
    }
    RunScope run(state_);
    view_.SetButtonVisible(false);
    view_.SetLabelText(kDownloadOnlyLabel);
    view_.ShowWindow();
    const ProductFolder folder = FindProductFolder();
    // The user and the watcher are given the archive itself; a delta offered is kept beside
    // it in the download folder, where the install finds it.
    if (folder) {
        DeltaInstall(state_, report_, downloads_).Prepare(*folder);
    }
    QString archivePath;
    if (!downloads_.DownloadProduct(archivePath)) {
        return;
    }
    view_.SetLabelText(view_.LabelText() + kDownloadOnlyWhere + kDownloadOnlyNameStart +
                       OutsideText(archivePath, kOutsideLineLimit) + kDownloadOnlyNameEnd);
    view_.ShowWindow();
    // Another place's install is not waited for: the download is done, only the backup of a
    // folder that changes under it is left out. A lock that fails by an error would leave out
    // the backup the settings ask for without a reason: the run fails with the cause logged.
    const LockOutcome lock =
        folder ? TakeProductLock(*folder, kOtherInstallNoBackup) : LockOutcome::Taken;
    if (lock == LockOutcome::Failed && state_.settings.BackupWanted()) {
        report_.FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    if (lock == LockOutcome::Taken) {
        std::optional<ProductLockHeld> held;
        if (folder) {
            held.emplace(LockOf(*folder));
        }
        // A journal that cannot be recovered is logged; it does not undo the download.
        RecoverInterruptedInstall(folder);
        if (!BackupOrReport(folder)) {
            return;
        }
    }
    report_.Log(kDownloadFinished);
    report_.PostStatus(ST_PRODUCT_DOWNLOADED);
}

ProductFolder AgentInstall::FindProductFolder() {
    const QString drive = state_.settings.ProductDrive();
    // "nincs", an empty value or any other relative text names no drive.
    if (!QDir::isAbsolutePath(drive)) {
        return std::nullopt;
    }
    const QString folder = ProductFolderOnDrive(drive);
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return folder;
}

bool AgentInstall::ProductInUse(const QString& path, bool withLogLines) {
    if (!QFileInfo::exists(path)) {
        if (withLogLines) {
            report_.Log(kProductMissing);
        }
        return false;
    }
    if (FileInUse(path)) {
        if (withLogLines) {
            report_.Log(kProductInUse);
        }
        return true;
    }
    return false;
}

bool AgentInstall::BackupOrReport(const ProductFolder& folder) {
    try {
        return BackupProduct(folder);
    } catch (const InstallJournal::TakenOver&) {
        archive1_.CloseArchive();
        // Only a backup of a product folder proves the lock.
        ReportTakenOver(*folder);
        return false;
    } catch (const std::exception& e) {
        archive1_.CloseArchive();
        report_.FailRun(kBackupFailed + ShownErrorText(e), ST_INSTALL_FAILED);
        return false;
    }
}

bool AgentInstall::BackupProduct(const ProductFolder& folder) {
    archive1_.CloseArchive();
    if (!state_.settings.BackupWanted()) {
        report_.Log(kNoBackup);
        return true;
    }
    report_.Log(kBackingUp);
    if (!folder) {
        report_.FailRun(kNoProductFolderLine, ST_NO_PRODUCT_FOLDER);
        return false;
    }
    const QString backupFolder = BackupFolder();
    const QString version = InstalledVersion(*folder);
    const std::string target = Native(backupFolder + kBackupFolderName);
    // Left by a killed run; the install lock keeps other agents of this product folder out.
    DurableFile::RemoveLeftovers(target, kPartialMarker);
    std::unique_ptr<FolderBackup> backup;
    try {
        backup = std::make_unique<FolderBackup>(target, kPartialMarker);
    } catch (const std::system_error& e) {
        throw Error(kBackupNotCreated.arg(backupFolder, ErrnoText(e.code().value())));
    }
    // Nothing outside the product folder is read, nor the updater's own hidden folder.
    archive1_.SetFollowFileLinks(false);
    archive1_.SetSkippedFolders({Native(*folder + JournalPlace::kHiddenFolder)});
    ProveLockHeld(*folder);
    backup->Pack(archive1_, Native(*folder));
    // A folder that another member changed meanwhile is no backup of any version.
    ProveLockHeld(*folder);
    PublishBackup(*backup, backupFolder, version);
    return true;
}

QString AgentInstall::BackupFolder() {
    const QString chosen = state_.settings.BackupFolder();
    return QDir::isAbsolutePath(chosen) && QFileInfo(chosen).isDir()
               ? chosen
               : report_.EnsureFolder(state_.setup.exeFolder, kBackupFolderPath);
}

AgentInstall::LockOutcome AgentInstall::TakeProductLock(const QString& folder,
                                                        const QString& busyLine) {
    ProductLock& lock = LockOf(folder);
    try {
        if (lock.TryTake()) {
            return LockOutcome::Taken;
        }
        report_.Log(busyLine + lock.Holder());
        report_.Log(kHolderLine + lock.HolderDetails());
        if (lock.HolderBeatsLong()) {
            report_.Log(kLongHoldAdvice);
        }
        return LockOutcome::HeldElsewhere;
    } catch (const std::exception& e) {
        report_.Log(kInstallLockFailed + ShownErrorText(e));
        report_.Log(kLockUnusableAdvice);
        return LockOutcome::Failed;
    }
}

void AgentInstall::ReportTakenOver(const QString& folder) {
    report_.FailRun(kInstallTakenOver + LockOf(folder).HolderDetails(), ST_INSTALL_FAILED);
}

InstallJournal::Owner AgentInstall::JournalOwnerOf(const QString& folder) {
    InstallJournal::Owner owner = LockOf(folder).JournalOwner();
    owner.cleared = [this](const QString& path) { report_.Log(kForeignEntryRemoved + path); };
    return owner;
}

void AgentInstall::RecoverAtStart(const ProductFolder& folder) {
    if (!folder || JournalPlace(*folder).Existing().isEmpty() ||
        TakeProductLock(*folder, kOtherInstallLeftAlone) != LockOutcome::Taken) {
        return;
    }
    const ProductLockHeld held(LockOf(*folder));
    RecoverInterruptedInstall(folder);
}

bool AgentInstall::RecoverInterruptedInstall(const ProductFolder& folder) {
    if (!folder) {
        return true;
    }
    try {
        switch (InstallJournal(*folder, {}, JournalOwnerOf(*folder)).Recover()) {
        case InstallJournal::Recovery::Nothing:
            break;
        case InstallJournal::Recovery::RolledBack:
            report_.Log(kInterruptedInstallUndone + *folder);
            break;
        case InstallJournal::Recovery::Completed:
            report_.Log(kInterruptedInstallFinished + *folder);
            break;
        }
        return true;
    } catch (const InstallJournal::TakenOver&) {
        report_.Log(kInstallTakenOver + LockOf(*folder).HolderDetails());
        return false;
    } catch (const std::exception& e) {
        report_.Log(kInterruptedInstallStuck + ShownErrorText(e));
        return false;
    }
}

AgentInstall::SwapKind AgentInstall::Installing() {
    return {InstallJournal::Leftovers::Kept, kInstallFinished, ST_INSTALLED};
}

void AgentInstall::UnpackOverProduct(const QString& archivePath, const QString& folder,
                                     const SwapKind& kind) {
    // Every way out of the run leaves the archive closed.
    struct CloseOnExit {
        TArchive& archive;
        ~CloseOnExit() { archive.CloseArchive(); }
    } closeOnExit{archive1_};
    try {
        archive1_.OpenArchive(archivePath.toStdString());
    } catch (const std::exception& e) {
        report_.FailRun(kZipOpenFailed + ShownErrorText(e), ST_INSTALL_FAILED);
        return;
    }
    // A file that is no ZIP archive at all opens without an error; it is as damaged as one
    // with bad entries and must not end as a successful install.
    if (!archive1_.IsZipFile() || archive1_.BadEntriesFound()) {
        report_.FailRun(kZipDamaged, ST_INSTALL_FAILED);
        return;
    }
    SwapIn(
        folder,
        [this](const QString& staging) {
            archive1_.ExtractAllTo(staging.toStdString());
            return std::optional(ModesKeptFromOldFiles(archive1_));
        },
        [this] { archive1_.CloseArchive(); }, kind);
}

bool AgentInstall::InstallFromDelta(DeltaInstall& delta, const QString& folder) {
    return SwapIn(
               folder,
               [this, &delta, &folder](const QString& staging) {
                   return delta.Build(folder, staging, [this](qint64 done, qint64 total) {
                       Archive1DecompressFile(done, total);
                   });
               },
               [&delta] { delta.LogUsed(); }, Installing()) != SwapOutcome::NotFitting;
}

AgentInstall::SwapOutcome AgentInstall::SwapIn(const QString& folder, const Stage& stage,
                                               const std::function<void()>& swapped,
                                               const SwapKind& kind) {
    if (ProductInUse(folder + kProductExe, true)) {
        report_.FailRun(QString(), ST_INSTALL_FAILED);
        return SwapOutcome::Failed;
    }
    view_.SetProgressPosition(0);
    InstallJournal journal(folder, state_.setup.installStepHook, JournalOwnerOf(folder));
    try {
        const ProvenWhileUnpacking proven(*this, folder);
        const std::optional<QHash<QString, bool>> kept = stage(journal.BeginStaging());
        if (!kept) {
            journal.Recover();
            return SwapOutcome::NotFitting;
        }
        journal.Swap(*kept, kind.leftovers);
    } catch (const InstallJournal::TakenOver&) {
        ReportTakenOver(folder);
        return SwapOutcome::Failed;
    } catch (const std::exception& e) {
        // Once marked done the new version is whole: what failed after it is only clean-up.
        if (!journal.Done()) {
            UndoFailedInstall(journal, e);
            return SwapOutcome::Failed;
        }
    }
    view_.SetProgressPosition(0);
    swapped();
    ReportInstalled(folder, journal, kind);
    return SwapOutcome::Installed;
}

void AgentInstall::UndoFailedInstall(InstallJournal& journal, const std::exception& cause) {
    report_.Log(kUnpackFailed);
    report_.Log(kFailureCause + ShownErrorText(cause));
    try {
        journal.Recover();
        report_.Log(kPreviousVersionRestored);
    } catch (const std::exception& e) {
        report_.Log(kRestoreFailed + ShownErrorText(e));
    }
    report_.FailRun(QString(), ST_INSTALL_FAILED);
}

void AgentInstall::ReportInstalled(const QString& folder, InstallJournal& journal,
                                   const SwapKind& kind) {
    report_.Log(kUnpacked + folder);
    report_.Log(kind.finishedLine);
    report_.PostStatus(kind.status);
    // Off the user's path: the report is out before the new files are flushed.
    try {
        journal.Finish();
    } catch (const InstallJournal::TakenOver&) {
        report_.Log(kInstallTakenOver + LockOf(folder).HolderDetails());
    } catch (const std::exception& e) {
        report_.Log(kCleanUpLater + ShownErrorText(e));
    }
}

void AgentInstall::ProveLockHeld(const QString& folder) {
    if (!LockOf(folder).JournalOwner().stillHeld()) {
        throw InstallJournal::TakenOver(kJournalTakenOver.arg(folder));
    }
}

AgentInstall::ProvenWhileUnpacking::ProvenWhileUnpacking(AgentInstall& install,
                                                         const QString& folder)
    : install_(install) {
    install_.unpackFolder_ = folder;
    install_.lastProof_.start();
}

AgentInstall::ProvenWhileUnpacking::~ProvenWhileUnpacking() {
    install_.unpackFolder_.clear();
}

void AgentInstall::Archive1DecompressFile(qint64 current, qint64 total) {
    // Unpacking writes into the journal's staging folder: a run stopped past the stale limit
    // must not write into the staging of the member that took over.
    if (!unpackFolder_.isEmpty() && lastProof_.elapsed() >= kUnpackProofMs) {
        ProveLockHeld(unpackFolder_);
        lastProof_.restart();
    }
    if (total != view_.ProgressMaximum()) {
        view_.SetProgressPosition(0);
        view_.SetProgressMaximum(total);
    }
    view_.SetProgressPosition(current);
    view_.ProcessEvents();
}

void AgentInstall::Archive1CompressFile(qint64 current, qint64 total) {
    Archive1DecompressFile(current, total);
}

} // namespace km
