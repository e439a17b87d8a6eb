#pragma once

#include "agent/http_client.h"
#include "files/file_descriptor.h"

#include <QString>

namespace km::test {

// A body straight into a file, for the transfer tests and the download benchmark: memory
// stays flat whatever the size. The agent itself only ever writes a download through its
// resumable, signed file.
class FileSink final : public HttpSink {
public:
    // Creates the file, replacing an existing one. Throws km::Error when that is not possible.
    explicit FileSink(const QString& path);
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void Write(const char* data, qsizetype size) override;
    qint64 SizeLimit() const override;
    void Close();

private:
    QString path_;
    FileDescriptor fd_;
};

} // namespace km::test
