#pragma once

#include "agent/http_client.h"

namespace km {

// The agent's HTTP client over libcurl: plain HTTP/1.1 only, no redirects, no server
// authentication, the proxy only as set here (the environment's proxy variables are ignored).
// A reply with a Content-Encoding other than identity is refused: its bytes are not the file.
// A 206 is taken only for the range asked for, a 304 only for a conditional request.
class THttpClient final : public HttpClient {
public:
    explicit THttpClient(TransferLimits limits = {});
    void SetProxy(const ProxySettings& proxy) override;
    void SetUserAgent(const QByteArray& userAgent) override { userAgent_ = userAgent; }
    using HttpClient::Get;
    HttpReply Get(const QString& url, HttpSink& sink, HttpProgress& progress,
                  const HttpRequest& request) override;

    // How often Work is raised at most while the body arrives, and how often Tick comes, in
    // milliseconds.
    static constexpr int kWorkIntervalMs = 50;

private:
    TransferLimits limits_;
    ProxySettings proxy_;
    // Until the agent names itself and the installed version.
    QByteArray userAgent_ = "KMletolto";
    bool transferring_ = false;
};

} // namespace km
