/*
 * Runs the watcher's start. It loads the version descriptor and the settings, writes defaults,
 * shows the stored values and versions, and then acts on the start argument. Timer1 then launches
 * the agent once per period. Its first tick comes five minutes after a due automatic start, and
 * every tick sets the interval again from the stored period, so a changed period takes effect
 * there. PeriodChanged restarts the timer at once only when the new interval is shorter.
 */
#include "watcher/start_up.h"

#include "shared/contract_helpers.h"
#include "shared/dates.h"
#include "shared/descriptor.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "shared/versions.h"
#include "watcher/product_drive_scan.h"
#include "watcher/schedule.h"
#include "watcher/start_defaults.h"
#include "watcher/version_info/version_info.h"
#include "watcher/watcher_texts.h"

#include <utility>

namespace km {

StartUp::StartUp(const WatcherDeps& deps, WatcherView& view, AgentLink& agent, WatcherState& state,
                 StatusHandling& statuses, SettingsEditing& settings, std::function<void()> quit)
    : deps_(deps), view_(view), agent_(agent), state_(state), statuses_(statuses),
      settings_(settings), quit_(std::move(quit)) {
    Timer1.setInterval(kFirstCheckDelayMs);
    QObject::connect(&Timer1, &QTimer::timeout, &Timer1, [this] { Timer1Timer(); });
}

void StartUp::FormCreate(const QString& argument) {
    ReloadVersionInfo();
    view_.SetOwnVersionText(OwnVersionText());
    state_.FManualCheck = false;
    state_.FQuitting = false;
    view_.ShowTrayIcon();
    try {
        RunStartUp(argument);
    } catch (const std::exception& e) {
        // Any exception from the start is shown rather than passed on; whatever was loaded before
        // it stays in state_.
        deps_.dialogs.ShowError(ShownErrorText(e));
    }
}

void StartUp::RunStartUp(const QString& argument) {
    const QString exeFolder = deps_.exeFolder;
    state_.FBaseline = std::make_unique<VersionDescriptor>(
        VersionDescriptor::Load(exeFolder + kDescriptorFileName));
    state_.FSettings =
        std::make_unique<WatcherSettings>(exeFolder + kSettingsFileName, deps_.machineIdPath);

    // A missing next-check date marks a first start.
    if (state_.FSettings->NextCheck() == kMissing) {
        WriteFirstStartDefaults(state_.FSettings->File(), exeFolder,
                                ScanProductDrives(deps_.mounts, kNo).first,
                                deps_.clock.Now().date());
    }
    WriteEveryStartDefaults(state_.FSettings->File());
    // The form is filled here because ShowInstalledVersion reads its drive and backup choice back
    // from it.
    settings_.Load();

    const QString mikor = state_.FSettings->NextCheck();
    const std::optional<OperatingMode> mode = state_.FSettings->Mode();
    const QString productDrive = state_.FSettings->ProductDrive();
    const QDate due = ParseShortDate(mikor);
    view_.SetNextCheckText(ShortDateText(due));
    view_.SetAvailableVersionText(state_.FBaseline->Value(kKeyKormalvaVerzio));

    ShowInstalledVersion(mode, productDrive);

    const QString ownVersion = OwnVersionText();
    if (VersionDiffersInEveryPart(state_.FBaseline->Value(kKeyFigyeloVerzio), ownVersion)) {
        state_.FBaseline->SetValue(kKeyFigyeloVerzio, ownVersion);
    }

    settings_.LoadProxy();
    StartMode(argument, due, state_.FSettings->Period());
}

void StartUp::ShowInstalledVersion(std::optional<OperatingMode> mode, const QString& productDrive) {
    const SettingsChoice shown = view_.SettingsChoiceOnForm();
    // With no drive on the form, an install or a backup setting cannot work, so each is reported
    // and no version is looked up.
    if (shown.driveItem < 0) {
        if (mode == OperatingMode::Install) {
            deps_.dialogs.ShowMessage(kTextNoFolderInstall);
        }
        if (shown.backup) {
            deps_.dialogs.ShowMessage(kTextNoFolderBackup);
        }
        view_.SetInstalledVersionText(kNoProductInstalledText);
        return;
    }
    const QString folder = ProductFolderOnDrive(productDrive);
    const QString installed = folder.isEmpty() ? kVersionUnknown : InstalledVersion(folder);
    // Only install mode with no new version pending adjusts the baseline. Its three cases take an
    // unknown version as zero, take an unmarked differing version as it is, and take a marked,
    // valid, differing version without its marker.
    if (mode == OperatingMode::Install) {
        const bool newVersion = state_.FSettings->Pending(kKeyUjVerzio);
        if (installed == kVersionUnknown && !newVersion) {
            state_.FBaseline->SetValue(kKeyKormalvaVerzio, kVersionZero);
        } else if (!installed.startsWith(kInstalledMarker) && !newVersion &&
                   VersionDiffers(installed, state_.FBaseline->Value(kKeyKormalvaVerzio))) {
            state_.FBaseline->SetValue(kKeyKormalvaVerzio, installed);
        } else if (const QString marked = WithoutInstalledMarker(installed);
                   installed.startsWith(kInstalledMarker) && !newVersion && IsVersionText(marked) &&
                   VersionDiffers(marked, state_.FBaseline->Value(kKeyKormalvaVerzio))) {
            // A version this system installed, yet not the one this watcher last saw: a
            // backup put back, or another workstation's install. What is newer is offered
            // against what is in the folder.
            state_.FBaseline->SetValue(kKeyKormalvaVerzio, marked);
        }
    }
    view_.SetInstalledVersionText(InstalledVersionDisplay(installed));
}

void StartUp::StartMode(const QString& argument, const QDate& due, int period) {
    if (argument == kArgAuto) {
        view_.HideToTray();
        if (statuses_.ProcessPendingUpdates()) {
            return;
        }
        const QDate today = deps_.clock.Now().date();
        // A start that is not due ends the watcher for longer periods; with a daily period the
        // watcher stays in the tray and Timer1 is not started.
        if (!CheckIsDue(today, due, period)) {
            if (period > 1) {
                quit_();
            }
            return;
        }
        // Example: a 7-day period stores today + 7 as the next check, and the timer runs with its
        // five-minute first interval.
        state_.FSettings->SetNextCheck(ShortDateText(today.addDays(period)));
        Timer1.start();
        return;
    }
    if (argument == kArgHidden) {
        view_.HideToTray();
        if (!statuses_.ProcessPendingUpdates()) {
            agent_.LaunchAgent(kArgAutomatic);
        }
        ScheduleStep();
        return;
    }
    if (argument == kArgRestart) {
        view_.HideToTray();
        agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
        // If the agent does not go away, nothing is scheduled.
        if (!agent_.WaitForAgentGone()) {
            return;
        }
        statuses_.ProcessPendingUpdates();
        ScheduleStep();
        return;
    }
    // On a plain start, the agent is told to close only when no pending update was processed.
    if (!statuses_.ProcessPendingUpdates()) {
        agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    }
    ScheduleStep();
}

void StartUp::ScheduleStep() {
    Timer1.setInterval(PeriodIntervalMs(state_.FSettings->Period()));
    Timer1.start();
}

void StartUp::Timer1Timer() {
    if (state_.FQuitting || !state_.FSettings) {
        return;
    }
    // The steps are stop, launch, then restart with the interval read anew, so a period saved
    // since the last tick applies from now on.
    Timer1.stop();
    agent_.LaunchAgent(kArgAutomatic);
    Timer1.setInterval(PeriodIntervalMs(state_.FSettings->Period()));
    Timer1.start();
}

void StartUp::PeriodChanged(int periodDays) {
    const int interval = PeriodIntervalMs(periodDays);
    // Example: 28 days run for 241,920,000 ms, so switching to 7 days (60,480,000 ms) restarts the
    // timer, while a longer period waits for the next tick.
    if (interval < Timer1.interval()) {
        Timer1.stop();
        Timer1.setInterval(interval);
        Timer1.start();
    }
}

} // namespace km
