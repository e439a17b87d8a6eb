#pragma once

#include "agent/http_client.h"

namespace km {

// The agent's HTTP client over libcurl: plain HTTP/1.1 only, no redirects, no server
// authentication, the proxy only as set here (the environment's proxy variables are ignored).
class THttpClient final : public HttpClient {
public:
    THttpClient();
    void SetProxy(const ProxySettings& proxy) override;
    void Get(const QString& url, HttpSink& sink, HttpProgress& progress) override;

    // How often Work is raised at most while the body arrives, in milliseconds.
    static constexpr int kWorkIntervalMs = 50;

private:
    ProxySettings proxy_;
    bool transferring_ = false;
};

} // namespace km
