#include "agent/curl_http_client.h"

#include "agent/agent_texts.h"
#include "shared/outside_text.h"

#include <QList>
#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>

#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace km {
namespace {

const char* const kAccept = "Accept: text/html, */*";
// Large receive buffers keep the per-call overhead of a big download small.
constexpr long kReceiveBufferBytes = 512 * 1024;

using SteadyClock = std::chrono::steady_clock;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

void EnsureCurlGlobal() {
    static CurlGlobal global;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The state of one GET, shared with curl's callbacks. Exceptions never cross curl: they are
// kept here and raised again once curl has returned.
struct Transfer {
    Transfer(CURL* handle, HttpSink& target, HttpProgress& events, const HttpRequest& asked)
        : curl(handle), sink(target), progress(events), request(asked) {}

    CURL* curl = nullptr;
    HttpSink& sink;
    HttpProgress& progress;
    const HttpRequest& request;
    QByteArray statusLine;
    QByteArray contentEncoding;
    // The headers of the current response that decide where its body goes.
    QByteArray etag;
    QByteArray lastModified;
    QByteArray date;
    QByteArray contentRange;
    bool refused = false;
    // The answer broke the form of HTTP: endless headers, a storm of interim answers, a status
    // no server sends.
    bool malformed = false;
    qint64 headerBytes = 0;
    int interimAnswers = 0;
    bool begun = false;
    // The file's bytes so far: where the body began plus what arrived of it.
    qint64 received = 0;
    HttpReply reply;
    SteadyClock::time_point lastWork;
    std::exception_ptr failure;
};

int StatusCode(const QByteArray& statusLine) {
    const QList<QByteArray> parts = statusLine.split(' ');
    return parts.size() >= 2 ? parts[1].toInt() : 0;
}

// Bounds of a sound answer's head: far above what any server sends, far below what would
// keep a transfer busy with headers alone.
constexpr qint64 kHeaderBytesLimit = 64 * 1024;
constexpr int kInterimAnswersLimit = 20;

bool IsStatusCode(int status) {
    return status >= 100 && status <= 599;
}

// A refused answer in this program's words: the protocol and the code the server sent, and
// our phrase for the code; its own reason phrase may say anything.
QString RefusalText(const QByteArray& statusLine) {
    const QByteArray protocol = statusLine.left(statusLine.indexOf(' '));
    const bool known = protocol == "HTTP/1.0" || protocol == "HTTP/1.1";
    const int status = StatusCode(statusLine);
    return QStringLiteral("%1 %2 %3")
        .arg(known ? QString::fromLatin1(protocol) : QStringLiteral("HTTP"))
        .arg(status)
        .arg(agent_texts::kStatusPhrases.value(status, agent_texts::kStatusUnknown));
}

bool AsksForRange(const HttpRequest& request) {
    return request.resumeFrom > 0 && !request.resumeValidators.RangeValidator().isEmpty();
}

bool IsConditional(const HttpRequest& request) {
    return !request.cachedValidators.IsEmpty();
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): the first byte and the file's size, the size
// 0 when not given; nullopt when malformed.
std::optional<std::pair<qint64, qint64>> ParseContentRange(const QByteArray& value) {
    static const QRegularExpression form(
        QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    const qint64 total = match.captured(3) == u'*' ? 0 : match.captured(3).toLongLong();
    if (last < first || (total > 0 && last >= total)) {
        return std::nullopt;
    }
    return std::pair{first, total};
}

// Decided once the headers of a 2xx or 304 are complete, before any byte of the body: where
// the body goes in the file, and the size the progress is measured against.
void BeginBody(Transfer& transfer) {
    const int status = StatusCode(transfer.statusLine);
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    qint64 expected = length > 0 ? qint64(length) : 0;
    transfer.reply.validators =
        HttpValidators::OfResponse(transfer.etag, transfer.lastModified, transfer.date);
    if (status == 304) {
        transfer.reply.notModified = true;
        expected = 0;
    } else if (status == 206) {
        const auto range = ParseContentRange(transfer.contentRange);
        // Only the part asked for continues the file; anything else would mix two files.
        if (!AsksForRange(transfer.request) || !range ||
            range->first != transfer.request.resumeFrom) {
            throw HttpError(agent_texts::kWrongPartSent);
        }
        transfer.reply.firstByte = range->first;
        expected = range->second > 0 ? range->second : range->first + expected;
    }
    if (!transfer.reply.notModified) {
        transfer.sink.StartAt(transfer.reply.firstByte, transfer.reply.validators);
    }
    transfer.received = transfer.reply.firstByte;
    transfer.progress.WorkBegin(expected);
    if (transfer.reply.firstByte > 0) {
        transfer.progress.WorkResumed(transfer.reply.firstByte);
    }
}

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    transfer.headerBytes += qint64(bytes);
    if (transfer.headerBytes > kHeaderBytesLimit) {
        transfer.malformed = true;
        return 0;
    }
    const QByteArray line = QByteArray(data, qsizetype(bytes)).trimmed();
    if (line.startsWith("HTTP/")) {
        transfer.statusLine = line;
        transfer.etag.clear();
        transfer.lastModified.clear();
        transfer.date.clear();
        transfer.contentRange.clear();
        const int status = StatusCode(line);
        if (!IsStatusCode(status)) {
            transfer.malformed = true;
            return 0;
        }
        // Decided here, before any byte of the body can reach the sink.
        if (status >= 200 && status < 300) {
            return bytes;
        }
        if (status < 200) {
            if (++transfer.interimAnswers > kInterimAnswersLimit) {
                transfer.malformed = true;
                return 0;
            }
            return bytes;
        }
        if (status == 304 && IsConditional(transfer.request)) {
            return bytes;
        }
        transfer.refused = true;
        return 0;
    }
    const qsizetype colon = line.indexOf(':');
    const QByteArray name = colon > 0 ? line.left(colon).trimmed().toLower() : QByteArray();
    const QByteArray value = colon > 0 ? line.mid(colon + 1).trimmed() : QByteArray();
    if (name == "content-encoding") {
        const QByteArray encoding = value.toLower();
        // Decided before the body: encoded bytes must never be taken for the file.
        if (!encoding.isEmpty() && encoding != "identity") {
            transfer.contentEncoding = encoding;
            return 0;
        }
    } else if (name == "etag") {
        transfer.etag = value;
    } else if (name == "last-modified") {
        transfer.lastModified = value;
    } else if (name == "date") {
        transfer.date = value;
    } else if (name == "content-range") {
        transfer.contentRange = value;
    }
    if (line.isEmpty() && !transfer.begun && StatusCode(transfer.statusLine) >= 200) {
        transfer.begun = true;
        transfer.lastWork = SteadyClock::now();
        try {
            BeginBody(transfer);
        } catch (...) {
            transfer.failure = std::current_exception();
            return 0;
        }
    }
    return bytes;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    try {
        transfer.sink.Write(data, qsizetype(bytes));
        transfer.received += qint64(bytes);
        const auto now = SteadyClock::now();
        if (now - transfer.lastWork >= std::chrono::milliseconds(THttpClient::kWorkIntervalMs)) {
            transfer.lastWork = now;
            transfer.progress.Work(transfer.received);
        }
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
    return bytes;
}

// The headers of a range or a conditional request, whose values were checked as sendable.
curl_slist* AppendRequestHeaders(curl_slist* headers, const HttpRequest& request) {
    const auto append = [&headers](const QByteArray& line) {
        if (headers != nullptr) {
            headers = curl_slist_append(headers, line.constData());
        }
    };
    if (AsksForRange(request)) {
        append("Range: bytes=" + QByteArray::number(request.resumeFrom) + '-');
        append("If-Range: " + request.resumeValidators.RangeValidator());
    }
    if (!request.cachedValidators.etag.isEmpty()) {
        append("If-None-Match: " + request.cachedValidators.etag);
    }
    if (!request.cachedValidators.lastModified.isEmpty()) {
        append("If-Modified-Since: " + request.cachedValidators.lastModified);
    }
    return headers;
}

// An address curl is asked for at all: plain http with a host. Anything else is the
// address's fault before any byte came back; after that, every failure is the answer's.
bool IsHttpAddress(const QString& url) {
    const QUrl address(url);
    return address.isValid() && address.scheme() == u"http" && !address.host().isEmpty();
}

// The library's failure in plain words: its own texts ("Out of memory" for a header too big)
// say little to a user, and its error buffer may carry the server's bytes.
QString FailureText(CURLcode code) {
    using namespace agent_texts;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return kHostUnknown;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return kProxyUnknown;
    case CURLE_COULDNT_CONNECT:
        return kNoConnection;
    case CURLE_OPERATION_TIMEDOUT:
        return kTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return kConnectionLost;
    case CURLE_GOT_NOTHING:
        return kNoAnswer;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return kMalformedAnswer;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The address was checked before the request: what is left is an answer that is not
        // HTTP at all.
        return kMalformedAnswer;
    case CURLE_URL_MALFORMAT:
        return kAddressNotHttp;
    case CURLE_PROXY:
        return kProxyFailed;
    default:
        return kTransferFailed.arg(int(code));
    }
}

void SetText(CURL* curl, CURLoption option, const QString& value) {
    curl_easy_setopt(curl, option, value.toUtf8().constData());
}

// Runs the transfer, raising Tick at short intervals whatever the server does, so that the
// window stays alive and a close can abort a transfer that has stalled.
CURLcode Perform(Transfer& transfer) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), transfer.curl) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
            }
        }
        if (running == 0 || transfer.failure) {
            break;
        }
        try {
            transfer.progress.Tick();
        } catch (...) {
            transfer.failure = std::current_exception();
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, THttpClient::kWorkIntervalMs, nullptr);
    }
    curl_multi_remove_handle(multi.get(), transfer.curl);
    return result;
}

} // namespace

