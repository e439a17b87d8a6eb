#include "agent/agent_install.h"

#include "agent/agent_texts.h"
#include "shared/keys.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"

namespace km {

using namespace agent_texts;

void AgentInstall::RestoreBackup(BackupSource& backup) {
    if (report_.RefusedWhileBusy(kRestoreRefused, ST_INSTALL_FAILED)) {
        return;
    }
    RunScope run(state_);
    const ProductFolder found = FindProductFolder();
    if (!found) {
        report_.FailRun(kNoProductFolderLine, ST_NO_PRODUCT_FOLDER);
        return;
    }
    const QString& folder = *found;
    if (TakeProductLock(folder, kOtherInstallRefused) != LockOutcome::Taken) {
        report_.FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    const ProductLockHeld held(LockOf(folder));
    if (!RecoverInterruptedInstall(folder)) {
        report_.FailRun(QString(), ST_INSTALL_FAILED);
        return;
    }
    // Tested again under the lock: the file may have been changed since the window opened.
    try {
        backup.Test();
    } catch (const std::exception& e) {
        report_.FailRun(kRestoreRefused + ShownErrorText(e), ST_INSTALL_FAILED);
        return;
    }
    // The version being replaced is kept like any other, so a restore can be undone.
    if (!BackupOrReport(folder)) {
        return;
    }
    // Exactly the backup's folder: what a later version added goes too.
    UnpackOverProduct(backup.ArchivePath(), folder,
                      {InstallJournal::Leftovers::Removed,
                       kRestoreFinished.arg(OutsideText(backup.Version()), backup.Path()),
                       ST_RESTORED});
}

} // namespace km
