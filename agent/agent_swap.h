#pragma once

#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "platform/channel.h"
#include "platform/launcher.h"
#include "shared/clock.h"

#include <functional>
#include <utility>

namespace km {

// The program replacement: once the watcher has exited, its fetched executable replaces the
// one beside the agent and the new watcher is started.
class WatcherSwap {
public:
    // closeWindow is the agent's way out when the watcher does not exit.
    WatcherSwap(AgentState& state, AgentReport& report, Channel& channel, Launcher& launcher,
                Clock& clock, std::function<void()> closeWindow)
        : state_(state), report_(report), channel_(channel), launcher_(launcher), clock_(clock),
          closeWindow_(std::move(closeWindow)) {}

    // Failures are logged, not thrown.
    void SwapWatcher(bool startWithoutArgument);

private:
    AgentState& state_;
    AgentReport& report_;
    Channel& channel_;
    Launcher& launcher_;
    Clock& clock_;
    std::function<void()> closeWindow_;
};

} // namespace km
