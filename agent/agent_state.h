#pragma once

#include "agent/agent_settings.h"
#include "agent/authenticity.h"
#include "agent/install_journal.h"
#include "platform/install_lock.h"

#include <QString>

#include <chrono>
#include <utility>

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
    // How long another computer's install lock heartbeat may stand still before its owner
    // counts as dead; shorter only in tests.
    std::chrono::milliseconds installLockStale = InstallLock::kStaleAfter;
    // The check was asked for by the user (the watcher's "Verzió ellenőrzés", a start by
    // hand), not by the schedule: it takes a release the rollout does not yet give this
    // product folder, unless the release stands at 0 %.
    bool userAskedCheck = false;
    // This program's version, named in its requests.
    QString agentVersion = {};
    // The second command-line argument (the backup of a restore), or empty.
    QString secondArgument = {};
};

// What the agent's units share: the setup, the settings, the maker's keys of the run, the
// archive folder laid down at start-up, whether a transfer or archive run is going on and
// whether the window is closing.
struct AgentState {
    explicit AgentState(AgentSetup agentSetup)
        : setup(std::move(agentSetup)),
          settings(setup.exeFolder, setup.defaultBaseUrl, setup.machineIdPath),
          makerKeys(setup.exeFolder, setup.builtInMakerKey) {}

    // The cached descriptor next to the agent.
    QString DescriptorPath() const;

    AgentSetup setup;
    AgentSettings settings;
    MakerKeys makerKeys;
    // The "Archivum" folder, with a trailing '/'.
    QString archiveDir;
    // A transfer or archive run is going on; the window pumps messages meanwhile, so a
    // command may arrive that would start a second one.
    bool running = false;
    bool closing = false;
};

// Marks a transfer or archive run as going on for its lifetime. The maker's keys are read
// once within it: a check may replace KMkiado.pub for the runs after it.
class RunScope {
public:
    explicit RunScope(AgentState& state) : state_(state) {
        state_.running = true;
        state_.makerKeys.Forget();
    }
    ~RunScope() {
        state_.running = false;
        state_.makerKeys.Forget();
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    AgentState& state_;
};

} // namespace km
