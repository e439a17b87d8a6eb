#pragma once

#include "platform/autostart.h"
#include "platform/instance_lock.h"
#include "shared/descriptor.h"
#include "watcher/agent_link.h"
#include "watcher/notifier.h"
#include "watcher/settings_editing.h"
#include "watcher/start_up.h"
#include "watcher/status_handling.h"
#include "watcher/watcher_deps.h"
#include "watcher/watcher_state.h"
#include "watcher/watcher_view.h"

#include <QString>
#include <QTimer>

#include <memory>

namespace km {

// The watcher's logic as the main window sees it: it composes the start-up and check timer
// (StartUp), the handling of the agent's statuses and pending updates (StatusHandling) and
// the settings area's logic (SettingsEditing) over one shared WatcherState. The main window
// drives it and shows what it asks for through WatcherView.
//
// When a start-up step fails, the error is shown and the later steps do not run. The watcher
// then stays in the tray: "Kilép", "Megnéz" and "Verzió ellenőrzés" work, and without its
// settings file object or baseline every other operation does nothing, except that a status of
// the agent is answered with CMD_CLOSE_IF_HIDDEN so that a hidden agent does not linger. The
// next start repairs it once a check has laid down a readable cached descriptor.
class WatcherCore {
public:
    WatcherCore(const WatcherDeps& deps, WatcherView& view, std::unique_ptr<InstanceLock> atom);

    // The start-up sequence for the first command-line argument (empty when none).
    void FormCreate(const QString& argument) { startUp_.FormCreate(argument); }

    void Button2Click();
    void Megnz1Click();
    void Kilp1Click();
    void TrayIcon1BalloonHintClick() { statuses_.TrayIcon1BalloonHintClick(); }

    // A message that arrived on the watcher's channel.
    void OnChannelMessage(int message, int code, int param);
    void HandleStatus(int code) { statuses_.HandleStatus(code); }

    // Shows a notification and acts on the answer of the box shown instead of a balloon.
    void Notify(const QString& title, const QString& text, NotificationKind kind) {
        statuses_.Notify(title, text, kind);
    }

    // The settings area.
    SettingsEditing& Settings() { return settings_; }

    // True once the settings file object exists (start-up reached it).
    bool HasSettings() const { return state_.FSettings != nullptr; }
    bool Quitting() const { return state_.FQuitting; }
    bool ManualCheck() const { return state_.FManualCheck; }
    const QTimer& CheckTimer() const { return startUp_.CheckTimer(); }
    const VersionDescriptor* Baseline() const { return state_.FBaseline.get(); }

private:
    WatcherDeps deps_;
    WatcherView& view_;
    AgentLink agent_;
    AutostartEntries autostart_;
    WatcherState state_;
    StatusHandling statuses_;
    SettingsEditing settings_;
    StartUp startUp_;
    // The "KMBent" lock, held from start-up until Kilp1Click.
    std::unique_ptr<InstanceLock> FAtom;
};

} // namespace km
