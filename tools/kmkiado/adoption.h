#pragma once

#include "tools/kmkiado/access_log_line.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace km::kmkiado {

// The clients of each day on each installed version.
struct AdoptionTable {
    struct Day {
        std::int64_t day;                   // days since 1970-01-01
        std::vector<std::uint32_t> clients; // per version, in the order of versions
    };
    std::vector<std::string> versions; // oldest first ("xxx", the unknown one, before all)
    std::vector<Day> days;             // in date order, only days with clients
};

// Counts clients from our agent's requests, given in any order. A client is one address with
// one agent version on one day (the server's date); its installed version that day is the one
// of its last request that day (of requests in the same second, the highest version). Memory
// grows with the clients of all days, never with the requests.
class AdoptionCounter {
public:
    void Add(const AgentRequest& request);
    AdoptionTable Table() const;
    // Calls client for every client of every day, in date order, by address and agent within
    // a day, with its installed version.
    void ForEachClient(const std::function<void(std::int64_t day, std::string_view address,
                                                std::string_view agentVersion,
                                                const std::string& installed)>& client) const;

private:
    struct Latest {
        std::int64_t instant;
        std::uint32_t version;
    };

    std::uint32_t VersionIndex(std::string_view version);

    // Per day: address + ' ' + agent version -> the last request (no address holds a blank).
    std::map<std::int64_t, std::unordered_map<std::string, Latest>> days_;
    std::vector<std::string> versions_;
    std::unordered_map<std::string, std::uint32_t> versionIndex_;
};

// Orders version texts as versions: "xxx" first, then by their numbers ("1.2" reads as 1.2.2,
// "7" as 7.7.7, as everywhere in the updater), the text itself last.
bool VersionTextBefore(const std::string& a, const std::string& b);

// The date of a day since 1970-01-01 as yyyy-mm-dd.
QString DayText(std::int64_t day);

} // namespace km::kmkiado
