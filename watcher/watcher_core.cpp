#include "watcher/watcher_core.h"

#include "platform/executable_replace.h"
#include "platform/file_in_use.h"
#include "shared/contract_helpers.h"
#include "shared/dates.h"
#include "shared/error.h"
#include "shared/file_errors.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/versions.h"
#include "watcher/schedule.h"
#include "watcher/start_defaults.h"
#include "watcher/version_info/version_info.h"
#include "watcher/watcher_texts.h"

#include <QFileInfo>

namespace km {
namespace {

constexpr int kAgentCloseWaitMs = 2000;
constexpr int kInUseRetries = 10;
constexpr int kInUsePauseMs = 1000;

bool IsKnownStatus(int code) {
    return code == ST_DESCRIPTOR_OK || (code >= ST_INSTALL_FAILED && code <= ST_PRODUCT_DOWNLOADED);
}

} // namespace

WatcherCore::WatcherCore(const WatcherDeps& deps, WatcherView& view,
                         std::unique_ptr<InstanceLock> atom)
    : deps_(deps), view_(view),
      agent_(deps.exeFolder, deps.channel, deps.launcher, deps.dialogs, deps.clock),
      autostart_(deps.dialogs, deps.autostartFolder), notifier_(view, deps.dialogs),
      FAtom(std::move(atom)) {
    Timer1.setInterval(kFirstCheckDelayMs);
    QObject::connect(&Timer1, &QTimer::timeout, &Timer1, [this] { Timer1Timer(); });
}

QString WatcherCore::ExecutablePath() const {
    return deps_.exeFolder + kWatcherExe;
}

void WatcherCore::FormCreate(const QString& argument) {
    ReloadVersionInfo();
    view_.SetOwnVersionText(OwnVersionText());
    FManualCheck = false;
    FQuitting = false;
    view_.ShowTrayIcon();
    try {
        RunStartUp(argument);
    } catch (const std::exception& e) {
        deps_.dialogs.ShowError(ErrorText(e));
    }
}

void WatcherCore::RunStartUp(const QString& argument) {
    const QString exeFolder = deps_.exeFolder;
    FBaseline = std::make_unique<VersionDescriptor>(
        VersionDescriptor::Load(exeFolder + kDescriptorFileName));
    FSettings =
        std::make_unique<WatcherSettings>(exeFolder + kSettingsFileName, deps_.machineIdPath);

    if (FSettings->NextCheck() == kMissing) {
        WriteFirstStartDefaults(FSettings->File(), exeFolder, ScanProductDrives(kNo).first,
                                deps_.clock.Now().date());
    }
    WriteEveryStartDefaults(FSettings->File());
    view_.LoadSettingsIntoForm();

    const QString mikor = FSettings->NextCheck();
    const std::optional<OperatingMode> mode = FSettings->Mode();
    const QString productDrive = FSettings->ProductDrive();
    const QDate due = ParseShortDate(mikor);
    view_.SetNextCheckText(ShortDateText(due));
    view_.SetAvailableVersionText(FBaseline->Value(kKeyKormalvaVerzio));

    ShowInstalledVersion(mode, productDrive);

    const QString ownVersion = OwnVersionText();
    if (VersionDiffersInEveryPart(FBaseline->Value(kKeyFigyeloVerzio), ownVersion)) {
        FBaseline->SetValue(kKeyFigyeloVerzio, ownVersion);
    }

    view_.LoadProxyIntoForm();
    StartMode(argument, due, FSettings->Period());
}

void WatcherCore::ShowInstalledVersion(std::optional<OperatingMode> mode,
                                       const QString& productDrive) {
    if (!view_.ProductDriveSelected()) {
        if (mode == OperatingMode::Install) {
            deps_.dialogs.ShowMessage(kTextNoFolderInstall);
        }
        if (view_.BackupChecked()) {
            deps_.dialogs.ShowMessage(kTextNoFolderBackup);
        }
        view_.SetInstalledVersionText(kNoProductInstalledText);
        return;
    }
    const QString folder = ProductFolderOnDrive(productDrive);
    const QString installed = folder.isEmpty() ? kVersionUnknown : InstalledVersion(folder);
    if (mode == OperatingMode::Install) {
        const bool newVersion = FSettings->Pending(kKeyUjVerzio);
        if (installed == kVersionUnknown && !newVersion) {
            FBaseline->SetValue(kKeyKormalvaVerzio, kVersionZero);
        } else if (!installed.startsWith(kInstalledMarker) && !newVersion &&
                   VersionDiffers(installed, FBaseline->Value(kKeyKormalvaVerzio))) {
            FBaseline->SetValue(kKeyKormalvaVerzio, installed);
        }
    }
    view_.SetInstalledVersionText(InstalledVersionDisplay(installed));
}

void WatcherCore::StartMode(const QString& argument, const QDate& due, int period) {
    if (argument == kArgAuto) {
        view_.HideToTray();
        if (ProcessPendingUpdates()) {
            return;
        }
        const QDate today = deps_.clock.Now().date();
        if (today < due) {
            if (period > 1) {
                Kilp1Click();
            }
            return;
        }
        FSettings->SetNextCheck(ShortDateText(today.addDays(period)));
        Timer1.start();
        return;
    }
    if (argument == kArgHidden) {
        view_.HideToTray();
        if (!ProcessPendingUpdates()) {
            agent_.LaunchAgent(kArgAutomatic);
        }
        ScheduleStep();
        return;
    }
    if (argument == kArgRestart) {
        view_.HideToTray();
        agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
        if (!agent_.WaitForAgentGone()) {
            return;
        }
        ProcessPendingUpdates();
        ScheduleStep();
        return;
    }
    if (!ProcessPendingUpdates()) {
        agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    }
    ScheduleStep();
}

void WatcherCore::ScheduleStep() {
    Timer1.setInterval(PeriodIntervalMs(FSettings->Period()));
    Timer1.start();
}

void WatcherCore::Timer1Timer() {
    if (FQuitting || !FSettings) {
        return;
    }
    Timer1.stop();
    agent_.LaunchAgent(kArgAutomatic);
    Timer1.setInterval(PeriodIntervalMs(FSettings->Period()));
    Timer1.start();
}

void WatcherCore::Button2Click() {
    if (FQuitting) {
        return;
    }
    agent_.LaunchAgent(kArgAutomatic);
    FManualCheck = true;
}

void WatcherCore::Megnz1Click() {
    if (FQuitting) {
        return;
    }
    view_.ShowFromTray();
    try {
        ProcessPendingUpdates();
    } catch (const std::exception& e) {
        deps_.dialogs.ShowError(ErrorText(e));
    }
}

void WatcherCore::Kilp1Click() {
    if (FQuitting) {
        return;
    }
    FAtom.reset();
    // The settings file and the baseline stay allocated until the window is destroyed: a
    // handler interrupted by a message box may still be on the stack, and every handler
    // returns at once from now on.
    FQuitting = true;
    view_.CloseForQuit();
}

void WatcherCore::OnChannelMessage(int message, int code, int /*param*/) {
    if (message == WM_WATCHER_STATUS) {
        HandleStatus(code);
    }
}

void WatcherCore::HandleStatus(int code) {
    if (FQuitting || !IsKnownStatus(code)) {
        return;
    }
    if (!Ready()) {
        agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
        return;
    }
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
        default:
            break;
        }
    } catch (const std::exception& e) {
        deps_.dialogs.ShowError(ErrorText(e));
    }
}

