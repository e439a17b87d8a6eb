/*
 * Runs THttpClient against a local TestWebServer whose files the fixture writes into a temporary
 * folder, and against a TestProxy for the proxy cases. Each test calls Get into a MemorySink,
 * whose argument is a byte limit, or a FileSink, with a RecordingProgress that notes begin and
 * end. Failures arrive as HttpError, and FailureText turns them into text or into "no failure".
 * The tests cover request headers, streaming, status failures, refused schemes, a connection
 * dropped in the body, the memory limit, an ignored proxy environment and proxy authentication.
 */
#include "agent/curl_http_client.h"
#include "agent_test_support.h"
#include "support/file_sink.h"
#include "support/temp_dir.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>

namespace km::test {
namespace {

class RecordingProgress final : public HttpProgress {
public:
    // Begin and end are kept in order as strings, so one comparison checks both their count and
    // the announced size.
    void WorkBegin(qint64 expectedSize) override {
        events.append("begin " + QString::number(expectedSize));
    }
    void Work(qint64 bytesSoFar) override { lastWork = bytesSoFar; }
    void WorkEnd() override { events.append("end"); }
    QStringList events;
    // -1 means Work was never called.
    qint64 lastWork = -1;
};

class HttpClientTest : public ::testing::Test {
protected:
    // webDir_ is declared before web_ and server_, so the folder exists before the server is given
    // it.
    HttpClientTest() : web_(QString::fromStdString(webDir_.folder())), server_(web_) {}

    QString Url(const QString& path) const { return server_.BaseUrl() + path; }
    // Returns the error's text, or the fixed text "no failure" when Get returns normally; tests
    // compare against that text with EXPECT_NE.
    QString FailureText(const QString& url, HttpSink& sink) {
        try {
            client_.Get(url, sink, progress_);
        } catch (const HttpError& e) {
            return e.text();
        }
        return QStringLiteral("no failure");
    }

