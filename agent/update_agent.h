#pragma once

#include "agent/agent_deps.h"
#include "agent/agent_view.h"
#include "agent/delta_install.h"
#include "agent/http_client.h"
#include "agent/install_journal.h"
#include "agent/log_file.h"
#include "platform/channel.h"
#include "platform/dialogs.h"
#include "platform/launcher.h"
#include "shared/clock.h"
#include "zip/archive.h"

#include <QString>

#include <functional>
#include <memory>

namespace km {

// Where the agent runs and what it was built with.
struct AgentSetup {
    // The folder of the running executable, with a trailing '/'.
    QString exeFolder;
    // The first command-line argument, or empty.
    QString firstArgument;
    // The update server's base address when the settings file names none.
    QString defaultBaseUrl;
    // The maker's public key (base64) when the exe folder holds no KMkiado.pub.
    QString builtInMakerKey;
    // The machine identity that unprotects the proxy password.
    QString machineIdPath;
    // Told of each step of putting a new version in place; none in normal use.
    InstallJournal::StepHook installStepHook;
};

// The update agent: start-up and log, the commands of the watcher, the downloads with their
// authenticity checks, backup and install, and the watcher replacement. Runs on one thread;
// the window forwards its events here and shows what the agent asks through AgentView.
class UpdateAgent {
public:
    UpdateAgent(AgentSetup setup, AgentView& view, const AgentDeps& deps);
    ~UpdateAgent();
    UpdateAgent(const UpdateAgent&) = delete;
    UpdateAgent& operator=(const UpdateAgent&) = delete;

    // Events of the window. Each catches what its steps do not guard and shows it in the
    // standard error box.
    void FormCreate();
    void FormDestroy();
    // The window is closing (a close command or its user): a running transfer is aborted.
    void FormClose();
    void Timer1Timer();
    void Timer2Timer();
    void Button2Click();
    void WMAgentCommand(int code);

    // Start-up, log and status.
    void Log(const QString& message);
    QString EnsureFolder(const QString& base, const QString& name);
    void ApplyProxySettings();
    void PostStatus(int code);

    // Install permission.
    void RefreshInstallPermission();
    void ConfigureInUsePolling();

    // Downloads.
    void CheckVersion();
    QString ProductDownloadPath(const QString& version, const QString& url);
    bool DownloadProduct(QString& path);
    void FetchAgent();
    void FetchWatcher();

    // Backup and install.
    QString FindProductFolder();
    bool ProductInUse(const QString& path, bool withLogLines);
    bool BackupProduct(const QString& folder);
    void InstallUpdate();
    void DownloadOnly();

    // Watcher replacement.
    void SwapWatcher(bool startWithoutArgument);

    // Progress of a transfer (document: the last segment of the URL's path).
    void Http1WorkBegin(const QString& document, qint64 expectedSize);
    void Http1Work(qint64 bytesSoFar);
    void Http1WorkEnd(const QString& document);
    // Progress of unpacking and packing.
    void Archive1DecompressFile(qint64 current, qint64 total);
    void Archive1CompressFile(qint64 current, qint64 total);

private:
    class TransferProgress;
    // Marks a transfer or archive run as going on; the window pumps messages meanwhile, so
    // a command may arrive that would start a second one.
    class RunScope {
    public:
        explicit RunScope(bool& running) : running_(running) { running_ = true; }
        ~RunScope() { running_ = false; }
        RunScope(const RunScope&) = delete;
        RunScope& operator=(const RunScope&) = delete;

    private:
        bool& running_;
    };

    QString SettingsPath() const;
    QString DescriptorPath() const;
    QString UpdateBaseAddress() const;
    // The one ending of every failed operation: its log line (none when empty) and the
    // failure status to the watcher. The archive is not touched: a refused command may end
    // this way in the middle of another run's unpacking.
    void FailRun(const QString& line, int status);
    // Closes the window on a command.
    void CloseWindow();
    // Finishes an install that an earlier run left half done, with its log line. False
    // (logged) when that was not possible.
    bool RecoverInterruptedInstall(const QString& folder);
    // Runs one window event, showing an unguarded error in the standard error box.
    void Guarded(const std::function<void()>& step);
    // True (after logging the refusal and posting the failure) while another transfer or
    // archive run is going on.
    bool RefusedWhileBusy(const QString& failurePrefix, int failureStatus);
    // Downloads an executable of the system into its "LE"/"FI" folder, checked and executable.
    void FetchExecutable(const QString& versionKey, const QString& urlKey,
                         const QString& folderPrefix, const QString& role,
                         const QString& failurePrefix, int failureStatus, int successStatus);
    // GETs url's .sig, then url under a temporary name, never beyond the size the record
    // names; the file takes the name path (and the mode) only when it matches the record.
    // Nothing is left under a temporary name. Throws with the text for the log.
    // check, when given, stands in for the accepted descriptor's check of the role's file.
    void DownloadSigned(const QString& url, const QString& path, const QString& role,
                        const QString& version, unsigned mode,
                        const std::function<void(const QString&)>& check = {});
    // GETs url into memory, at most limit bytes. Throws km::Error.
    QByteArray FetchBounded(const QString& url, qsizetype limit);
    // The delta steps with what they borrow from this agent.
    DeltaInstall MakeDeltaInstall();
    // A delta from the installed version at hand in the product's download folder; false
    // (logged) when the full archive must serve.
    bool PrepareDelta(DeltaInstall& delta, const QString& folder);
    // Builds and swaps in the release from the prepared delta. True when the run ended here
    // (installed, or failed and reported); false when the delta did not fit (logged, the
    // product folder unchanged) and the full archive must serve.
    bool InstallFromDelta(DeltaInstall& delta, const QString& folder);
    // The archive part of an install: open, check, in-use test, unpack all or nothing, report.
    void UnpackOverProduct(const QString& archivePath, const QString& folder);
    // Shared by InstallUpdate and DownloadOnly: false when the run must stop here.
    bool BackupOrReport(const QString& folder);
    // A swap that failed half way: the old version put back (logged), the run failed.
    void UndoFailedInstall(InstallJournal& journal);
    // The log lines and status of a new version in place.
    void ReportInstalled(const QString& folder);

    AgentSetup setup_;
    AgentView& view_;
    HttpClient& http_;
    Channel& channel_;
    Launcher& launcher_;
    Dialogs& dialogs_;
    Clock& clock_;

    TArchive archive1_;
    std::unique_ptr<LogFile> logStream_;
    QString archiveDir_;
    ProxySettings proxy_;
    bool running_ = false;
    bool closing_ = false;
};

} // namespace km
