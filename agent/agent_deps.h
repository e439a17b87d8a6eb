#pragma once

#include "agent/http_client.h"
#include "platform/channel.h"
#include "platform/dialogs.h"
#include "platform/launcher.h"
#include "shared/clock.h"

namespace km {

// The services the agent works with; the program passes the real ones, tests their own.
struct AgentDeps {
    HttpClient& http;
    Channel& channel;
    Launcher& launcher;
    Dialogs& dialogs;
    Clock& clock;
};

} // namespace km
