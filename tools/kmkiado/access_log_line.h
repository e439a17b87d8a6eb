#pragma once

#include <cstdint>
#include <string_view>

namespace km::kmkiado {

// What one line of a web server's access log is to the report.
enum class LineKind {
    Agent,      // a request of our agent, read into an AgentRequest
    OtherAgent, // a sound line of any other client (a browser, a bot, a monitor)
    Malformed,  // no line of the combined format, or our agent's name with unreadable versions
};

// A request of our agent. The views point into the line.
struct AgentRequest {
    std::string_view address;
    // The date the server wrote, as days since 1970-01-01: a day is the server's own.
    std::int64_t day = 0;
    // The moment of the request, seconds since the epoch (UTC), to order a day's requests.
    std::int64_t instant = 0;
    std::string_view agentVersion;
    // A version string, or "xxx" when the agent could not tell the installed version.
    std::string_view installedVersion;
};

// Reads a line of nginx's combined format (without its line end):
//   ADDRESS - USER [dd/Mon/yyyy:HH:MM:SS +hhmm] "REQUEST" STATUS BYTES "REFERER" "USER-AGENT"
// with anything after a blank following the user agent ignored (formats that add fields at
// the end). Our agent's user agent is exactly "KMletolto/<version> KorMalva/<version>". Any
// bytes are safe to hand in; request is filled only for LineKind::Agent.
LineKind ReadAccessLogLine(std::string_view line, AgentRequest& request);

// True for a version string (an optional "v", one to three decimal numbers joined by ".").
bool IsVersionText(std::string_view text);

} // namespace km::kmkiado
