#pragma once

#include "platform/autostart.h"
#include "watcher/settings_choice.h"
#include "watcher/watcher_deps.h"
#include "watcher/watcher_state.h"
#include "watcher/watcher_view.h"

#include <QString>

#include <functional>

namespace km {

// The settings area's logic: shows the stored settings, knows whether the form holds edits not
// saved yet, validates and stores them (the save button) or drops them (the cancel button, or
// the window closing). The proxy panel's changes are stored at once instead.
//
// Nothing is stored once the watcher quits or when the start-up did not reach the settings
// file. A failed write throws km::Error; what was written before stays written.
class SettingsEditing {
public:
    // periodChanged is told of a newly stored period of days.
    SettingsEditing(const WatcherDeps& deps, WatcherView& view, AutostartEntries& autostart,
                    WatcherState& state, std::function<void(int periodDays)> periodChanged);

    // Shows the stored settings and the proxy panel's stored values.
    void Load();
    void LoadProxy();

    bool HasUnsavedEdits() const { return edited_; }
    // The user changed a value of the form.
    void MarkEdited();
    // The user chose a product drive: stored at once, and an edit of the form.
    void ChooseProductDrive(const QString& driveRoot);
    // Validates and stores the form's values; refused with a message, the edits stay.
    void Save();
    // Shows the stored settings again; the edits are gone even when that fails.
    void Discard();
    // The window hides: unsaved edits are dropped.
    void WindowClosing();

    void StoreProxyFlag(const QString& key, bool checked);
    // Stores the proxy panel's texts, or shows the stored ones again.
    void SaveProxyTexts();
    void ShowStoredProxyTexts();

private:
    SettingsChoice StoredChoice();
    bool Store(const SettingsChoice& choice);
    bool Writable() const { return state_.FSettings && !state_.FQuitting; }
    void SetEdited(bool edited);

    WatcherDeps deps_;
    WatcherView& view_;
    AutostartEntries& autostart_;
    WatcherState& state_;
    std::function<void(int)> periodChanged_;
    bool edited_ = false;
};

} // namespace km
