#include "watcher/watcher_core.h"

#include "shared/error.h"
#include "shared/keys.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "watcher/product_drive_scan.h"
#include "watcher/schedule.h"
#include "watcher/watcher_texts.h"

#include <utility>

namespace km {

WatcherCore::WatcherCore(const WatcherDeps& deps, WatcherView& view,
                         std::unique_ptr<InstanceLock> atom)
    : deps_(deps), view_(view),
      agent_(deps.exeFolder, deps.channel, deps.launcher, deps.dialogs, deps.clock),
      autostart_(deps.dialogs, deps.autostartFolder),
      statuses_(deps, view, agent_, state_, [this] { Kilp1Click(); }),
      startUp_(deps, view, agent_, state_, statuses_, [this] { Kilp1Click(); }),
      FAtom(std::move(atom)) {}

QString WatcherCore::ExecutablePath() const {
    return deps_.exeFolder + kWatcherExe;
}

void WatcherCore::Button2Click() {
    if (state_.FQuitting) {
        return;
    }
    agent_.LaunchAgent(kArgAutomatic);
    state_.FManualCheck = true;
}

void WatcherCore::Megnz1Click() {
    if (state_.FQuitting) {
        return;
    }
    view_.ShowFromTray();
    try {
        statuses_.ProcessPendingUpdates();
    } catch (const std::exception& e) {
        deps_.dialogs.ShowError(ShownErrorText(e));
    }
}

void WatcherCore::Kilp1Click() {
    if (state_.FQuitting) {
        return;
    }
    FAtom.reset();
    // The settings file and the baseline stay allocated until the window is destroyed: a
    // handler interrupted by a message box may still be on the stack, and every handler
    // returns at once from now on.
    state_.FQuitting = true;
    view_.CloseForQuit();
}

void WatcherCore::OnChannelMessage(int message, int code, int /*param*/) {
    if (message == WM_WATCHER_STATUS) {
        HandleStatus(code);
    }
}

SettingsChoice WatcherCore::ReadSettingsChoice() {
    SettingsChoice choice;
    choice.autostart = autostart_.HasRunEntry(kWatcherAppTitle);
    if (!state_.FSettings) {
        return choice;
    }
    choice.periodItem = PeriodItem(state_.FSettings->Period());
    const std::optional<OperatingMode> mode = state_.FSettings->Mode();
    choice.modeItem = mode ? int(*mode) - 1 : -1;
    choice.downloadFolder = state_.FSettings->DownloadFolder();
    choice.backup = state_.FSettings->Backup();
    choice.backupFolder = state_.FSettings->BackupFolder();
    const ProductDriveScan scan = ScanProductDrives(deps_.mounts, state_.FSettings->ProductDrive());
    choice.drives = scan.drives;
    choice.driveItem = scan.savedItem;
    return choice;
}

bool WatcherCore::SaveSettings(const SettingsChoice& choice) {
    if (!state_.FSettings || state_.FQuitting) {
        return false;
    }
    if (choice.modeItem == 2 && choice.driveItem < 0) {
        deps_.dialogs.ShowMessage(kTextCannotChooseInstall);
        return false;
    }
    if (choice.backup && choice.driveItem < 0) {
        deps_.dialogs.ShowMessage(kTextCannotBackup);
        return false;
    }
    if (choice.autostart) {
        autostart_.AddRunEntry(kWatcherAppTitle, ExecutablePath());
    } else {
        autostart_.RemoveRunEntry(kWatcherAppTitle);
    }
    // A stored period the list does not offer stays as it is.
    if (choice.periodItem >= 0 && choice.periodItem < static_cast<int>(std::size(kPeriodItems))) {
        const int period = kPeriodItems[choice.periodItem];
        state_.FSettings->SetPeriod(period);
        startUp_.PeriodChanged(period);
    }
    state_.FSettings->SetBackup(choice.backup);
    if (choice.modeItem >= 0) {
        state_.FSettings->SetMode(OperatingMode(choice.modeItem + 1));
    }
    state_.FSettings->SetDownloadFolder(choice.downloadFolder);
    state_.FSettings->SetBackupFolder(choice.backupFolder);
    state_.FSettings->SetProductDrive(choice.ChosenDrive());
    return true;
}

void WatcherCore::StoreProductDrive(const QString& driveRoot) {
    if (state_.FSettings && !state_.FQuitting) {
        state_.FSettings->SetProductDrive(driveRoot);
    }
}

bool WatcherCore::ProxyFlag(const QString& key) const {
    return state_.FSettings && state_.FSettings->ProxyFlag(key);
}

void WatcherCore::StoreProxyFlag(const QString& key, bool checked) {
    if (state_.FSettings && !state_.FQuitting) {
        state_.FSettings->SetProxyFlag(key, checked);
    }
}

ProxyTexts WatcherCore::ReadProxyTexts() const {
    return state_.FSettings ? state_.FSettings->Proxy() : ProxyTexts();
}

void WatcherCore::SaveProxyTexts(const ProxyTexts& texts) {
    if (state_.FSettings && !state_.FQuitting) {
        state_.FSettings->SetProxy(texts);
    }
}

} // namespace km
