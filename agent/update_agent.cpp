#include "agent/update_agent.h"

#include "agent/agent_texts.h"
#include "platform/folder_sharing.h"
#include "platform/secret.h"
#include "shared/dates.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/settings_file.h"

#include <QDir>
#include <QFileInfo>

#include <climits>

namespace km {

using namespace agent_texts;

namespace {

constexpr int kMinimumPollSeconds = 2;

// A proxy key counts only when it holds something other than empty or "nincs".
bool ProxyValueSet(const QString& value) {
    return !value.isEmpty() && value != kNo;
}

} // namespace

UpdateAgent::UpdateAgent(AgentSetup setup, AgentView& view, const AgentDeps& deps)
    : setup_(std::move(setup)), view_(view), http_(deps.http), channel_(deps.channel),
      launcher_(deps.launcher), dialogs_(deps.dialogs), clock_(deps.clock) {
    archive1_.SetSaveMethod(FastSave);
    archive1_.SetStoreRelativePath(true);
    archive1_.SetStoreFolders(true);
    archive1_.SetCompressionType(ctMaximum);
    archive1_.SetUseTempFiles(false);
    archive1_.SetOverwriteAction(oaOverwriteAll);
    archive1_.SetApplyAtributes(true);
    archive1_.OnDecompressFile = [this](TArchive&, int32_t current, int32_t total) {
        Archive1DecompressFile(current, total);
    };
    archive1_.OnCompressFile = [this](TArchive&, int32_t current, int32_t total) {
        Archive1CompressFile(current, total);
    };
    http_.SetProxy(proxy_);
}

UpdateAgent::~UpdateAgent() = default;

QString UpdateAgent::SettingsPath() const {
    return setup_.exeFolder + kSettingsFileName;
}

QString UpdateAgent::DescriptorPath() const {
    return setup_.exeFolder + kDescriptorFileName;
}

void UpdateAgent::Guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        dialogs_.ShowError(ErrorText(e));
    }
}

void UpdateAgent::FormCreate() {
    archiveDir_ = EnsureFolder(setup_.exeFolder, kArchiveFolderName);
    EnsureFolder(setup_.exeFolder, kBackupFolderPath);
    Guarded([this] {
        ApplyProxySettings();
        logStream_ = std::make_unique<LogFile>(archiveDir_ + kLogFileName);
        Log(kStarting);
        RecoverAtStart(FindProductFolder());
        if (setup_.firstArgument == kArgAutomatic) {
            view_.SetTimer1Enabled(true);
        }
        if (setup_.firstArgument == kArgManual) {
            CheckVersion();
        }
    });
}

void UpdateAgent::FormClose() {
    closing_ = true;
}

void UpdateAgent::CloseWindow() {
    FormClose();
    view_.CloseWindow();
}

void UpdateAgent::FailRun(const QString& line, int status) {
    if (!line.isEmpty()) {
        Log(line);
    }
    PostStatus(status);
}

void UpdateAgent::FormDestroy() {
    Log(kExiting);
    Log(kRunSeparator);
    Log(QString());
    logStream_.reset();
}

void UpdateAgent::Log(const QString& message) {
    view_.AppendMemoLine(message);
    if (logStream_) {
        logStream_->WriteLine(DateTimeText(clock_.Now()) + QStringLiteral(": ") + message);
    }
}

QString UpdateAgent::EnsureFolder(const QString& base, const QString& name) {
    const QString folder = base + name;
    if (!QFileInfo(folder).isDir()) {
        // A failed creation shows only when the folder is used. A shared exe folder's
        // members all write into it: it takes the folder's sharing.
        MakeSharedFolder(QFile::encodeName(folder).toStdString());
        if (logStream_) {
            Log(kFolderCreated + folder + u'/');
        }
    }
    return folder + u'/';
}

