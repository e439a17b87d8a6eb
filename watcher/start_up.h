#pragma once

#include "watcher/agent_link.h"
#include "watcher/settings_editing.h"
#include "watcher/status_handling.h"
#include "watcher/watcher_deps.h"
#include "watcher/watcher_state.h"
#include "watcher/watcher_view.h"

#include <QDate>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace km {

// The watcher's start-up and the check timer it sets going: loads the baseline and the
// settings, writes the defaults, shows the versions, and then acts on the start argument.
//
// When a start-up step fails, the error is shown and the later steps do not run; the state
// then lacks its settings file object or baseline, which the other handlers check.
class StartUp {
public:
    // quit is the way out the tray menu's "Kilép" takes.
    StartUp(const WatcherDeps& deps, WatcherView& view, AgentLink& agent, WatcherState& state,
            StatusHandling& statuses, SettingsEditing& settings, std::function<void()> quit);

    // The start-up sequence for the first command-line argument (empty when none).
    void FormCreate(const QString& argument);

    // A tick of the check timer: starts the agent for a check and sets the next tick.
    void Timer1Timer();

    // A new period of days takes effect at once when it ticks sooner than the running timer.
    void PeriodChanged(int periodDays);

    const QTimer& CheckTimer() const { return Timer1; }

private:
    void RunStartUp(const QString& argument);
    void ShowInstalledVersion(std::optional<OperatingMode> mode, const QString& productDrive);
    void StartMode(const QString& argument, const QDate& due, int period);
    void ScheduleStep();

    WatcherDeps deps_;
    WatcherView& view_;
    AgentLink& agent_;
    WatcherState& state_;
    StatusHandling& statuses_;
    SettingsEditing& settings_;
    std::function<void()> quit_;
    QTimer Timer1;
};

} // namespace km
