#pragma once

#include "agent/agent_deps.h"
#include "agent/agent_downloads.h"
#include "agent/agent_install.h"
#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "agent/agent_swap.h"
#include "agent/agent_view.h"
#include "agent/rollout_gate.h"
#include "agent/version_check.h"

#include <QString>

#include <functional>
#include <optional>

namespace km {

// The update agent as the window sees it: it composes the descriptor check (VersionCheck),
// the downloads (AgentDownloads), the install with its backup and journal (AgentInstall) and
// the watcher replacement (WatcherSwap) over one shared AgentState, answers the watcher's
// commands, and tells through AgentReport. Runs on one thread; the window forwards its events
// here and shows what the agent asks through AgentView.
class UpdateAgent {
public:
    UpdateAgent(AgentSetup setup, AgentView& view, const AgentDeps& deps);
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

    // The steps of the units, for the tests and the benchmark.
    QString EnsureFolder(const QString& base, const QString& name) {
        return report_.EnsureFolder(base, name);
    }
    void PostStatus(int code) { report_.PostStatus(code); }
    void CheckVersion() { check_.CheckVersion(); }
    bool DownloadProduct(QString& path) { return downloads_.DownloadProduct(path); }
    void FetchAgent() { downloads_.FetchAgent(); }
    void FetchWatcher() { downloads_.FetchWatcher(); }
    ProductFolder FindProductFolder() { return install_.FindProductFolder(); }
    bool ProductInUse(const QString& path, bool withLogLines) {
        return install_.ProductInUse(path, withLogLines);
    }
    bool BackupProduct(const ProductFolder& folder) { return install_.BackupProduct(folder); }
    void Archive1DecompressFile(qint64 current, qint64 total) {
        install_.Archive1DecompressFile(current, total);
    }

private:
    // "KMletolto/<agent version> KorMalva/<installed product version>", no more: the maker's
    // access logs tell who runs what by it.
    QByteArray UserAgentText();
    // Applies the proxy of the settings; what was read before a bad value stays applied.
    void ApplyProxySettings();
    void ConfigureInUsePolling();
    // An administrator's restore (kArgRestore): the named backup is tested and the window
    // asks for the start button as for an install; a backup that fails is refused at once.
    void RequestRestore();
    // Closes the window on a command.
    void CloseWindow();
    // Runs one window event, showing an unguarded error in the standard error box.
    void Guarded(const std::function<void()>& step);

    AgentState state_;
    AgentView& view_;
    HttpClient& http_;
    Dialogs& dialogs_;
    AgentReport report_;
    RolloutGate rollout_;
    VersionCheck check_;
    AgentDownloads downloads_;
    AgentInstall install_;
    WatcherSwap swap_;
    ProxySettings proxy_;
    // The backup that the start button restores, while one is asked for.
    std::optional<BackupSource> restore_;
};

} // namespace km