THttpClient::THttpClient(TransferLimits limits) : limits_(limits) {
    EnsureCurlGlobal();
}

void THttpClient::SetProxy(const ProxySettings& proxy) {
    proxy_ = proxy;
}

HttpReply THttpClient::Get(const QString& url, HttpSink& sink, HttpProgress& progress,
                           const HttpRequest& request) {
    if (transferring_) {
        throw HttpError(agent_texts::kTransferBusy);
    }
    transferring_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{transferring_};

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        throw HttpError(agent_texts::kClientNotStarted);
    }
    CURL* curl = handle.get();
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(
        AppendRequestHeaders(curl_slist_append(nullptr, kAccept), request));
    Transfer transfer(curl, sink, progress, request);

    SetText(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits_.connectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.lowestRateBytesPerS);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(limits_.windowS));
    // The whole transfer may take longer the more it may carry.
    const qint64 overallS =
        limits_.overallBaseS + sink.SizeLimit() / qMax(1L, limits_.overallRateBytesPerS);
    qint64 overallMs = qMin<qint64>(overallS, LONG_MAX / 1000) * 1000;
    if (request.unsignedSize) {
        overallMs = qMin<qint64>(overallMs, limits_.unsignedDeadlineMs);
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(overallMs));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    // Set explicitly even when empty, so the environment's http_proxy and no_proxy never
    // decide instead of the settings file.
    SetText(curl, CURLOPT_PROXY, proxy_.server);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (!proxy_.server.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
        if (proxy_.port > 0) {
            curl_easy_setopt(curl, CURLOPT_PROXYPORT, long(proxy_.port));
        }
        if (proxy_.basicAuthentication) {
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
            SetText(curl, CURLOPT_PROXYUSERNAME, proxy_.user);
            SetText(curl, CURLOPT_PROXYPASSWORD, proxy_.password);
        }
    }

    const CURLcode result = IsHttpAddress(url) ? Perform(transfer) : CURLE_URL_MALFORMAT;
    if (transfer.begun) {
        if (!transfer.failure) {
            try {
                progress.Work(transfer.received);
            } catch (...) {
                transfer.failure = std::current_exception();
            }
        }
        progress.WorkEnd();
    }
    if (transfer.failure) {
        try {
            std::rethrow_exception(transfer.failure);
        } catch (const std::exception& e) {
            throw HttpError(ErrorText(e));
        }
    }
    if (transfer.malformed) {
        throw HttpError(
            QStringLiteral("%1 (%2)").arg(agent_texts::kMalformedAnswer, OutsideText(url)));
    }
    if (transfer.refused) {
        throw HttpError(RefusalText(transfer.statusLine), StatusCode(transfer.statusLine));
    }
    if (!transfer.contentEncoding.isEmpty()) {
        throw HttpError(agent_texts::kEncodedAnswer);
    }
    if (result != CURLE_OK) {
        throw HttpError(QStringLiteral("%1 (%2)").arg(FailureText(result), OutsideText(url)));
    }
    return transfer.reply;
}

} // namespace km
