/*
 * Routes the agent window's events and the watcher's commands to the parts built over one shared
 * AgentState: the version check, the downloads, the install and the watcher swap. Every event runs
 * inside Guarded, so a std::exception ends that event and shows in the error box. FormCreate must
 * come first: it makes the archive folder, opens the log, recovers the product folder and then
 * acts on the first argument. An install or restore begins only with Button2Click, while Timer2
 * keeps refreshing the install permission.
 */
#include "agent/update_agent.h"

#include "agent/agent_texts.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"

#include <QRegularExpression>

#include <utility>

namespace km {

using namespace agent_texts;

// The lambdas capture this and reach install_ and CloseWindow only when called, so it does not
// matter that install_ is built after rollout_.
UpdateAgent::UpdateAgent(AgentSetup setup, AgentView& view, const AgentDeps& deps)
    : state_(std::move(setup)), view_(view), http_(deps.http), dialogs_(deps.dialogs),
      report_(view, deps.channel, deps.clock, state_),
      rollout_(state_, report_, view, deps.http, deps.clock,
               [this] { return install_.FindProductFolder(); }),
      check_(state_, report_, view, deps.http, deps.clock, rollout_),
      downloads_(state_, report_, view, deps.http), install_(state_, report_, view, downloads_),
      swap_(state_, report_, deps.channel, deps.launcher, deps.clock, [this] { CloseWindow(); }) {
    // Until FormCreate reads the settings, requests use the default-constructed proxy_.
    http_.SetProxy(proxy_);
}

// Only std::exception is caught; anything else leaves the event handler.
void UpdateAgent::Guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        dialogs_.ShowError(ShownErrorText(e));
    }
}

void UpdateAgent::FormCreate() {
    const QString& exeFolder = state_.setup.exeFolder;
    state_.archiveDir = report_.EnsureFolder(exeFolder, kArchiveFolderName);
    report_.EnsureFolder(exeFolder, kBackupFolderPath);
    Guarded([this] {
        http_.SetUserAgent(UserAgentText());
        // A bad proxy value throws here, so the log is not opened and nothing after this line
        // runs.
        ApplyProxySettings();
        report_.OpenLog(state_.archiveDir + kLogFileName);
        report_.Log(kStarting);
        // If recovery throws, Guarded ends the step, so no check, timer or restore starts.
        install_.RecoverAtStart(install_.FindProductFolder());
        // Automatic runs the check later on Timer1, manual runs it at once, and restore asks for a
        // restore. Any other argument only opens the log and recovers.
        if (state_.setup.firstArgument == kArgAutomatic) {
            view_.SetTimer1Enabled(true);
        }
        if (state_.setup.firstArgument == kArgManual) {
            check_.CheckVersion();
        }
        if (state_.setup.firstArgument == kArgRestore) {
            RequestRestore();
        }
    });
}

QByteArray UpdateAgent::UserAgentText() {
    ProductFolder folder;
    try {
        // A failed lookup leaves folder default-constructed, and its version then fails the
        // pattern below.
        folder = install_.FindProductFolder();
    } catch (const Error&) {
        // The settings' error shows where the run reads them; the request names no version.
    }
    const QString installed = InstalledProductVersion(folder);
    // Only what a version is made of goes into the header: the installed descriptor is any
    // group member's file.
    static const QRegularExpression versionForm(QStringLiteral("^v?[0-9]{1,9}(\\.[0-9]{1,9}){2}$"));
    const QString product =
        versionForm.match(installed).hasMatch() ? installed : kUserAgentUnknownVersion;
    return (kUserAgentProgram + u'/' + state_.setup.agentVersion + u' ' + kUserAgentProduct + u'/' +
            product)
        .toLatin1();
}

void UpdateAgent::FormClose() {
    state_.closing = true;
}

void UpdateAgent::CloseWindow() {
    FormClose();
    view_.CloseWindow();
}

void UpdateAgent::FormDestroy() {
    report_.Log(kExiting);
    report_.Log(kRunSeparator);
    report_.Log(QString());
    report_.CloseLog();
}

