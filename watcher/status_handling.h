#pragma once

#include "watcher/agent_link.h"
#include "watcher/notifier.h"
#include "watcher/watcher_deps.h"
#include "watcher/watcher_state.h"
#include "watcher/watcher_view.h"

#include <QString>

#include <functional>
#include <optional>

namespace km {

// What the watcher does on each status of the agent, and the pending updates the statuses
// leave in the settings, worked off one at a time: a new agent, a new watcher, the maker's
// message, a new product version.
class StatusHandling {
public:
    // quit is the way out the tray menu's "Kilép" takes.
    StatusHandling(const WatcherDeps& deps, WatcherView& view, AgentLink& agent,
                   WatcherState& state, std::function<void()> quit);

    // A status of the agent. Unknown codes are ignored; without settings or baseline the agent
    // is only told to close if hidden. Errors are shown, not thrown.
    void HandleStatus(int code);

    // Acts on the first pending update; true when any is pending.
    bool ProcessPendingUpdates();

    // Shows a notification and acts on the answer of the box shown instead of a balloon.
    void Notify(const QString& title, const QString& text, NotificationKind kind);

    // The user's consent given by clicking a balloon: the maker's message is read, or the new
    // product version is taken as the operating mode says. Errors are shown, not thrown.
    void TrayIcon1BalloonHintClick();

private:
    void OnDescriptorOk();
    void OnInstalled();
    void OnRestored();
    void OnAgentFetched();
    void OnWatcherFetched();
    void OnProductDone(bool downloaded);
    void Fail(int code, const QString& text);
    // The text offering a new product version in the operating mode; none without a mode.
    std::optional<QString> NewVersionText() const;

    WatcherDeps deps_;
    WatcherView& view_;
    AgentLink& agent_;
    WatcherState& state_;
    std::function<void()> quit_;
    Notifier notifier_;
};

} // namespace km
