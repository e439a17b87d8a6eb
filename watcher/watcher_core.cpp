#include "watcher/watcher_core.h"

#include "shared/error.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "shared/start_arguments.h"
#include "watcher/watcher_texts.h"

#include <utility>

namespace km {

WatcherCore::WatcherCore(const WatcherDeps& deps, WatcherView& view,
                         std::unique_ptr<InstanceLock> atom)
    : deps_(deps), view_(view),
      agent_(deps.exeFolder, deps.channel, deps.launcher, deps.dialogs, deps.clock),
      autostart_(deps.dialogs, deps.autostartFolder),
      statuses_(deps, view, agent_, state_, [this] { Kilp1Click(); }),
      settings_(deps, view, autostart_, state_,
                [this](int periodDays) { startUp_.PeriodChanged(periodDays); }),
      startUp_(deps, view, agent_, state_, statuses_, settings_, [this] { Kilp1Click(); }),
      FAtom(std::move(atom)) {}

void WatcherCore::Button2Click() {
    if (state_.FQuitting) {
        return;
    }
    // Agents that know no second argument check as on the schedule.
    agent_.LaunchAgent(QStringList{kArgAutomatic, kArgUserAsked});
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

} // namespace km