void UpdateAgent::ApplyProxySettings() {
    try {
        // Whatever was read before the failure is still applied, and the error is rethrown so
        // FormCreate stops.
        state_.settings.ReadProxy(proxy_);
    } catch (...) {
        http_.SetProxy(proxy_);
        throw;
    }
    http_.SetProxy(proxy_);
}

void UpdateAgent::WMAgentCommand(int code) {
    Guarded([this, code] {
        switch (code) {
        case CMD_SHOW:
            view_.ShowWindow();
            break;
        case CMD_PASS:
            dialogs_.ShowMessage(kPass);
            break;
        case CMD_REQUEST_INSTALL:
            report_.Log(kRequestingPermission);
            install_.RefreshInstallPermission();
            // Permission is refreshed once at once, then polled by Timer2 at the settings' in-use
            // interval.
            ConfigureInUsePolling();
            view_.SetTimer2Enabled(true);
            break;
        case CMD_CLOSE_IF_HIDDEN:
            if (!view_.WindowVisible()) {
                CloseWindow();
            }
            break;
        case CMD_FETCH_AGENT:
            downloads_.FetchAgent();
            break;
        case CMD_FETCH_WATCHER:
            downloads_.FetchWatcher();
            break;
        case CMD_SWAP_WATCHER:
            swap_.SwapWatcher(true);
            break;
        case CMD_CLOSE:
            CloseWindow();
            break;
        case CMD_NO_UPDATE:
            report_.Log(kNoUpdate);
            if (!view_.WindowVisible()) {
                CloseWindow();
            }
            break;
        case CMD_SWAP_WATCHER_HIDDEN:
            swap_.SwapWatcher(false);
            break;
        case CMD_DOWNLOAD_PRODUCT:
            install_.DownloadOnly();
            break;
        // Codes the agent does not know are ignored.
        default:
            break;
        }
    });
}

void UpdateAgent::Timer1Timer() {
    // Disabling the timer first makes each automatic start check only once, even if the check
    // fails.
    view_.SetTimer1Enabled(false);
    Guarded([this] { check_.CheckVersion(); });
}

void UpdateAgent::Timer2Timer() {
    Guarded([this] { install_.RefreshInstallPermission(); });
}

void UpdateAgent::Button2Click() {
    Guarded([this] {
        // Refused before the poll stops, so the user can press again once the other run ends.
        if (report_.RefusedWhileBusy(kProductDownloadFailed, ST_INSTALL_FAILED)) {
            return;
        }
        view_.SetTimer2Enabled(false);
        view_.SetButtonEnabled(false);
        report_.Log(kPermissionGiven);
        // A pending restore wins over the rollout gate, so a restore is never halted by the
        // rollout.
        if (restore_) {
            // One press, one restore: a later press installs what the watcher offers.
            std::optional<BackupSource> backup = std::exchange(restore_, std::nullopt);
            install_.RestoreBackup(*backup);
            return;
        }
        if (rollout_.HaltsInstall()) {
            return;
        }
        install_.InstallUpdate();
    });
}

// Errors are caught here rather than left to Guarded: the window is shown with the button
// disabled, and the run ends with ST_INSTALL_FAILED.
void UpdateAgent::RequestRestore() {
    try {
        restore_ = BackupSource::Open(state_.setup.secondArgument, install_.BackupFolder());
        restore_->Test();
    } catch (const std::exception& e) {
        restore_.reset();
        const QString line = kRestoreRefused + ShownErrorText(e);
        view_.SetLabelText(line);
        view_.SetButtonEnabled(false);
        view_.ShowWindow();
        report_.FailRun(line, ST_INSTALL_FAILED);
        return;
    }
    report_.Log(kRestoreRequested.arg(restore_->Path(), OutsideText(restore_->Version())));
    // From here it asks for permission the same way CMD_REQUEST_INSTALL does.
    install_.RefreshInstallPermission();
    ConfigureInUsePolling();
    view_.SetTimer2Enabled(true);
}

void UpdateAgent::ConfigureInUsePolling() {
    view_.SetTimer2Interval(state_.settings.InUsePollMs());
}

} // namespace km