void WatcherCore::Fail(int code, const QString& text) {
    Notify(kTitleError, text, NotificationKind::Failure);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    if (code == ST_DESCRIPTOR_FAILED) {
        FManualCheck = false;
    }
}

void WatcherCore::OnDescriptorOk() {
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    VersionDescriptor fresh = VersionDescriptor::Load(deps_.exeFolder + kDescriptorFileName);
    view_.SetAvailableVersionText(fresh.Value(kKeyKormalvaVerzio));

    bool news = false;
    const auto record = [&](const QString& flag) {
        FSettings->SetPending(flag, true);
        news = true;
    };
    if (VersionIsNewer(fresh.Value(kKeyFigyeloVerzio), FBaseline->Value(kKeyFigyeloVerzio))) {
        record(kKeyUjFigyelo);
    }
    if (VersionIsNewer(fresh.Value(kKeyLetoltoVerzio), FBaseline->Value(kKeyLetoltoVerzio))) {
        record(kKeyUjLetolto);
    }
    if (fresh.Value(kKeySzovegesUzenet) != FBaseline->Value(kKeySzovegesUzenet)) {
        record(kKeyUjUzenet);
    }
    if (VersionIsNewer(fresh.Value(kKeyKormalvaVerzio), FBaseline->Value(kKeyKormalvaVerzio))) {
        record(kKeyUjVerzio);
    }
    *FBaseline = std::move(fresh);

    if (news) {
        ProcessPendingUpdates();
    } else {
        if (FManualCheck) {
            Notify(kTitleCheck, kTextNoNews, NotificationKind::Report);
        }
        agent_.SendAgentCommand(CMD_NO_UPDATE, false);
    }
    FManualCheck = false;
}

