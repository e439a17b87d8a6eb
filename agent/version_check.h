#pragma once

#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "agent/agent_view.h"
#include "agent/http_client.h"
#include "agent/kept_validators.h"
#include "agent/rollout_gate.h"
#include "shared/clock.h"

namespace km {

// The descriptor check: fetches the signed record and the descriptor from the update server,
// admits them, and caches the descriptor next to the agent for the watcher. Both are asked
// for conditionally with the validators the server gave for the cached copies, so a check of
// an unchanged release costs the server headers only; the cached record is then admitted
// again, expiry included. A release that the maker's rollout does not yet give this product
// folder is not kept: the watcher then finds the cached descriptor as it was, as after an
// unchanged check.
class VersionCheck {
public:
    VersionCheck(AgentState& state, AgentReport& report, AgentView& view, HttpClient& http,
                 Clock& clock, RolloutGate& rollout)
        : state_(state), report_(report), view_(view), http_(http), clock_(clock),
          rollout_(rollout) {}

    // Ends with ST_DESCRIPTOR_OK or, logged, ST_DESCRIPTOR_FAILED.
    void CheckVersion();

private:
    // Keeps what the server gave to tell the copy at copyPath from a changed file.
    static void KeepValidators(const KeptValidators& kept, const QString& copyPath,
                               const HttpReply& reply);

    AgentState& state_;
    AgentReport& report_;
    AgentView& view_;
    HttpClient& http_;
    Clock& clock_;
    RolloutGate& rollout_;
};

} // namespace km
