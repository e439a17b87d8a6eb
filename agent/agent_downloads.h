#pragma once

#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "agent/agent_view.h"
#include "agent/http_client.h"
#include "shared/descriptor_record.h"
#include "shared/name_value.h"

#include <QString>

#include <optional>

namespace km {

// The signed downloads the cached descriptor names: the product's archive into the download
// folder, and the agent's and the watcher's executables into their "LE"/"FI" folders. A file
// takes its name only once it matches its signed record and the accepted descriptor.
class AgentDownloads {
public:
    AgentDownloads(AgentState& state, AgentReport& report, AgentView& view, HttpClient& http)
        : state_(state), report_(report), view_(view), http_(http) {}

    // The product archive's path in the chosen download folder (or the archive folder, logged,
    // when that is no folder), its version folder made.
    QString ProductDownloadPath(const QString& version, const QString& url);
    // Downloads the product archive to path; false (logged, ST_INSTALL_FAILED posted) on
    // failure.
    bool DownloadProduct(QString& path);
    // End with the fetched or the failure status.
    void FetchAgent();
    void FetchWatcher();
    // GETs a record into memory before anything signed bounds it: at most limit bytes, and
    // within the short deadline of such fetches. Throws km::Error.
    QByteArray FetchRecord(const QString& url, qsizetype limit);
    // Downloads a delta of the version to path as every signed file; expected, from the signed
    // delta record, stands in for the accepted descriptor, which names no delta. Throws with
    // the text for the log.
    void DownloadDelta(const QString& url, const QString& path, const QString& version,
                       const PublishedFile& expected);

private:
    // The cached descriptor. Without one nothing can be fetched: a descriptor that cannot be
    // read ends the operation like a failed transfer (its line logged, failureStatus posted),
    // and the result is empty.
    std::optional<NameValueFile> CachedDescriptor(const QString& failurePrefix, int failureStatus);
    void FetchExecutable(const QString& versionKey, const QString& urlKey,
                         const QString& folderPrefix, const QString& role,
                         const QString& failurePrefix, int failureStatus, int successStatus);
    // DownloadSigned against the file the accepted descriptor names for the role.
    void DownloadSigned(const QString& url, const QString& path, const QString& role,
                        const QString& version, unsigned mode);
    // Checks url's .sig against expected before the file is asked for; then GETs url under a
    // hidden name, continuing what an earlier try left there, never beyond expected's size. The
    // file takes the name path (and the mode) only when it matches the record; bytes that fail
    // are removed, bytes of a broken transfer stay for the next try. Throws with the text for
    // the log.
    void DownloadSigned(const QString& url, const QString& path, const QString& role,
                        const QString& version, unsigned mode, const PublishedFile& expected);

    AgentState& state_;
    AgentReport& report_;
    AgentView& view_;
    HttpClient& http_;
};

} // namespace km