void WatcherCore::OnInstalled() {
    FSettings->SetPending(kKeyUjVerzio, false);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    view_.SetTrayIconIndex(0);
    deps_.clock.Sleep(kAgentCloseWaitMs);
    agent_.SendAgentCommand(CMD_CLOSE, false);

    const QString drive = FSettings->ProductDrive();
    const QString folder = ProductFolderOnDrive(drive);
    const QString path = folder.isEmpty() ? drive + kProductFolderName + u'/' + kDescriptorFileName
                                          : InstalledDescriptorPath(folder);
    if (folder.isEmpty()) {
        // Never write beside whatever folder the program happens to run in.
        throw FileError(FileAction::Write, path, QStringLiteral("The folder does not exist."));
    }
    const QString baselineVersion = FBaseline->Value(kKeyKormalvaVerzio);
    const QString version = MarkInstalledDescriptor(path, baselineVersion);
    view_.SetInstalledVersionText(version + QStringLiteral(" +"));
    Notify(kTitleUpdatePrefix + baselineVersion, kTextInstalled, NotificationKind::Report);
}

void WatcherCore::OnAgentFetched() {
    agent_.SendAgentCommand(CMD_CLOSE, false);
    if (!agent_.WaitForAgentGone()) {
        deps_.dialogs.ShowMessage(kTextAgentDidNotExit);
        return;
    }
    const QString fileName = UrlFileName(FBaseline->Value(kKeyLetoltoCim));
    const QString versionFolder = kAgentDownloadPrefix + FBaseline->Value(kKeyLetoltoVerzio);
    if (!IsSingleName(fileName) || !IsSingleName(versionFolder)) {
        deps_.dialogs.ShowMessage(kTextAgentCopyFailed);
        return;
    }
    const QString source =
        deps_.exeFolder + kArchiveFolderName + u'/' + versionFolder + u'/' + fileName;
    const QString target = deps_.exeFolder + fileName;
    // A missing target is no file in use: there is nothing to wait for.
    for (int tries = 0; tries < kInUseRetries && QFileInfo::exists(target) && FileInUse(target);
         ++tries) {
        deps_.clock.Sleep(kInUsePauseMs);
    }
    try {
        ReplaceExecutable(source, target);
    } catch (const std::exception&) {
        deps_.dialogs.ShowMessage(kTextAgentCopyFailed);
        return;
    }
    FSettings->SetPending(kKeyUjLetolto, false);
    ProcessPendingUpdates();
}

void WatcherCore::OnWatcherFetched() {
    FSettings->SetPending(kKeyUjFigyelo, false);
    if (view_.IsWindowShown()) {
        agent_.SendAgentCommand(CMD_SWAP_WATCHER, true);
    } else {
        agent_.SendAgentCommand(CMD_SWAP_WATCHER_HIDDEN, true);
    }
    Kilp1Click();
}

void WatcherCore::OnProductDone(bool downloaded) {
    FSettings->SetPending(kKeyUjVerzio, false);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    view_.SetTrayIconIndex(0);
    const QString version = FBaseline->Value(kKeyKormalvaVerzio);
    if (!downloaded) {
        Notify(kTitleUpdatePrefix + version, kTextInstallSkipped, NotificationKind::Report);
        return;
    }
    deps_.clock.Sleep(kAgentCloseWaitMs);
    agent_.SendAgentCommand(CMD_CLOSE, false);
    Notify(kTitleDownloadPrefix + version, kTextDownloaded, NotificationKind::Report);
}

bool WatcherCore::ProcessPendingUpdates() {
    if (!Ready()) {
        return false;
    }
    const bool newAgent = FSettings->Pending(kKeyUjLetolto);
    const bool newWatcher = FSettings->Pending(kKeyUjFigyelo);
    const bool newMessage = FSettings->Pending(kKeyUjUzenet);
    const bool newVersion = FSettings->Pending(kKeyUjVerzio);
    const bool pending = newAgent || newWatcher || newMessage || newVersion;
    view_.SetTrayIconIndex(pending ? 1 : 0);

    if (newAgent) {
        agent_.SendAgentCommand(CMD_FETCH_AGENT, true);
    } else if (newWatcher) {
        agent_.SendAgentCommand(CMD_FETCH_WATCHER, true);
    } else if (newMessage) {
        Notify(kTitleInfo, FBaseline->Value(kKeySzovegesUzenet), NotificationKind::MakerMessage);
    } else if (newVersion) {
        const QString title = kTitleUpdatePrefix + FBaseline->Value(kKeyKormalvaVerzio);
        if (const std::optional<QString> text = NewVersionText()) {
            Notify(title, *text, NotificationKind::NewVersion);
        }
    }
    return pending;
}

std::optional<QString> WatcherCore::NewVersionText() const {
    const std::optional<OperatingMode> mode = FSettings->Mode();
    if (!mode) {
        return std::nullopt;
    }
    switch (*mode) {
    case OperatingMode::Tell:
        return kTextTellPrefix + deps_.homePage + kTextTellSuffix;
    case OperatingMode::Download:
        return kTextDownloadPrefix + FSettings->DownloadFolder() + kTextDownloadSuffix;
    case OperatingMode::Install:
        return FBaseline->Value(kKeyKormalvaUzenet);
    }
    return std::nullopt;
}

