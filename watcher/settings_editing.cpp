/*
 * Keeps the settings form and the settings file in step. StoredChoice reads the file into a
 * SettingsChoice for the view, and Store writes a form's choice back after checking it. The
 * edited_ flag, mirrored to the view's save and cancel buttons by SetEdited, records unsaved form
 * changes, while a drive choice and proxy changes are written at once. Every write first asks
 * Writable.
 */
#include "watcher/settings_editing.h"

#include "shared/keys.h"
#include "shared/protocol.h"
#include "watcher/product_drive_scan.h"
#include "watcher/schedule.h"
#include "watcher/watcher_texts.h"

#include <iterator>
#include <utility>

namespace km {

SettingsEditing::SettingsEditing(const WatcherDeps& deps, WatcherView& view,
                                 AutostartEntries& autostart, WatcherState& state,
                                 std::function<void(int)> periodChanged)
    : deps_(deps), view_(view), autostart_(autostart), state_(state),
      periodChanged_(std::move(periodChanged)) {}

void SettingsEditing::Load() {
    view_.ShowSettingsChoice(StoredChoice());
}

void SettingsEditing::LoadProxy() {
    const bool stored = state_.FSettings != nullptr;
    view_.ShowProxyFlags(stored && state_.FSettings->ProxyFlag(kKeyProxyKell),
                         stored && state_.FSettings->ProxyFlag(kKeyProxyAuto));
    ShowStoredProxyTexts();
}

void SettingsEditing::MarkEdited() {
    SetEdited(true);
}

void SettingsEditing::ChooseProductDrive(const QString& driveRoot) {
    SetEdited(true);
    // The edit is marked even when nothing can be written.
    if (Writable()) {
        state_.FSettings->SetProductDrive(driveRoot);
    }
}

void SettingsEditing::Save() {
    if (Store(view_.SettingsChoiceOnForm())) {
        SetEdited(false);
    }
}

void SettingsEditing::Discard() {
    // The flag is cleared before Load, so a failing reload still leaves the form unedited.
    SetEdited(false);
    Load();
}

void SettingsEditing::WindowClosing() {
    if (edited_) {
        Discard();
    }
}

void SettingsEditing::StoreProxyFlag(const QString& key, bool checked) {
    if (Writable()) {
        state_.FSettings->SetProxyFlag(key, checked);
    }
}

void SettingsEditing::SaveProxyTexts() {
    if (Writable()) {
        state_.FSettings->SetProxy(view_.ProxyTextsOnForm());
    }
}

void SettingsEditing::ShowStoredProxyTexts() {
    view_.ShowProxyTexts(state_.FSettings ? state_.FSettings->Proxy() : ProxyTexts());
}

SettingsChoice SettingsEditing::StoredChoice() {
    SettingsChoice choice;
    // The autostart box comes from the run entry, so it is filled even without a settings file.
    choice.autostart = autostart_.HasRunEntry(kWatcherAppTitle);
    if (!state_.FSettings) {
        return choice;
    }
    choice.periodItem = PeriodItem(state_.FSettings->Period());
    const std::optional<OperatingMode> mode = state_.FSettings->Mode();
    // Stored modes 1 to 3 become items 0 to 2.
    choice.modeItem = mode ? int(*mode) - 1 : -1;
    choice.downloadFolder = state_.FSettings->DownloadFolder();
    choice.backup = state_.FSettings->Backup();
    choice.backupFolder = state_.FSettings->BackupFolder();
    const ProductDriveScan scan = ScanProductDrives(deps_.mounts, state_.FSettings->ProductDrive());
    choice.drives = scan.drives;
    choice.driveItem = scan.savedItem;
    return choice;
}

bool SettingsEditing::Store(const SettingsChoice& choice) {
    if (!Writable()) {
        return false;
    }
    // Item 2 is mode 3, which needs a chosen product drive, as a backup does.
    if (choice.modeItem == 2 && choice.driveItem < 0) {
        deps_.dialogs.ShowMessage(kTextCannotChooseInstall);
        return false;
    }
    if (choice.backup && choice.driveItem < 0) {
        deps_.dialogs.ShowMessage(kTextCannotBackup);
        return false;
    }
    // The run entry is written before the settings, so if a later write throws, the entry stays
    // changed.
    if (choice.autostart) {
        autostart_.AddRunEntry(kWatcherAppTitle, deps_.exeFolder + kWatcherExe);
    } else {
        autostart_.RemoveRunEntry(kWatcherAppTitle);
    }
    // A stored period the list does not offer stays as it is.
    if (choice.periodItem >= 0 && choice.periodItem < static_cast<int>(std::size(kPeriodItems))) {
        // Example: item 2 gives 7 days, which are stored and passed to periodChanged_.
        const int period = kPeriodItems[choice.periodItem];
        state_.FSettings->SetPeriod(period);
        periodChanged_(period);
    }
    state_.FSettings->SetBackup(choice.backup);
    if (choice.modeItem >= 0) {
        state_.FSettings->SetMode(OperatingMode(choice.modeItem + 1));
    }
    state_.FSettings->SetDownloadFolder(choice.downloadFolder);
    state_.FSettings->SetBackupFolder(choice.backupFolder);
    // When no drive is chosen, an empty root is stored.
    state_.FSettings->SetProductDrive(choice.ChosenDrive());
    return true;
}

void SettingsEditing::SetEdited(bool edited) {
    edited_ = edited;
    view_.ShowUnsavedEdits(edited);
}

} // namespace km
