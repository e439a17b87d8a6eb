#pragma once

#include "shared/error.h"

#include <QByteArray>
#include <QString>

namespace km {

// A transfer that failed: no connection, a status other than 2xx (the text is the status
// line), a connection lost during the body, or a body the target could not take.
class HttpError : public Error {
public:
    using Error::Error;
};

// Where the body of a response goes as it arrives.
class HttpSink {
public:
    virtual ~HttpSink() = default;
    // Throws km::Error when the bytes cannot be taken; the transfer then fails with its text.
    virtual void Write(const char* data, qsizetype size) = 0;
    // The most bytes the sink takes; bounds how long the transfer may run.
    virtual qint64 SizeLimit() const = 0;
};

// The body straight into a file, so memory stays flat whatever the size.
class FileSink final : public HttpSink {
public:
    // Creates the file, replacing an existing one. Throws km::Error when that is not possible.
    explicit FileSink(const QString& path);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void Write(const char* data, qsizetype size) override;
    qint64 SizeLimit() const override;
    void Close();

private:
    QString path_;
    int fd_ = -1;
};

// A small body kept in memory, refused beyond the limit.
class MemorySink final : public HttpSink {
public:
    explicit MemorySink(qsizetype limit) : limit_(limit) {}
    void Write(const char* data, qsizetype size) override;
    qint64 SizeLimit() const override { return limit_; }
    const QByteArray& Bytes() const { return bytes_; }

private:
    qsizetype limit_;
    QByteArray bytes_;
};

// The three progress events of a transfer: begin once with the expected size (0 when the
// server does not say), work with the running total of bytes received, end once. Tick comes
// at short intervals for as long as the transfer runs, also while nothing arrives. Work and
// Tick may throw km::Error to abort the transfer, which then fails with that text.
class HttpProgress {
public:
    virtual ~HttpProgress() = default;
    virtual void WorkBegin(qint64 expectedSize) = 0;
    virtual void Work(qint64 bytesSoFar) = 0;
    virtual void WorkEnd() = 0;
    virtual void Tick() {}
};

// When a transfer counts as making no real progress. A transfer fails when its average rate
// stays below lowestRate over window, or when it takes longer than overallBase plus its
// bound (the sink's size limit) at overallRate.
struct TransferLimits {
    int connectTimeoutMs = 30000;
    long lowestRateBytesPerS = 1024;
    int windowS = 60;
    int overallBaseS = 300;
    long overallRateBytesPerS = 16 * 1024;
};

// Proxy server and its basic authentication; no server means a direct connection.
struct ProxySettings {
    QString server;
    int port = 0;
    QString user;
    QString password;
    bool basicAuthentication = false;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void SetProxy(const ProxySettings& proxy) = 0;
    // GETs the URL; the body of a 2xx response goes into the sink, nothing of any other
    // response does. Throws km::HttpError on every failure.
    virtual void Get(const QString& url, HttpSink& sink, HttpProgress& progress) = 0;
};

} // namespace km