void WatcherCore::Notify(const QString& title, const QString& text, NotificationKind kind) {
    const bool balloonsWanted = !FSettings || FSettings->BalloonsWanted();
    switch (notifier_.Show(title, text, kind, balloonsWanted)) {
    case NotificationAnswer::MessageRead:
        if (Ready()) {
            FSettings->SetPending(kKeyUjUzenet, false);
            ProcessPendingUpdates();
        }
        break;
    case NotificationAnswer::GoAhead:
        if (!FQuitting) {
            agent_.SendAgentCommand(CMD_REQUEST_INSTALL, true);
        }
        break;
    case NotificationAnswer::None:
        break;
    }
}

void WatcherCore::TrayIcon1BalloonHintClick() {
    if (!Ready()) {
        return;
    }
    try {
        if (FSettings->Pending(kKeyUjUzenet)) {
            FSettings->SetPending(kKeyUjUzenet, false);
            ProcessPendingUpdates();
            return;
        }
        if (!FSettings->Pending(kKeyUjVerzio)) {
            return;
        }
        const std::optional<OperatingMode> mode = FSettings->Mode();
        if (!mode) {
            return;
        }
        switch (*mode) {
        case OperatingMode::Tell:
            FSettings->SetPending(kKeyUjVerzio, false);
            break;
        case OperatingMode::Download:
            agent_.SendAgentCommand(CMD_DOWNLOAD_PRODUCT, true);
            break;
        case OperatingMode::Install:
            agent_.SendAgentCommand(CMD_REQUEST_INSTALL, true);
            break;
        }
    } catch (const std::exception& e) {
        deps_.dialogs.ShowError(ErrorText(e));
    }
}

ProductDriveScan WatcherCore::ScanProductDrives(const QString& saved) const {
    ProductDriveScan scan;
    scan.first = kNo;
    for (const QString& root : ProductDriveRoots(deps_.mounts)) {
        if (scan.first == kNo) {
            scan.first = root;
        }
        // A drive edited by hand may lack its trailing separator.
        if ((root == saved || root == saved + u'/') && scan.savedItem < 0) {
            scan.savedItem = static_cast<int>(scan.drives.size());
        }
        scan.drives.append(root);
    }
    return scan;
}

SettingsChoice WatcherCore::ReadSettingsChoice() {
    SettingsChoice choice;
    choice.autostart = autostart_.HasRunEntry(kWatcherAppTitle);
    if (!FSettings) {
        return choice;
    }
    choice.periodItem = PeriodItem(FSettings->Period());
    const std::optional<OperatingMode> mode = FSettings->Mode();
    choice.modeItem = mode ? int(*mode) - 1 : -1;
    choice.downloadFolder = FSettings->DownloadFolder();
    choice.backup = FSettings->Backup();
    choice.backupFolder = FSettings->BackupFolder();
    const ProductDriveScan scan = ScanProductDrives(FSettings->ProductDrive());
    choice.drives = scan.drives;
    choice.driveItem = scan.savedItem;
    return choice;
}

bool WatcherCore::SaveSettings(const SettingsChoice& choice) {
    if (!FSettings || FQuitting) {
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
        FSettings->SetPeriod(period);
        const int interval = PeriodIntervalMs(period);
        if (interval < Timer1.interval()) {
            Timer1.stop();
            Timer1.setInterval(interval);
            Timer1.start();
        }
    }
    FSettings->SetBackup(choice.backup);
    if (choice.modeItem >= 0) {
        FSettings->SetMode(OperatingMode(choice.modeItem + 1));
    }
    FSettings->SetDownloadFolder(choice.downloadFolder);
    FSettings->SetBackupFolder(choice.backupFolder);
    FSettings->SetProductDrive(choice.ChosenDrive());
    return true;
}

void WatcherCore::StoreProductDrive(const QString& driveRoot) {
    if (FSettings && !FQuitting) {
        FSettings->SetProductDrive(driveRoot);
    }
}

bool WatcherCore::ProxyFlag(const QString& key) const {
    return FSettings && FSettings->ProxyFlag(key);
}

void WatcherCore::StoreProxyFlag(const QString& key, bool checked) {
    if (FSettings && !FQuitting) {
        FSettings->SetProxyFlag(key, checked);
    }
}

ProxyTexts WatcherCore::ReadProxyTexts() const {
    return FSettings ? FSettings->Proxy() : ProxyTexts();
}

void WatcherCore::SaveProxyTexts(const ProxyTexts& texts) {
    if (FSettings && !FQuitting) {
        FSettings->SetProxy(texts);
    }
}

} // namespace km