void UpdateAgent::ApplyProxySettings() {
    const SectionlessSettings settings = SectionlessSettings::Load(SettingsPath());
    if (settings.Value(kKeyProxyKell) != kYes) {
        return;
    }
    // Each key takes effect as it is read, so a bad value leaves the earlier ones applied.
    proxy_.basicAuthentication = settings.Value(kKeyProxyAuto) == kYes;
    http_.SetProxy(proxy_);
    if (const QString port = settings.Value(kKeyProxyPort); ProxyValueSet(port)) {
        bool ok = false;
        proxy_.port = port.toInt(&ok);
        if (!ok) {
            throw ConversionError(QStringLiteral("'%1' is not a valid integer value").arg(port));
        }
        http_.SetProxy(proxy_);
    }
    if (const QString server = settings.Value(kKeyProxyServer); ProxyValueSet(server)) {
        proxy_.server = server;
        http_.SetProxy(proxy_);
    }
    if (const QString password = settings.Value(kKeyProxyPassword); ProxyValueSet(password)) {
        proxy_.password = UnprotectSecret(password, setup_.machineIdPath);
        http_.SetProxy(proxy_);
    }
    if (const QString user = settings.Value(kKeyProxyUser); ProxyValueSet(user)) {
        proxy_.user = user;
        http_.SetProxy(proxy_);
    }
}

void UpdateAgent::PostStatus(int code) {
    channel_.Post(kWatcherCaption, WM_WATCHER_STATUS, code, kMessageParam);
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
            Log(kRequestingPermission);
            RefreshInstallPermission();
            ConfigureInUsePolling();
            view_.SetTimer2Enabled(true);
            break;
        case CMD_CLOSE_IF_HIDDEN:
            if (!view_.WindowVisible()) {
                CloseWindow();
            }
            break;
        case CMD_FETCH_AGENT:
            FetchAgent();
            break;
        case CMD_FETCH_WATCHER:
            FetchWatcher();
            break;
        case CMD_SWAP_WATCHER:
            SwapWatcher(true);
            break;
        case CMD_CLOSE:
            CloseWindow();
            break;
        case CMD_NO_UPDATE:
            Log(kNoUpdate);
            if (!view_.WindowVisible()) {
                CloseWindow();
            }
            break;
        case CMD_SWAP_WATCHER_HIDDEN:
            SwapWatcher(false);
            break;
        case CMD_DOWNLOAD_PRODUCT:
            DownloadOnly();
            break;
        default:
            break;
        }
    });
}

void UpdateAgent::Timer1Timer() {
    view_.SetTimer1Enabled(false);
    Guarded([this] { CheckVersion(); });
}

void UpdateAgent::Timer2Timer() {
    Guarded([this] { RefreshInstallPermission(); });
}

void UpdateAgent::Button2Click() {
    Guarded([this] {
        // Refused before the poll stops, so the user can press again once the other run ends.
        if (RefusedWhileBusy(kProductDownloadFailed, ST_INSTALL_FAILED)) {
            return;
        }
        view_.SetTimer2Enabled(false);
        view_.SetButtonEnabled(false);
        Log(kPermissionGiven);
        InstallUpdate();
    });
}

void UpdateAgent::RefreshInstallPermission() {
    view_.SetButtonVisible(true);
    const QString folder = FindProductFolder();
    if (folder == kNoProductFolder) {
        view_.SetLabelText(kNoProductFolderLabel);
        view_.SetButtonEnabled(false);
        view_.ShowWindow();
        PostStatus(ST_NO_PRODUCT_FOLDER);
        return;
    }
    const bool inUse = ProductInUse(folder + kProductExe, false);
    bool elsewhere = false;
    try {
        elsewhere = !inUse && ProductLock::For(productLock_, folder).HeldElsewhere();
    } catch (const std::exception&) {
        // The install itself takes the lock and logs why it cannot.
    }
    view_.SetLabelText(inUse ? kProductInUseLabel : elsewhere ? kOtherInstallLabel : kProductFreeLabel);
    view_.SetButtonEnabled(!inUse && !elsewhere);
    view_.ShowWindow();
}

void UpdateAgent::ConfigureInUsePolling() {
    const SectionlessSettings settings = SectionlessSettings::Load(SettingsPath());
    bool ok = false;
    int seconds = settings.Value(kKeyIdozites).toInt(&ok);
    if (!ok || seconds < kMinimumPollSeconds) {
        seconds = kMinimumPollSeconds;
    }
    view_.SetTimer2Interval(seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
}

} // namespace km