    TempDir webDir_;
    QString web_;
    TestWebServer server_;
    THttpClient client_;
    RecordingProgress progress_;
};

TEST_F(HttpClientTest, SendsTheAgentsRequestHeadersOverHttp11) {
    MemorySink sink(1 << 16);
    client_.SetUserAgent("KMletolto/1.0.3 KorMalva/3.1.0");
    client_.Get(Url("echo"), sink, progress_);
    const QString request = QString::fromLatin1(sink.Bytes());
    EXPECT_TRUE(request.startsWith("GET /echo HTTP/1.1\n")) << request.toStdString();
    EXPECT_TRUE(request.contains("Accept: text/html, */*\n"));
    EXPECT_TRUE(request.contains("User-Agent: KMletolto/1.0.3 KorMalva/3.1.0\n"));
    EXPECT_FALSE(request.contains("Authorization"));
}

TEST_F(HttpClientTest, BodyStreamsIntoTheFileWithOneBeginAndOneEnd) {
    // 3 MiB + 17 = 3145745 bytes, large enough to arrive in many pieces, with an odd size so that
    // no piece boundary lines up with the end.
    const QByteArray body(3 * 1024 * 1024 + 17, 'x');
    WriteBytes(web_ + "big.bin", body);
    TempDir target;
    const QString path = QString::fromStdString(target.folder()) + "big.bin";
    FileSink sink(path);
    client_.Get(Url("big.bin"), sink, progress_);
    sink.Close();
    EXPECT_EQ(ReadBytes(path), body);
    EXPECT_EQ(progress_.events, QStringList({"begin " + QString::number(body.size()), "end"}));
    EXPECT_EQ(progress_.lastWork, body.size());
}

// Failures whose status line is the error text and whose body never reaches the target.
struct StatusCase {
    const char* path;
    const char* statusLine;
};

class HttpStatusTest : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpStatusTest, FailsWithTheStatusLineAndWritesNothing) {
    WriteBytes(web_ + "Verzio.txt", "Kormalva Verzio=1.0.0\n");
    MemorySink sink(1 << 16);
    // A 404, 500, 302 or 304 each fails with the status line in the agent's own phrase; a redirect
    // is not followed, and a 304 counts as a failure too.
    EXPECT_EQ(FailureText(Url(GetParam().path), sink), QString::fromUtf8(GetParam().statusLine));
    EXPECT_TRUE(sink.Bytes().isEmpty());
    // No begin or end is reported for an answer that failed on its status.
    EXPECT_TRUE(progress_.events.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpStatusTest,
    ::testing::Values(StatusCase{"status/404/x", "HTTP/1.0 404 Nem található"},
                      StatusCase{"missing.txt", "HTTP/1.0 404 Nem található"},
                      StatusCase{"status/500/x", "HTTP/1.0 500 Belső szerverhiba"},
                      StatusCase{"redirect/Verzio.txt", "HTTP/1.0 302 Ideiglenesen áthelyezve"},
                      StatusCase{"status/304/x", "HTTP/1.0 304 Nem módosult"}));

TEST_F(HttpClientTest, HttpsAndOtherSchemesFailLikeAnyTransferError) {
    MemorySink sink(1 << 16);
    // Wrong before any byte came back: only then is the address blamed.
    const QString https =
        FailureText("https://127.0.0.1:" + QString::number(server_.Port()) + "/x", sink);
    // The text names the refused scheme.
    EXPECT_TRUE(https.contains("https")) << https.toStdString();
    EXPECT_TRUE(https.startsWith(QString::fromUtf8("A cím nem \"http://\" kezdetű")))
        << https.toStdString();
    EXPECT_TRUE(FailureText("file:///etc/hostname", sink)
                    .startsWith(QString::fromUtf8("A cím nem \"http://\" kezdetű")));
    EXPECT_TRUE(sink.Bytes().isEmpty());
}

TEST_F(HttpClientTest, ConnectionLostDuringTheBodyFails) {
    WriteBytes(web_ + "whole.bin", QByteArray(100000, 'y'));
    TempDir target;
    const QString path = QString::fromStdString(target.folder()) + "whole.bin";
    FileSink sink(path);
    // The drop/ path ends the connection partway through the body, and that must count as a
    // failure.
    EXPECT_NE(FailureText(Url("drop/whole.bin"), sink), "no failure");
    sink.Close();
    // The 50000 bytes that arrived stay in the file; they are not removed.
    EXPECT_EQ(QFileInfo(path).size(), 50000);
    EXPECT_EQ(progress_.events.size(), 2) << "begin and end once each";
}

TEST_F(HttpClientTest, NoServerFails) {
    MemorySink sink(1 << 16);
    // Nothing listens on port 1, so the connection is refused.
    EXPECT_NE(FailureText("http://127.0.0.1:1/Verzio.txt", sink), "no failure");
}

TEST_F(HttpClientTest, BodyLargerThanTheMemoryLimitFails) {
    WriteBytes(web_ + "big.txt", QByteArray(5000, 'z'));
    MemorySink sink(4096);
    // The error text names the sink's limit of 4096 bytes.
    EXPECT_TRUE(FailureText(Url("big.txt"), sink).contains("4096"));
}

TEST_F(HttpClientTest, EnvironmentProxyIsIgnored) {
    WriteBytes(web_ + "a.txt", "direct");
    const char* old = std::getenv("http_proxy");
    const std::string saved = old ? old : "";
    // If the client honoured http_proxy, it would connect to port 1 and fail.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    MemorySink sink(1 << 16);
    EXPECT_NO_THROW(client_.Get(Url("a.txt"), sink, progress_));
    // Restores the variable, or removes it if it was unset, so that later tests see the same
    // environment.
    old ? setenv("http_proxy", saved.c_str(), 1) : unsetenv("http_proxy");
    EXPECT_EQ(sink.Bytes(), "direct");
}

TEST_F(HttpClientTest, ProxyWithBasicAuthenticationNeedsTheCredentials) {
    WriteBytes(web_ + "a.txt", "through the proxy");
    TempDir proxyDir;
    TestProxy proxy(QString::fromStdString(proxyDir.folder()), "user", "secret");
    // The host, port, user, password and whether to send Basic credentials.
    ProxySettings settings{"127.0.0.1", proxy.Port(), "user", "secret", true};

    client_.SetProxy(settings);
    MemorySink good(1 << 16);
    client_.Get(Url("a.txt"), good, progress_);
    EXPECT_EQ(good.Bytes(), "through the proxy");

    settings.basicAuthentication = false;
    client_.SetProxy(settings);
    MemorySink refused(1 << 16);
    // Without the credentials, the proxy answers 407.
    EXPECT_TRUE(FailureText(Url("a.txt"), refused).contains("407"));

    settings.basicAuthentication = true;
    settings.password = "wrong";
    client_.SetProxy(settings);
    // tinyproxy answers a wrong password with 401 rather than 407.
    EXPECT_TRUE(FailureText(Url("a.txt"), refused).startsWith("HTTP/1.0 40"));
    // Neither refused request wrote any bytes into the shared sink.
    EXPECT_TRUE(refused.Bytes().isEmpty());
}

} // namespace
} // namespace km::test
