#include "watcher/watcher_core.h"

#include "platform/file_in_use.h"
#include "platform/secret.h"
#include "shared/dates.h"
#include "shared/error.h"
#include "shared/figyelo_vegyes.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/versions.h"
#include "watcher/agent_replacement.h"
#include "watcher/schedule.h"
#include "watcher/start_defaults.h"
#include "watcher/version_info/version_info.h"
#include "watcher/watcher_texts.h"

#include <QFileInfo>

namespace km {
namespace {

constexpr int kBalloonTimeoutMs = 20000;
// The shell shows no more of a balloon's title and text.
constexpr int kBalloonTitleMax = 63;
constexpr int kBalloonTextMax = 255;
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
      autostart_(deps.dialogs, deps.autostartFolder), FAtom(std::move(atom)) {
    Timer1.setInterval(kFirstCheckDelayMs);
    QObject::connect(&Timer1, &QTimer::timeout, &Timer1, [this] { Timer1Timer(); });
}

QString WatcherCore::ExecutablePath() const {
    return deps_.exeFolder + kWatcherExe;
}

QString WatcherCore::Read(const QString& key, const QString& def) const {
    return FSettings->ReadString(kSectionMain, key, def);
}

void WatcherCore::Write(const QString& key, const QString& value) {
    FSettings->WriteString(kSectionMain, key, value);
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
    FSettings = std::make_unique<SettingsFile>(exeFolder + kSettingsFileName);

    if (Read(kKeyMikor, kMissing) == kMissing) {
        WriteFirstStartDefaults(*FSettings, exeFolder, ScanProductDrives(kNo).first,
                                deps_.clock.Now().date());
    }
    WriteEveryStartDefaults(*FSettings);
    view_.LoadSettingsIntoForm();

    const QString mikor = Read(kKeyMikor, kMissing);
    const int mode = FSettings->ReadInteger(kSectionMain, kKeyUzemMod, 1);
    const QString productDrive = Read(kKeyKormalvaKonyvtar, kMissing);
    const QDate due = ParseShortDate(mikor);
    view_.SetNextCheckText(ShortDateText(due));
    view_.SetAvailableVersionText(FBaseline->Value(kKeyKormalvaVerzio));

    ShowInstalledVersion(mode, productDrive);

    const QString ownVersion = OwnVersionText();
    if (VersionDiffersInEveryPart(FBaseline->Value(kKeyFigyeloVerzio), ownVersion)) {
        FBaseline->SetValue(kKeyFigyeloVerzio, ownVersion);
    }

    view_.LoadProxyIntoForm();
    StartMode(argument, due, FSettings->ReadInteger(kSectionMain, kKeyPeriodus, 7));
}

void WatcherCore::ShowInstalledVersion(int mode, const QString& productDrive) {
    if (!view_.ProductDriveSelected()) {
        if (mode == 3) {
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
    if (mode == 3) {
        const QString newVersion = Read(kKeyUjVerzio, kNo);
        if (installed == kVersionUnknown && newVersion == kNo) {
            FBaseline->SetValue(kKeyKormalvaVerzio, kVersionZero);
        } else if (!installed.startsWith(kInstalledMarker) && newVersion != kYes &&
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
        Write(kKeyMikor, ShortDateText(today.addDays(period)));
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
    Timer1.setInterval(PeriodIntervalMs(FSettings->ReadInteger(kSectionMain, kKeyPeriodus, 7)));
    Timer1.start();
}

void WatcherCore::Timer1Timer() {
    if (FQuitting || !FSettings) {
        return;
    }
    Timer1.stop();
    agent_.LaunchAgent(kArgAutomatic);
    Timer1.setInterval(PeriodIntervalMs(FSettings->ReadInteger(kSectionMain, kKeyPeriodus, 7)));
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
    Notify(kTitleError, text, -1);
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
        Write(flag, kYes);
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
            Notify(kTitleCheck, kTextNoNews, 0);
        }
        agent_.SendAgentCommand(CMD_NO_UPDATE, false);
    }
    FManualCheck = false;
}

void WatcherCore::OnInstalled() {
    Write(kKeyUjVerzio, kNo);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    view_.SetTrayIconIndex(0);
    deps_.clock.Sleep(kAgentCloseWaitMs);
    agent_.SendAgentCommand(CMD_CLOSE, false);

    const QString drive = Read(kKeyKormalvaKonyvtar, kMissing);
    const QString folder = ProductFolderOnDrive(drive);
    const QString path = folder.isEmpty() ? drive + kProductFolderName + u'/' + kDescriptorFileName
                                          : InstalledDescriptorPath(folder);
    if (folder.isEmpty()) {
        // Never write beside whatever folder the program happens to run in.
        throw Error(
            QStringLiteral("Cannot write file \"%1\". The folder does not exist.").arg(path));
    }
    const QString baselineVersion = FBaseline->Value(kKeyKormalvaVerzio);
    const QString version = MarkInstalledDescriptor(path, baselineVersion);
    view_.SetInstalledVersionText(version + QStringLiteral(" +"));
    Notify(kTitleUpdatePrefix + baselineVersion, kTextInstalled, 0);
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
        InstallExecutable(source, target);
    } catch (const std::exception&) {
        deps_.dialogs.ShowMessage(kTextAgentCopyFailed);
        return;
    }
    Write(kKeyUjLetolto, kNo);
    ProcessPendingUpdates();
}

void WatcherCore::OnWatcherFetched() {
    Write(kKeyUjFigyelo, kNo);
    if (view_.IsWindowShown()) {
        agent_.SendAgentCommand(CMD_SWAP_WATCHER, true);
    } else {
        agent_.SendAgentCommand(CMD_SWAP_WATCHER_HIDDEN, true);
    }
    Kilp1Click();
}

void WatcherCore::OnProductDone(bool downloaded) {
    Write(kKeyUjVerzio, kNo);
    agent_.SendAgentCommand(CMD_CLOSE_IF_HIDDEN, false);
    view_.SetTrayIconIndex(0);
    const QString version = FBaseline->Value(kKeyKormalvaVerzio);
    if (!downloaded) {
        Notify(kTitleUpdatePrefix + version, kTextInstallSkipped, 0);
        return;
    }
    deps_.clock.Sleep(kAgentCloseWaitMs);
    agent_.SendAgentCommand(CMD_CLOSE, false);
    Notify(kTitleDownloadPrefix + version, kTextDownloaded, 0);
}

bool WatcherCore::ProcessPendingUpdates() {
    if (!Ready()) {
        return false;
    }
    const bool newAgent = Read(kKeyUjLetolto, kNo) == kYes;
    const bool newWatcher = Read(kKeyUjFigyelo, kNo) == kYes;
    const bool newMessage = Read(kKeyUjUzenet, kNo) == kYes;
    const bool newVersion = Read(kKeyUjVerzio, kNo) == kYes;
    const bool pending = newAgent || newWatcher || newMessage || newVersion;
    view_.SetTrayIconIndex(pending ? 1 : 0);

    if (newAgent) {
        agent_.SendAgentCommand(CMD_FETCH_AGENT, true);
    } else if (newWatcher) {
        agent_.SendAgentCommand(CMD_FETCH_WATCHER, true);
    } else if (newMessage) {
        Notify(kTitleInfo, FBaseline->Value(kKeySzovegesUzenet), 1);
    } else if (newVersion) {
        const QString title = kTitleUpdatePrefix + FBaseline->Value(kKeyKormalvaVerzio);
        switch (FSettings->ReadInteger(kSectionMain, kKeyUzemMod, 1)) {
        case 1:
            Notify(title, kTextTellPrefix + deps_.homePage + kTextTellSuffix, 2);
            break;
        case 2:
            Notify(title, kTextDownloadPrefix + Read(kKeyLeoltesekHelye, kNo) + kTextDownloadSuffix,
                   2);
            break;
        case 3:
            Notify(title, FBaseline->Value(kKeyKormalvaUzenet), 2);
            break;
        default:
            break;
        }
    }
    return pending;
}

bool WatcherCore::BalloonsAvailable() {
    if (!view_.TraySupportsBalloons()) {
        return false;
    }
    return !FSettings || Read(kKeyLuffiKell, kMissing) != kNo;
}

void WatcherCore::Notify(const QString& title, const QString& text, int kind) {
    if (kind < -1 || kind > 2) {
        return;
    }
    if (BalloonsAvailable()) {
        const BalloonIcon icon = kind == -1  ? BalloonIcon::Critical
                                 : kind == 0 ? BalloonIcon::Information
                                             : BalloonIcon::Warning;
        view_.ShowBalloon(title.left(kBalloonTitleMax), text.left(kBalloonTextMax), icon,
                          kBalloonTimeoutMs);
        return;
    }
    switch (kind) {
    case -1:
    case 0:
        deps_.dialogs.ShowMessage(text);
        break;
    case 1:
        deps_.dialogs.ShowMessage(text);
        if (Ready()) {
            Write(kKeyUjUzenet, kNo);
            ProcessPendingUpdates();
        }
        break;
    case 2:
        if (deps_.dialogs.Confirm(text) && !FQuitting) {
            agent_.SendAgentCommand(CMD_REQUEST_INSTALL, true);
        }
        break;
    default:
        break;
    }
}

void WatcherCore::TrayIcon1BalloonHintClick() {
    if (!Ready()) {
        return;
    }
    try {
        if (Read(kKeyUjUzenet, kNo) == kYes) {
            Write(kKeyUjUzenet, kNo);
            ProcessPendingUpdates();
            return;
        }
        if (Read(kKeyUjVerzio, kNo) != kYes) {
            return;
        }
        switch (FSettings->ReadInteger(kSectionMain, kKeyUzemMod, 1)) {
        case 1:
            Write(kKeyUjVerzio, kNo);
            break;
        case 2:
            agent_.SendAgentCommand(CMD_DOWNLOAD_PRODUCT, true);
            break;
        case 3:
            agent_.SendAgentCommand(CMD_REQUEST_INSTALL, true);
            break;
        default:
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
    const int period = FSettings->ReadInteger(kSectionMain, kKeyPeriodus, 7);
    choice.periodItem = PeriodItem(period);
    const int mode = FSettings->ReadInteger(kSectionMain, kKeyUzemMod, 1);
    choice.modeItem = mode >= 1 && mode <= 3 ? mode - 1 : -1;
    choice.downloadFolder = Read(kKeyLeoltesekHelye, kNo);
    choice.backup = Read(kKeyElozoVerzioMentese, kNo) == kYes;
    choice.backupFolder = Read(kKeyMentesekHelye, kNo);
    const ProductDriveScan scan = ScanProductDrives(Read(kKeyKormalvaKonyvtar, kMissing));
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
        FSettings->WriteInteger(kSectionMain, kKeyPeriodus, period);
        const int interval = PeriodIntervalMs(period);
        if (interval < Timer1.interval()) {
            Timer1.stop();
            Timer1.setInterval(interval);
            Timer1.start();
        }
    }
    Write(kKeyElozoVerzioMentese, choice.backup ? kYes : kNo);
    if (choice.modeItem >= 0) {
        FSettings->WriteInteger(kSectionMain, kKeyUzemMod, choice.modeItem + 1);
    }
    Write(kKeyLeoltesekHelye, choice.downloadFolder);
    Write(kKeyMentesekHelye, choice.backupFolder);
    Write(kKeyKormalvaKonyvtar, choice.ChosenDrive());
    return true;
}

void WatcherCore::StoreProductDrive(const QString& driveRoot) {
    if (FSettings && !FQuitting) {
        Write(kKeyKormalvaKonyvtar, driveRoot);
    }
}

bool WatcherCore::ProxyFlag(const QString& key) const {
    return FSettings && FSettings->ReadString(kSectionProxy, key, kNo) == kYes;
}

void WatcherCore::StoreProxyFlag(const QString& key, bool checked) {
    if (FSettings && !FQuitting) {
        FSettings->WriteString(kSectionProxy, key, checked ? kYes : kNo);
    }
}

ProxyTexts WatcherCore::ReadProxyTexts() const {
    ProxyTexts texts;
    if (!FSettings) {
        return texts;
    }
    texts.port = FSettings->ReadString(kSectionProxy, kKeyProxyPort, kNo);
    texts.server = FSettings->ReadString(kSectionProxy, kKeyProxyServer, kNo);
    texts.user = FSettings->ReadString(kSectionProxy, kKeyProxyUser, kNo);
    texts.password = UnprotectSecret(FSettings->ReadString(kSectionProxy, kKeyProxyPassword, kNo),
                                     deps_.machineIdPath);
    return texts;
}

void WatcherCore::SaveProxyTexts(const ProxyTexts& texts) {
    if (!FSettings || FQuitting) {
        return;
    }
    FSettings->WriteString(kSectionProxy, kKeyProxyPort, texts.port);
    FSettings->WriteString(kSectionProxy, kKeyProxyServer, texts.server);
    FSettings->WriteString(kSectionProxy, kKeyProxyUser, texts.user);
    // "nincs" (or nothing) stands for no password and is stored as "nincs".
    const bool none = texts.password.isEmpty() || texts.password == kNo;
    FSettings->WriteString(kSectionProxy, kKeyProxyPassword,
                           none ? kNo : ProtectSecret(texts.password, deps_.machineIdPath));
}

} // namespace km
