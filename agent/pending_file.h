#pragma once

#include "agent/http_client.h"
#include "platform/durable_file.h"

#include <QString>

#include <sys/types.h>

namespace km {

// A download under a temporary name in the folder of its final name. It takes at most the
// given number of bytes, and takes its final name (and its mode) only through Commit, after
// every check has passed; until then an older file of that name stays as it is. Destroyed
// without Commit, it removes its temporary file.
class PendingFile final : public HttpSink {
public:
    // Creates the temporary file. Throws km::Error when that is not possible.
    PendingFile(const QString& finalPath, qint64 sizeLimit);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Throws km::Error when the bytes would pass the size limit (nothing beyond it is
    // written) or cannot be written.
    void Write(const char* data, qsizetype size) override;
    qint64 SizeLimit() const override { return limit_; }

    // Where the bytes are until Commit, for the checks.
    const QString& TemporaryPath() const { return temporary_; }
    // Flushes the bytes to the disk, sets the mode and gives the file its final name,
    // replacing a file of that name in one step. Throws km::Error; the temporary file is then
    // gone.
    void Commit(mode_t mode);

private:
    QString final_;
    DurableFile file_;
    QString temporary_;
    qint64 limit_;
    qint64 written_ = 0;
};

} // namespace km
