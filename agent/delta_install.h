#pragma once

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
    // What the delta steps borrow from the agent.
    struct Steps {
        std::function<void(const QString& line)> log;
        // GETs a body of at most limit bytes. Throws km::Error (HttpError when the server
        // answers).
        std::function<QByteArray(const QString& url, qsizetype limit)> fetchText;
        // The signed download routine: url's .sig must name expected's size and SHA-256 before
        // url is fetched under a temporary name, never beyond that size; the file takes the
        // name path only when it matches. Throws with the text for the log.
        std::function<void(const QString& url, const QString& path, const QString& version,
                           const PublishedFile& expected)>
            downloadSigned;
        std::function<void(qint64 done, qint64 total)> progress;
    };

    DeltaInstall(Steps steps, QString exeFolder, QList<QByteArray> makerKeys);

    // Looks in the release's delta index for a delta from the version installed in the
    // product folder, fetches its record, checks the installed tree against it, and has the
    // delta at hand in the download folder (fetched, unless an earlier download-only run left
    // it there). False, logged, when the full archive must serve.
    bool Prepare(const QString& baseUrl, const QString& productUrl, const QString& version,
                 const QString& productFolder, const QString& downloadFolder);

    // The delta at hand once Prepare succeeded.
    const QString& Path() const { return path_; }

    // Checks the installed tree again and builds the release into the staging folder.
    // Returns the staged files whose replaced file lends its mode, or nullopt, logged, when
    // the full archive must serve after all; the caller then recovers the journal.
    std::optional<QHash<QString, bool>> Build(const QString& productFolder, const QString& staging);

    // The log line of a delta used: from which version, bytes downloaded and saved.
    void LogUsed();

private:
    // The record of the delta from the installed version, by the index of the release whose
    // full archive is product; the record checked against the index.
    DeltaRecord FetchRecord(const QString& baseUrl, const QString& productUrl,
                            const QString& version, const PublishedFile& product,
                            const QString& installed);
    void FetchOrReuse(const QString& url, const QString& path);

    Steps steps_;
    QString exeFolder_;
    QList<QByteArray> makerKeys_;
    DeltaRecord record_;
    QString path_;
    qint64 fullSize_ = 0;
};

} // namespace km
