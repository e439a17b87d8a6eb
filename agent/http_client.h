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
    HttpError(const QString& text, int status) : Error(text), status_(status) {}
    // The response's status code when the server refused with one, else 0.
    int Status() const { return status_; }

private:
    int status_ = 0;
};

// What a server tells one version of a file by: its ETag and its Last-Modified date, each
// empty when the server sent none (or one that could not be sent back as it stands).
struct HttpValidators {
    QByteArray etag;
    QByteArray lastModified;

    // The values as a server sent them; one that could not be sent back as it stands (a
    // control character, longer than a validator is, an ETag without its quotes) is dropped.
    static HttpValidators Checked(const QByteArray& etag, const QByteArray& lastModified);
    // The validators of a response, as Checked. Its Last-Modified counts only when it lies at
    // least a second before the response's Date: a file replaced within the second it was
    // served keeps its date, which would then stand for two contents.
    static HttpValidators OfResponse(const QByteArray& etag, const QByteArray& lastModified,
                                     const QByteArray& date);
    bool IsEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
    // What an If-Range header may carry: a strong ETag, else the date; empty when neither.
    QByteArray RangeValidator() const;
    bool operator==(const HttpValidators&) const = default;
};

// Where the body of a response goes as it arrives.
class HttpSink {
public:
    virtual ~HttpSink() = default;
    // Throws km::Error when the bytes cannot be taken; the transfer then fails with its text.
    virtual void Write(const char* data, qsizetype size) = 0;
    // The most bytes the sink takes; bounds how long the transfer may run.
    virtual qint64 SizeLimit() const = 0;
    // Called once before the first byte of a 2xx body: the body continues the sink's bytes
    // at offset, or replaces them all when offset is 0; validators name the file the body
    // belongs to. Only a sink that holds the start of a file takes another offset.
    virtual void StartAt(qint64 offset, const HttpValidators& validators);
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

// The three progress events of a transfer: begin once with the expected size of the whole
// file (0 when the server does not say), work with the file's bytes so far, end once. A body
// that continues a partial file counts from where it continues: WorkResumed comes once, right
// after begin, with that position. Tick comes at short intervals for as long as the transfer
// runs, also while nothing arrives. Work and Tick may throw km::Error to abort the transfer,
// which then fails with that text.
class HttpProgress {
public:
    virtual ~HttpProgress() = default;
    virtual void WorkBegin(qint64 expectedSize) = 0;
    virtual void WorkResumed(qint64 position) { Work(position); }
    virtual void Work(qint64 bytesSoFar) = 0;
    virtual void WorkEnd() = 0;
    virtual void Tick() {}
};

// When a transfer counts as making no real progress. A transfer fails when its average rate
// stays below lowestRate over window, or when it takes longer than overallBase plus its
// bound (the sink's size limit) at overallRate. A body that no signed size bounds (a record,
// read before its signature can be checked) has unsignedDeadline in all: its cap alone would
// let a slow server hold the run for many minutes.
struct TransferLimits {
    int connectTimeoutMs = 30000;
    long lowestRateBytesPerS = 1024;
    int windowS = 60;
    int overallBaseS = 300;
    long overallRateBytesPerS = 16 * 1024;
    int unsignedDeadlineMs = 30000;
};

// Proxy server and its basic authentication; no server means a direct connection.
struct ProxySettings {
    QString server;
    int port = 0;
    QString user;
    QString password;
    bool basicAuthentication = false;
};

// The optional parts of a GET.
struct HttpRequest {
    // Ask for the body from this byte on, and only while the file is still the one
    // resumeValidators describe (Range with If-Range); without validators nothing is asked.
    qint64 resumeFrom = 0;
    HttpValidators resumeValidators;
    // Ask for the body only when the file changed since the copy these describe
    // (If-None-Match, If-Modified-Since); a 304 then ends the GET without a body.
    HttpValidators cachedValidators;
    // No signed size bounds the body: the transfer ends by the limits' unsigned deadline.
    bool unsignedSize = false;
};

// What a successful GET brought.
struct HttpReply {
    // The server's answer was 304: the cached copy is current, the sink got nothing.
    bool notModified = false;
    // Where the body began in the file: the requested position when the server continued,
    // 0 when it sent the whole file.
    qint64 firstByte = 0;
    // The validators of the file as the server sent it.
    HttpValidators validators;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void SetProxy(const ProxySettings& proxy) = 0;
    // The User-Agent of every request from now on.
    virtual void SetUserAgent(const QByteArray& userAgent) = 0;
    // GETs the URL; the body of a 2xx response goes into the sink, nothing of any other
    // response does. Throws km::HttpError on every failure.
    virtual HttpReply Get(const QString& url, HttpSink& sink, HttpProgress& progress,
                          const HttpRequest& request) = 0;
    HttpReply Get(const QString& url, HttpSink& sink, HttpProgress& progress) {
        return Get(url, sink, progress, HttpRequest());
    }
};

} // namespace km
