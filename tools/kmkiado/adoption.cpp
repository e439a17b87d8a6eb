/*
 * Counts, for each server day, the installed version that each client reported last, and builds a
 * table of how many clients per day had each version. A client is its address and agent version
 * joined by a blank into one key. Installed versions are stored once in versions_ and referred to
 * by index, and days_ maps a day and a client to the latest instant and version index seen. Table
 * orders the versions with VersionTextBefore. ForEachClient lists each day's clients sorted by
 * key.
 */
#include "tools/kmkiado/adoption.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace km::kmkiado {
namespace {

// The three numbers of a version text, or all zero for one that has none ("xxx").
std::array<std::uint64_t, 3> VersionNumbers(std::string_view text) {
    if (!IsVersionText(text)) {
        return {0, 0, 0};
    }
    if (text.front() == 'v') {
        text.remove_prefix(1);
    }
    std::array<std::uint64_t, 3> numbers{};
    size_t count = 0;
    // count never exceeds 2, because IsVersionText allows at most three numbers.
    for (const char c : text) {
        if (c == '.') {
            ++count;
        } else {
            numbers[count] = numbers[count] * 10 + std::uint64_t(c - '0');
        }
    }
    // Missing parts repeat the last number given: "1.2" becomes {1, 2, 2} and "v3" becomes {3, 3,
    // 3}.
    for (size_t i = count + 1; i < numbers.size(); ++i) {
        numbers[i] = numbers[count];
    }
    return numbers;
}

} // namespace

bool VersionTextBefore(const std::string& a, const std::string& b) {
    // Texts that are not versions, such as "xxx", sort before all versions, since false is less
    // than true. Equal numbers fall back to the raw text: "1.2" and "v1.2" both give {1, 2, 2},
    // and "1.2" sorts first. Distinct texts therefore always compare unequal.
    return std::tuple(IsVersionText(a), VersionNumbers(a), a) <
           std::tuple(IsVersionText(b), VersionNumbers(b), b);
}

// The log may name any year from 0000 to 9999; this writes each of them the same way.
QString DayText(std::int64_t day) {
    // Reverses DaysFromCivil. For day 0: shifted 719468, era 4, dayOfEra 135080, yearOfEra 369,
    // dayOfYear 306, shiftedMonth 10, so month 1, day 1 and year 1970. Subtracting 146096 makes
    // the era round down below day -719468.
    const std::int64_t shifted = day + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const std::int64_t monthDay = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return QStringLiteral("%1-%2-%3")
        .arg(year, 4, 10, QLatin1Char('0'))
        .arg(month, 2, 10, QLatin1Char('0'))
        .arg(monthDay, 2, 10, QLatin1Char('0'));
}

std::uint32_t AdoptionCounter::VersionIndex(std::string_view version) {
    // A new text gets the next index, and versions_ grows along with it, so versions_[i] always
    // holds the text of index i. The key is copied because the view points into a line that does
    // not outlive the call.
    const auto [found, added] =
        versionIndex_.try_emplace(std::string(version), std::uint32_t(versions_.size()));
    if (added) {
        versions_.emplace_back(version);
    }
    return found->second;
}

void AdoptionCounter::Add(const AgentRequest& request) {
    const std::uint32_t version = VersionIndex(request.installedVersion);
    std::string client;
    client.reserve(request.address.size() + 1 + request.agentVersion.size());
    // IsAddress rules out blanks in the address, so the first blank splits the key back into its
    // two parts in ForEachClient.
    client.append(request.address).append(" ").append(request.agentVersion);
    const auto [latest, added] =
        days_[request.day].try_emplace(std::move(client), Latest{request.instant, version});
    if (added) {
        return;
    }
    Latest& known = latest->second;
    // A later request replaces the stored one, and at the same instant the greater version by
    // VersionTextBefore wins. An earlier request, or an equal or lesser version at the same
    // instant, is ignored.
    const bool later = request.instant > known.instant ||
                       (request.instant == known.instant &&
                        VersionTextBefore(versions_[known.version], versions_[version]));
    if (later) {
        known = Latest{request.instant, version};
    }
}

void AdoptionCounter::ForEachClient(
    const std::function<void(std::int64_t, std::string_view, std::string_view, const std::string&)>&
        client) const {
    for (const auto& [day, clients] : days_) {
        std::vector<const std::pair<const std::string, Latest>*> sorted;
        sorted.reserve(clients.size());
        for (const auto& entry : clients) {
            sorted.push_back(&entry);
        }
        // Pointers to the entries are sorted by key string, so clients come out in key order
        // within each day.
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* entry : sorted) {
            const std::string_view key = entry->first;
            const size_t blank = key.find(' ');
            client(day, key.substr(0, blank), key.substr(blank + 1),
                   versions_[entry->second.version]);
        }
    }
}

AdoptionTable AdoptionCounter::Table() const {
    std::vector<std::uint32_t> order(versions_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // order lists the version indices in version order, and column maps each index to its rank.
    // With versions_ ["2.0", "1.0"], order is [1, 0], column is [1, 0] and table.versions is
    // ["1.0", "2.0"].
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return VersionTextBefore(versions_[a], versions_[b]);
    });
    std::vector<std::uint32_t> column(versions_.size());
    AdoptionTable table;
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        column[order[i]] = i;
        table.versions.push_back(versions_[order[i]]);
    }
    for (const auto& [day, clients] : days_) {
        // Each day gets one count for every known version, so a version not seen that day counts
        // 0. Each client is counted once, under its latest version.
        AdoptionTable::Day counted{day, std::vector<std::uint32_t>(versions_.size())};
        for (const auto& [client, latest] : clients) {
            ++counted.clients[column[latest.version]];
        }
        table.days.push_back(std::move(counted));
    }
    return table;
}

} // namespace km::kmkiado
