#pragma once

#include "agent/agent_downloads.h"
#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "shared/delta_record.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace km {

// The part of an install that a delta changes: finding a delta from the installed version,
// having it at hand, and building the release from it. Every way that does not fit ends with
// a log line saying why, and the caller takes the full archive.
class DeltaInstall {
public:
    DeltaInstall(AgentState& state, AgentReport& report, AgentDownloads& downloads);

    // Looks in the release's delta index for a delta from the version installed in the
    // product folder, fetches its record, checks the installed tree against it, and has the
    // delta at hand in the product's download folder (fetched, unless an earlier
    // download-only run left it there). False, logged where the agent can tell why, when the
    // full archive must serve; without a cached descriptor the full download reports what is
    // missing.
    bool Prepare(const QString& productFolder);

    // Checks the installed tree again and builds the release into the staging folder,
    // progress told after each file. Returns the staged files whose replaced file lends its
    // mode, or nullopt, logged, when the full archive must serve after all.
    std::optional<QHash<QString, bool>> Build(const QString& productFolder, const QString& staging,
                                              const std::function<void(qint64, qint64)>& progress);

    // The log line of a delta used: from which version, bytes downloaded and saved.
    void LogUsed();

private:
    // Prepare once the release is known: base and product address, version, download folder.
    bool PrepareFrom(const QString& baseUrl, const QString& productUrl, const QString& version,
                     const QString& productFolder, const QString& downloadFolder);
    // The record of the delta from the installed version, by the index of the release whose
    // full archive is product; the record checked against the index.
    DeltaRecord FetchRecord(const QString& baseUrl, const QString& productUrl,
                            const QString& version, const PublishedFile& product,
                            const QString& installed);
    void FetchOrReuse(const QString& url, const QString& path);
    // The maker's keys, none when they cannot be read: the delta record then fails its check,
    // and the full archive's own check reports the missing key.
    QList<QByteArray> KeysOrNone();
    // Its lines quote the delta record, the installed Verzio.txt and errors about both.
    void Log(const QString& line);

    AgentState& state_;
    AgentReport& report_;
    AgentDownloads& downloads_;
    DeltaRecord record_;
    QString path_;
    qint64 fullSize_ = 0;
};

} // namespace km
