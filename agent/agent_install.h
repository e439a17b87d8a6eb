#pragma once

#include "agent/agent_downloads.h"
#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "agent/agent_view.h"
#include "agent/backup_source.h"
#include "agent/delta_install.h"
#include "agent/install_journal.h"
#include "agent/product_folder.h"
#include "agent/product_lock.h"
#include "zip/archive.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace km {

// Putting a new product version in place: the install permission, the backup of the product
// folder, the one journalled swap-in of a new version (unpacked from the full archive or
// built from a delta), and the recovery of an install an earlier run left half done.
class AgentInstall {
public:
    AgentInstall(AgentState& state, AgentReport& report, AgentView& view,
                 AgentDownloads& downloads);

    // Shows whether the install may start now (the product is free) in the window.
    void RefreshInstallPermission();
    // Downloads, recovers, backs up and unpacks; ends with a status to the watcher.
    void InstallUpdate();
    // As InstallUpdate without the unpack: the archive stays in the download folder.
    void DownloadOnly();
    // As InstallUpdate with the tested backup in place of a download (agent_install_restore.cpp):
    // under the install lock the backup is tested again, the product folder backed up when
    // the settings want it and the backup swapped in all or nothing; ends with ST_RESTORED.
    void RestoreBackup(BackupSource& backup);
    // Where backups go: "MentesekHelye" when that folder exists, else the archive folder's.
    QString BackupFolder();

    // The product folder of the settings' drive, looked for again at each call.
    ProductFolder FindProductFolder();
    // True when the product's executable at path runs.
    bool ProductInUse(const QString& path, bool withLogLines);
    // Packs the product folder into a new backup when the settings want one; false (logged,
    // status posted) when the run must stop. Throws when the backup fails.
    bool BackupProduct(const ProductFolder& folder);
    // Finishes an install that an earlier run left half done, with its log line; the
    // product folder's lock is held. False (logged) when that was not possible.
    bool RecoverInterruptedInstall(const ProductFolder& folder);
    // At start-up: the same, under the product folder's lock, unless another place
    // installs (logged; its journal is left alone).
    void RecoverAtStart(const ProductFolder& folder);

    // Progress of unpacking and packing.
    void Archive1DecompressFile(qint64 current, qint64 total);
    void Archive1CompressFile(qint64 current, qint64 total);

private:
    // What a swap-in does with the files the archive lacks, and how it ends when it went
    // through: its last log line and its status.
    struct SwapKind {
        InstallJournal::Leftovers leftovers;
        QString finishedLine;
        int status;
    };
    static SwapKind Installing();
    // The archive part of an install: open, check, in-use test, unpack all or nothing, report.
    void UnpackOverProduct(const QString& archivePath, const QString& folder,
                           const SwapKind& kind = Installing());
    // Builds and swaps in the release from the prepared delta. True when the run ended here
    // (installed, or failed and reported); false when the delta did not fit (logged, the
    // product folder unchanged) and the full archive must serve.
    bool InstallFromDelta(DeltaInstall& delta, const QString& folder);

    // Fills the journal's staging folder with the new version: the staged files whose
    // replaced file lends its mode, or nullopt when it does not fit.
    using Stage = std::function<std::optional<QHash<QString, bool>>(const QString& staging)>;
    enum class SwapOutcome { Installed, Failed, NotFitting };
    // Swaps a new version into the product folder all or nothing: the in-use test, the
    // staging through stage, the journalled swap, its undo on a failure and the report.
    // swapped runs once the new version is in place, before the report. Installed and Failed
    // end the run (reported); NotFitting leaves the product folder as it was.
    SwapOutcome SwapIn(const QString& folder, const Stage& stage,
                       const std::function<void()>& swapped, const SwapKind& kind);

    // Shared by InstallUpdate and DownloadOnly: false when the run must stop here.
    bool BackupOrReport(const ProductFolder& folder);
    enum class LockOutcome { Taken, HeldElsewhere, Failed };
    // Takes the product folder's lock for a run; when it was not taken, logged with busyLine
    // and the holder, or with the error's cause.
    LockOutcome TakeProductLock(const QString& folder, const QString& busyLine);
    // The lock of the product folder, one object across a run and the window's polls.
    ProductLock& LockOf(const QString& folder) {
        return ProductLock::For(productLock_, folder, state_.setup.installLockStale,
                                state_.setup.installStepHook);
    }
    // What a journal of the folder proves its owner by.
    InstallJournal::Owner JournalOwnerOf(const QString& folder);
    // Throws InstallJournal::TakenOver once another member took the folder's lock over.
    void ProveLockHeld(const QString& folder);
    // The run's end after the lock was taken over: logged with who holds it now, failed;
    // nothing is undone, the new owner has the journal.
    void ReportTakenOver(const QString& folder);
    // Has the unpack's progress prove the lock now and then for its lifetime.
    class ProvenWhileUnpacking {
    public:
        ProvenWhileUnpacking(AgentInstall& install, const QString& folder);
        ~ProvenWhileUnpacking();
        ProvenWhileUnpacking(const ProvenWhileUnpacking&) = delete;
        ProvenWhileUnpacking& operator=(const ProvenWhileUnpacking&) = delete;

    private:
        AgentInstall& install_;
    };
    // A swap that failed before its done mark: the cause logged, the old version put back
    // (logged), the run failed.
    void UndoFailedInstall(InstallJournal& journal, const std::exception& cause);
    // The log lines and status of a new version in place, then the journal's clean-up, which
    // may fail and be finished by a later start.
    void ReportInstalled(const QString& folder, InstallJournal& journal,
                         const SwapKind& kind = Installing());

    AgentState& state_;
    AgentReport& report_;
    AgentView& view_;
    AgentDownloads& downloads_;
    TArchive archive1_;
    std::unique_ptr<ProductLock> productLock_;
    // The product folder of an unpack going on, and when it last proved the lock.
    QString unpackFolder_;
    QElapsedTimer lastProof_;
};

} // namespace km
