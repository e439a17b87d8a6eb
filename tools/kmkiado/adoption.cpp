#include "tools/kmkiado/adoption.h"

#include <QDate>

#include <algorithm>
#include <array>
#include <tuple>

namespace km::kmkiado {
namespace {

constexpr std::int64_t kJulianDayOf1970 = 2440588;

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
    for (const char c : text) {
        if (c == '.') {
            ++count;
        } else {
            numbers[count] = numbers[count] * 10 + std::uint64_t(c - '0');
        }
    }
    for (size_t i = count + 1; i < numbers.size(); ++i) {
        numbers[i] = numbers[count];
    }
    return numbers;
}

} // namespace

bool VersionTextBefore(const std::string& a, const std::string& b) {
    return std::tuple(IsVersionText(a), VersionNumbers(a), a) <
           std::tuple(IsVersionText(b), VersionNumbers(b), b);
}

QString DayText(std::int64_t day) {
    return QDate::fromJulianDay(day + kJulianDayOf1970).toString(Qt::ISODate);
}

std::uint32_t AdoptionCounter::VersionIndex(std::string_view version) {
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
    client.append(request.address).append(" ").append(request.agentVersion);
    const auto [latest, added] =
        days_[request.day].try_emplace(std::move(client), Latest{request.instant, version});
    if (added) {
        return;
    }
    Latest& known = latest->second;
    const bool later = request.instant > known.instant ||
                       (request.instant == known.instant &&
                        VersionTextBefore(versions_[known.version], versions_[version]));
    if (later) {
        known = Latest{request.instant, version};
    }
}

AdoptionTable AdoptionCounter::Table() const {
    std::vector<std::uint32_t> order(versions_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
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
        AdoptionTable::Day counted{day, std::vector<std::uint32_t>(versions_.size())};
        for (const auto& [client, latest] : clients) {
            ++counted.clients[column[latest.version]];
        }
        table.days.push_back(std::move(counted));
    }
    return table;
}

} // namespace km::kmkiado
