/*
 * Counts adoption from access logs. ReadAccessLogLine classes each line of each log: agent
 * requests feed an AdoptionCounter, and the other kinds are only tallied in LineCounts. The
 * counter's table is printed per day and version, followed by the tallies. On request the table is
 * also written as a chart and the counter as a client list, both through WriteOutput.
 */
#include "tools/kmkiado/kmkiado_report.h"

#include "files/atomic_write.h"
#include "shared/error.h"
#include "tools/kmkiado/access_log_file.h"
#include "tools/kmkiado/access_log_line.h"
#include "tools/kmkiado/adoption.h"
#include "tools/kmkiado/adoption_chart.h"

#include <QFile>

#include <cstdint>
#include <cstdio>
#include <numeric>
#include <system_error>
#include <vector>

namespace km::kmkiado {
namespace {

const QString kChartOption = QStringLiteral("chart");
const QString kClientsOption = QStringLiteral("clients");

// Tallies of each line kind, printed after the table; tooLong counts lines the log reader skipped.
struct LineCounts {
    std::uint64_t agent = 0;
    std::uint64_t other = 0;
    std::uint64_t malformed = 0;
    std::uint64_t tooLong = 0;
};

void PrintTable(const AdoptionTable& table) {
    std::printf("%-10s  %-15s %8s  %6s\n", "day", "installed", "clients", "share");
    for (const AdoptionTable::Day& day : table.days) {
        // Share is taken of the day's clients across all versions, e.g. 30 of 120 gives 25.0%.
        // Rows with no clients are skipped, so all is never 0 in a printed row.
        const std::uint64_t all =
            std::accumulate(day.clients.begin(), day.clients.end(), std::uint64_t(0));
        for (size_t v = 0; v < table.versions.size(); ++v) {
            if (day.clients[v] == 0) {
                continue;
            }
            std::printf("%-10s  %-15s %8u  %5.1f%%\n", qPrintable(DayText(day.day)),
                        table.versions[v].c_str(), day.clients[v],
                        100.0 * double(day.clients[v]) / double(all));
        }
    }
}

// A write failure becomes a km::Error naming the path and the system's message.
void WriteOutput(const QString& path, const std::string& bytes) {
    try {
        WriteFileAtomically(QFile::encodeName(path).toStdString(), bytes, FolderSync::BestEffort);
    } catch (const std::system_error& e) {
        throw Error(QStringLiteral("cannot write %1: %2")
                        .arg(path, QString::fromLocal8Bit(e.code().message().c_str())));
    }
}

void WriteChart(const QString& path, const AdoptionTable& table) {
    // An empty table means no agent line was read, and no chart file is written.
    if (table.days.empty()) {
        throw Error(QStringLiteral("the logs hold no request of KMletolto: no chart written to %1")
                        .arg(path));
    }
    WriteOutput(path, AdoptionChart(table));
}

// One tab-separated line a client: day, address, agent version, installed version.
void WriteClients(const QString& path, const AdoptionCounter& counter) {
    // The header names the columns of each line that ForEachClient appends.
    std::string list = "day\taddress\tagent\tinstalled\n";
    counter.ForEachClient([&list](std::int64_t day, std::string_view address,
                                  std::string_view agentVersion, const std::string& installed) {
        list.append(DayText(day).toStdString())
            .append("\t")
            .append(address)
            .append("\t")
            .append(agentVersion)
            .append("\t")
            .append(installed)
            .append("\n");
    });
    WriteOutput(path, list);
}

} // namespace

void Report(const Options& options) {
    if (options.plain.isEmpty()) {
        throw Error(QStringLiteral("report needs the access logs to read"));
    }
    std::vector<AccessLogFile> logs;
    for (const QString& path : options.plain) {
        logs.emplace_back(path);
    }
    AdoptionCounter counter;
    LineCounts counts;
    for (AccessLogFile& log : logs) {
        log.ReadLines(
            [&](std::string_view line) {
                AgentRequest request;
                switch (ReadAccessLogLine(line, request)) {
                case LineKind::Agent:
                    ++counts.agent;
                    counter.Add(request);
                    break;
                case LineKind::OtherAgent:
                    ++counts.other;
                    break;
                case LineKind::Malformed:
                    ++counts.malformed;
                    break;
                }
            },
            [&] { ++counts.tooLong; });
    }
    const AdoptionTable table = counter.Table();
    PrintTable(table);
    std::printf("lines: %llu of KMletolto, %llu of other clients, %llu malformed, %llu too long "
                "(skipped)\n",
                static_cast<unsigned long long>(counts.agent),
                static_cast<unsigned long long>(counts.other),
                static_cast<unsigned long long>(counts.malformed),
                static_cast<unsigned long long>(counts.tooLong));
    // The chart and the client list are written only when their option is present, after the table
    // has been printed.
    if (options.values.contains(kChartOption)) {
        const QString chart = options.Required(kChartOption);
        WriteChart(chart, table);
        std::printf("chart: %s\n", qPrintable(chart));
    }
    if (options.values.contains(kClientsOption)) {
        const QString clients = options.Required(kClientsOption);
        WriteClients(clients, counter);
        std::printf("clients: %s\n", qPrintable(clients));
    }
}

} // namespace km::kmkiado
