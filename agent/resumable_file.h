#pragma once

#include "agent/http_client.h"
#include "files/durable_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace km {

// A signed file's download that survives a broken transfer (a cut connection, a stall, the
// agent closed or killed, the machine off). Its bytes lie under a hidden name in the folder
// of its final name, derived from the SHA-256 the file must have, so that the next try of the
// same file finds them and asks only for the rest, and never continues another file's bytes.
// Beside them it keeps the validators the server gave, which guard the rest (If-Range). It
// takes at most the signed size; the file takes its final name (and its mode) only through
// Commit, after every check has passed. A destroyed ResumableFile keeps its bytes for the
// next try when the server gave a validator to guard them; Discard drops them when they
// cannot be the file. The bytes and validators take their folder's sharing, so that another
// member of a shared exe folder continues them. The names are the agent's own: whatever else
// stands at them (a link, a FIFO, a folder) is removed and the transfer starts over.
class ResumableFile final : public HttpSink {
public:
    // Opens the partial bytes of an earlier try of this file, or starts empty. Partial files
    // of any other content under this final name are removed, and so is anything that is not
    // a regular file at the names of this one (RemovedEntries). Throws km::Error.
    ResumableFile(const QString& finalPath, const QByteArray& sha256Hex, qint64 signedSize);
    ~ResumableFile() override;
    ResumableFile(const ResumableFile&) = delete;
    ResumableFile& operator=(const ResumableFile&) = delete;

    // How to ask for the rest: from the bytes on disk, guarded by the kept validators. At
    // least the last byte is asked for, so the server confirms a file already whole. Empty
    // (the whole file) when nothing can be continued.
    HttpRequest ResumeRequest() const;

    // Keeps the bytes before offset (dropping all when 0) and, for a fresh start, the
    // validators that will guard its continuation. Throws km::Error.
    void StartAt(qint64 offset, const HttpValidators& validators) override;
    // Throws km::Error when the bytes cannot be written, or when they would pass the signed
    // size: then the server's file is another one and nothing of it is kept.
    void Write(const char* data, qsizetype size) override;
    qint64 SizeLimit() const override { return limit_; }

    // Where the bytes are until Commit, for the checks.
    const QString& TemporaryPath() const { return temporary_; }
    // The paths at which something other than a regular file was removed, for the log.
    const QStringList& RemovedEntries() const { return removed_; }
    // Flushes the bytes to the disk, sets the mode (with the sharing of the file it replaces,
    // else of its folder) and gives the file its final name, replacing a file of that name in
    // one step. Throws km::Error.
    void Commit(mode_t mode);
    // Removes the bytes and their validators: they failed a check, so no try continues them.
    void Discard() noexcept;

private:
    void ClearForeign(const QString& path);
    void SaveValidators(const HttpValidators& validators);

    QString final_;
    QString temporary_;
    QString validatorsPath_;
    qint64 limit_;
    qint64 written_ = 0;
    HttpValidators kept_;
    std::optional<DurableFile> file_;
    QStringList removed_;
};

// Removes the partial downloads left in the other version folders beside the one of
// finalPath, which is named prefix + version: they belong to releases the current one
// superseded.
void RemoveSupersededPartials(const QString& finalPath, const QString& version);

} // namespace km
