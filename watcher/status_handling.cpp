/*
 * Turns each status code the agent reports into the watcher's reaction. HandleStatus filters the
 * code, sends it to one On… handler or to Fail, and shows any exception in an error box.
 * OnDescriptorOk compares a freshly loaded descriptor with the baseline in the shared WatcherState
 * and records each difference as a pending flag in the settings. ProcessPendingUpdates acts on
 * only the first pending flag. Later statuses clear their own flag and call it again, so updates
 * are worked off one round trip with the agent at a time. Notify sends every notification through
 * the Notifier and turns its answer back into a flag change or an agent command.
 */
#include "watcher/status_handling.h"

#include "platform/executable_replace.h"
#include "platform/file_in_use.h"
#include "shared/contract_helpers.h"
#include "shared/descriptor.h"
#include "shared/error.h"
#include "shared/file_errors.h"
#include "shared/keys.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "shared/versions.h"
#include "watcher/watcher_texts.h"

#include <QFileInfo>

#include <utility>

namespace km {
namespace {

// Pause between asking the agent to close if hidden and telling it to close outright; used by
// OnInstalled and OnProductDone.
constexpr int kAgentCloseWaitMs = 2000;
// OnAgentFetched pauses up to kInUseRetries times, kInUsePauseMs each, so it waits at most about
// ten seconds for the target file to come free.
constexpr int kInUseRetries = 10;
constexpr int kInUsePauseMs = 1000;

// Accepts ST_DESCRIPTOR_OK, ST_RESTORED and every code from ST_INSTALL_FAILED to
// ST_PRODUCT_DOWNLOADED inclusive; anything else is dropped by HandleStatus before dispatch.
bool IsKnownStatus(int code) {
    return code == ST_DESCRIPTOR_OK ||
           (code >= ST_INSTALL_FAILED && code <= ST_PRODUCT_DOWNLOADED) || code == ST_RESTORED;
}

} // namespace

// notifier_ is built over the same view and dialogs that the handlers use; quit_ is kept for
// OnWatcherFetched, which leaves the program after handing the swap to the agent.
StatusHandling::StatusHandling(const WatcherDeps& deps, WatcherView& view, AgentLink& agent,
                               WatcherState& state, std::function<void()> quit)
    : deps_(deps), view_(view), agent_(agent), state_(state), quit_(std::move(quit)),
      notifier_(view, deps.dialogs) {}

void StatusHandling::HandleStatus(int code) {
    // Once quitting has begun, statuses are dropped, so no update is started on the way out.
    if (state_.FQuitting || !IsKnownStatus(code)) {
        return;
    }
    // Without a settings object or baseline, no handler can run; the agent is still told to close
    // if hidden.
    if (!state_.Ready()) {
        agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
        return;
    }
    // An exception from any handler, such as the FileError thrown in OnInstalled, ends in an error
    // box here rather than leaving the slot.
    try {
        switch (code) {
        case ST_DESCRIPTOR_OK:
            OnDescriptorOk();
            break;
        case ST_INSTALL_FAILED:
            Fail(code, kTextInstallFailed);
            break;
        case ST_AGENT_FETCH_FAILED:
            Fail(code, kTextAgentFetchFailed);
            break;
        case ST_WATCHER_FETCH_FAILED:
            Fail(code, kTextWatcherFetchFailed);
            break;
        case ST_DESCRIPTOR_FAILED:
            Fail(code, kTextDescriptorFailed);
            break;
        case ST_INSTALLED:
            OnInstalled();
            break;
        case ST_AGENT_FETCHED:
            OnAgentFetched();
            break;
        case ST_WATCHER_FETCHED:
            OnWatcherFetched();
            break;
        case ST_NO_PRODUCT_FOLDER:
            OnProductDone(false);
            break;
        case ST_PRODUCT_DOWNLOADED:
            OnProductDone(true);
            break;
        case ST_RESTORED:
            OnRestored();
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        deps_.dialogs.ShowError(ShownErrorText(e));
    }
}

// Only a failed descriptor fetch clears FManualCheck, because OnDescriptorOk, which clears it
// otherwise, does not run for that check.
void StatusHandling::Fail(int code, const QString& text) {
    Notify(kTitleError, text, NotificationKind::Failure);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    if (code == ST_DESCRIPTOR_FAILED) {
        state_.FManualCheck = false;
    }
}

void StatusHandling::OnDescriptorOk() {
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    // The agent leaves the new descriptor in the program's folder, and it is read from there.
    VersionDescriptor fresh = VersionDescriptor::Load(deps_.exeFolder + kDescriptorFileName);
    view_.SetAvailableVersionText(fresh.Value(kKeyKormalvaVerzio));

    // Each difference sets a pending flag that stays in the settings until the matching status
    // clears it; news records whether any flag was set on this check.
    bool news = false;
    const auto record = [&](const QString& flag) {
        state_.FSettings->SetPending(flag, true);
        news = true;
    };
    // Versions compare with VersionIsNewer, so an equal or older fresh version records nothing;
    // the message compares as plain text, so any change counts.
    if (VersionIsNewer(fresh.Value(kKeyFigyeloVerzio),
                       state_.FBaseline->Value(kKeyFigyeloVerzio))) {
        record(kKeyUjFigyelo);
    }
    if (VersionIsNewer(fresh.Value(kKeyLetoltoVerzio),
                       state_.FBaseline->Value(kKeyLetoltoVerzio))) {
        record(kKeyUjLetolto);
    }
    if (fresh.Value(kKeySzovegesUzenet) != state_.FBaseline->Value(kKeySzovegesUzenet)) {
        record(kKeyUjUzenet);
    }
    if (VersionIsNewer(fresh.Value(kKeyKormalvaVerzio),
                       state_.FBaseline->Value(kKeyKormalvaVerzio))) {
        record(kKeyUjVerzio);
    }
    *state_.FBaseline = std::move(fresh);

    if (news) {
        ProcessPendingUpdates();
    } else {
        // A check the user started gets a "nothing new" report; a timed check stays silent.
        if (state_.FManualCheck) {
            Notify(kTitleCheck, kTextNoNews, NotificationKind::Report);
        }
        agent_.SendAgentCommand(CMD_NO_UPDATE, false);
    }
    // Cleared on every path, so the next timed check reports nothing when there is no news.
    state_.FManualCheck = false;
}

void StatusHandling::OnInstalled() {
    // The flag is cleared and the agent closed before the folder check, so these steps stand even
    // when the throw below follows.
    state_.FSettings->SetPending(kKeyUjVerzio, false);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    view_.SetTrayIconIndex(0);
    deps_.clock.Sleep(kAgentCloseWaitMs);
    agent_.SendAgentCommand(CMD_CLOSE, false);

    const QString drive = state_.FSettings->ProductDrive();
    // An empty folder means no product folder on the chosen drive; the path is then built only for
    // the error text, and the throw reaches HandleStatus's catch without marking anything.
    const QString folder = ProductFolderOnDrive(drive);
    const QString path = folder.isEmpty() ? drive + kProductFolderName + u'/' + kDescriptorFileName
                                          : InstalledDescriptorPath(folder);
    if (folder.isEmpty()) {
        // Never write beside whatever folder the program happens to run in.
        throw FileError(FileAction::Write, path, QStringLiteral("The folder does not exist."));
    }
    const QString baselineVersion = state_.FBaseline->Value(kKeyKormalvaVerzio);
    // The label shows the version that MarkInstalledDescriptor returns, followed by " +"; the
    // notification title uses the baseline version instead.
    const QString version = MarkInstalledDescriptor(path, baselineVersion);
    view_.SetInstalledVersionText(version + QStringLiteral(" +"));
    Notify(kTitleUpdatePrefix + baselineVersion, kTextInstalled, NotificationKind::Report);
}

// The product folder holds a backup's version again, marked or not. The installed
// descriptor is the backup's own and is left as it is; the baseline takes the restored
// version, so the next check offers what is newer again.
void StatusHandling::OnRestored() {
    state_.FSettings->SetPending(kKeyUjVerzio, false);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    view_.SetTrayIconIndex(0);
    const QString folder = ProductFolderOnDrive(state_.FSettings->ProductDrive());
    // With no product folder the text is kVersionUnknown; when the text left after
    // WithoutInstalledMarker is not a version, the baseline falls back to kVersionZero.
    const QString installed = folder.isEmpty() ? kVersionUnknown : InstalledVersion(folder);
    const QString version = WithoutInstalledMarker(installed);
    state_.FBaseline->SetValue(kKeyKormalvaVerzio, IsVersionText(version) ? version : kVersionZero);
    view_.SetInstalledVersionText(InstalledVersionDisplay(installed));
    // The version part of the title is empty when no version could be read; trimmed() removes
    // blank edges from the result.
    const QString title = kTitleRestorePrefix + (IsVersionText(version) ? version : QString());
    Notify(title.trimmed(), kTextRestored, NotificationKind::Report);
}

void StatusHandling::OnAgentFetched() {
    agent_.SendAgentCommand(CMD_CLOSE, false);
    // The executable can be replaced only after the agent has exited; if it does not go, nothing
    // is copied and kKeyUjLetolto stays set.
    if (!agent_.WaitForAgentGone()) {
        deps_.dialogs.ShowMessage(kTextAgentDidNotExit);
        return;
    }
    const QString fileName = UrlFileName(state_.FBaseline->Value(kKeyLetoltoCim));
    const QString versionFolder = kAgentDownloadPrefix + state_.FBaseline->Value(kKeyLetoltoVerzio);
    // The file name from the download address and the version folder are refused unless
    // IsSingleName accepts them, before either is joined into a path.
    if (!IsSingleName(fileName) || !IsSingleName(versionFolder)) {
        deps_.dialogs.ShowMessage(kTextAgentCopyFailed);
        return;
    }
    // For example, file name a.exe and version 2.1 give exeFolder + kArchiveFolderName + "/" +
    // kAgentDownloadPrefix + "2.1/a.exe" as source and exeFolder + "a.exe" as target.
    const QString source =
        deps_.exeFolder + kArchiveFolderName + u'/' + versionFolder + u'/' + fileName;
    const QString target = deps_.exeFolder + fileName;
    // A missing target is no file in use: there is nothing to wait for.
    for (int tries = 0; tries < kInUseRetries && QFileInfo::exists(target) && FileInUse(target);
         ++tries) {
        deps_.clock.Sleep(kInUsePauseMs);
    }
    // When the retries run out, the replacement is still attempted; any failure is reported as
    // kTextAgentCopyFailed, and the flag stays set.
    try {
        ReplaceExecutable(source, target);
    } catch (const std::exception&) {
        deps_.dialogs.ShowMessage(kTextAgentCopyFailed);
        return;
    }
    // The flag is cleared only after a successful replacement; ProcessPendingUpdates then moves on
    // to the next pending update.
    state_.FSettings->SetPending(kKeyUjLetolto, false);
    ProcessPendingUpdates();
}

void StatusHandling::OnWatcherFetched() {
    // The flag is cleared before quitting. The swap command depends on whether the window is shown
    // now, and quit_ then ends this watcher.
    state_.FSettings->SetPending(kKeyUjFigyelo, false);
    if (view_.IsWindowShown()) {
        agent_.SendAgentCommand(CMD_SWAP_WATCHER, true);
    } else {
        agent_.SendAgentCommand(CMD_SWAP_WATCHER_HIDDEN, true);
    }
    quit_();
}

void StatusHandling::OnProductDone(bool downloaded) {
    // Both outcomes clear kKeyUjVerzio. Only a real download closes the agent fully after the
    // pause; ST_NO_PRODUCT_FOLDER reports that installing was skipped.
    state_.FSettings->SetPending(kKeyUjVerzio, false);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    view_.SetTrayIconIndex(0);
    const QString version = state_.FBaseline->Value(kKeyKormalvaVerzio);
    if (!downloaded) {
        Notify(kTitleUpdatePrefix + version, kTextInstallSkipped, NotificationKind::Report);
        return;
    }
    deps_.clock.Sleep(kAgentCloseWaitMs);
    agent_.SendAgentCommand(CMD_CLOSE, false);
    Notify(kTitleDownloadPrefix + version, kTextDownloaded, NotificationKind::Report);
}

// Reads all four flags and sets the tray icon to 1 if any is set. It then acts on only the first
// by priority: agent, watcher, message, version. For example, with both message and version
// pending, only the message is shown; reading it clears kKeyUjUzenet and calls back here, which
// then offers the version.
bool StatusHandling::ProcessPendingUpdates() {
    if (!state_.Ready()) {
        return false;
    }
    const bool newAgent = state_.FSettings->Pending(kKeyUjLetolto);
    const bool newWatcher = state_.FSettings->Pending(kKeyUjFigyelo);
    const bool newMessage = state_.FSettings->Pending(kKeyUjUzenet);
    const bool newVersion = state_.FSettings->Pending(kKeyUjVerzio);
    const bool pending = newAgent || newWatcher || newMessage || newVersion;
    view_.SetTrayIconIndex(pending ? 1 : 0);

    if (newAgent) {
        agent_.SendAgentCommand(CMD_FETCH_AGENT, true);
    } else if (newWatcher) {
        agent_.SendAgentCommand(CMD_FETCH_WATCHER, true);
    } else if (newMessage) {
        Notify(kTitleInfo, state_.FBaseline->Value(kKeySzovegesUzenet),
               NotificationKind::MakerMessage);
    } else if (newVersion) {
        const QString title = kTitleUpdatePrefix + state_.FBaseline->Value(kKeyKormalvaVerzio);
        // With no operating mode there is no text, so the version is not offered, although the
        // icon stays at 1.
        if (const std::optional<QString> text = NewVersionText()) {
            Notify(title, *text, NotificationKind::NewVersion);
        }
    }
    return pending;
}

// Tell mode points to the home page. Download mode names the download folder, shortened by
// OutsideText to kOutsideLineLimit. Install mode returns the baseline's kKeyKormalvaUzenet value
// as it stands.
std::optional<QString> StatusHandling::NewVersionText() const {
    const std::optional<OperatingMode> mode = state_.FSettings->Mode();
    if (!mode) {
        return std::nullopt;
    }
    switch (*mode) {
    case OperatingMode::Tell:
        return kTextTellPrefix + deps_.homePage + kTextTellSuffix;
    case OperatingMode::Download:
        return kTextDownloadPrefix +
               OutsideText(state_.FSettings->DownloadFolder(), kOutsideLineLimit) +
               kTextDownloadSuffix;
    case OperatingMode::Install:
        return state_.FBaseline->Value(kKeyKormalvaUzenet);
    }
    // Reached only for a mode value outside the three listed.
    return std::nullopt;
}

void StatusHandling::Notify(const QString& title, const QString& text, NotificationKind kind) {
    // Without a settings object, balloons count as wanted.
    const bool balloonsWanted = !state_.FSettings || state_.FSettings->BalloonsWanted();
    switch (notifier_.Show(title, text, kind, balloonsWanted)) {
    // The answers come from the box shown in place of a balloon. A read message clears its flag
    // and moves on to the next pending update, which may call Notify again.
    case NotificationAnswer::MessageRead:
        if (state_.Ready()) {
            state_.FSettings->SetPending(kKeyUjUzenet, false);
            ProcessPendingUpdates();
        }
        break;
    case NotificationAnswer::GoAhead:
        // No install request is sent once quitting has begun.
        if (!state_.FQuitting) {
            agent_.SendAgentCommand(CMD_REQUEST_INSTALL, true);
        }
        break;
    case NotificationAnswer::None:
        break;
    }
}

// A pending message takes precedence over a pending version, as in ProcessPendingUpdates. Tell
// mode just clears the version flag. Download and Install hand the work to the agent and leave the
// flag for the agent's later status to clear.
void StatusHandling::TrayIcon1BalloonHintClick() {
    if (!state_.Ready()) {
        return;
    }
    try {
        if (state_.FSettings->Pending(kKeyUjUzenet)) {
            state_.FSettings->SetPending(kKeyUjUzenet, false);
            ProcessPendingUpdates();
            return;
        }
        if (!state_.FSettings->Pending(kKeyUjVerzio)) {
            return;
        }
        const std::optional<OperatingMode> mode = state_.FSettings->Mode();
        if (!mode) {
            return;
        }
        switch (*mode) {
        case OperatingMode::Tell:
            state_.FSettings->SetPending(kKeyUjVerzio, false);
            break;
        case OperatingMode::Download:
            agent_.SendAgentCommand(CMD_DOWNLOAD_PRODUCT, true);
            break;
        case OperatingMode::Install:
            agent_.SendAgentCommand(CMD_REQUEST_INSTALL, true);
            break;
        }
    } catch (const std::exception& e) {
        deps_.dialogs.ShowError(ShownErrorText(e));
    }
}

} // namespace km
