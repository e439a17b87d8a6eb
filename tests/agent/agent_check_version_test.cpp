/*
 * Tests the agent's version check against the fixture's local server. The tests cover how a
 * fetched descriptor is stored, how failing addresses leave the earlier descriptor in place, which
 * start words check at once or on the timer, and how each stored form of the proxy settings lets
 * the check through a proxy or stops it. Each test sets settings_ and published files before
 * StartAgent, then reads statuses, the log and the saved files.
 */
#include "agent_fixture.h"
#include "platform/secret.h"
#include "shared/protocol.h"

#include <gtest/gtest.h>

namespace km::test {
namespace {

using CheckVersionTest = AgentFixture;

// LF-only lines, including a last line without any end, are saved with CR LF each.
TEST_F(CheckVersionTest, DescriptorWithLfLinesIsSavedWithCrLf) {
    PublishDescriptor("Kormalva Verzio=1.2.0\nkormalva Cim=http://x/K.zip\nA=b");
    StartAgent();
    agent_->CheckVersion();
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"),
              "Kormalva Verzio=1.2.0\r\nkormalva Cim=http://x/K.zip\r\nA=b\r\n");
    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_OK});
    const QStringList log = LogMessages();
    // The log must match exactly, with the signature record fetched before the descriptor, so any
    // added or reordered log line fails the test.
    const QStringList expected{"Letöltő indul",
                               "Verzió ellenörzés indul",
                               "letöltés indul - Verzio.txt.sig",
                               "letöltés vége - Verzio.txt.sig",
                               "letöltés indul - Verzio.txt",
                               "letöltés vége - Verzio.txt",
                               "Verzió ellenörzés vége"};
    EXPECT_EQ(log, expected);
}

TEST_F(CheckVersionTest, NulCharacterEndsTheDescriptor) {
    // The explicit length 32 keeps the NUL and "Y=2\r\n" in the bytes. Only "X=1" before the NUL
    // survives, ended with CR LF.
    PublishDescriptor(QByteArray("Kormalva Verzio=1.0.0\r\nX=1\0Y=2\r\n", 32));
    StartAgent();
    agent_->CheckVersion();
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), "Kormalva Verzio=1.0.0\r\nX=1\r\n");
}

// A failing check: its log line, ST_DESCRIPTOR_FAILED and the earlier descriptor untouched.
struct FailedCheck {
    const char* name;
    // The address is built from the server's port, so each row can point at the fixture server or
    // elsewhere.
    std::function<QString(int port)> baseAddress;
    const char* logLine;
};

class FailedCheckTest : public AgentFixture, public ::testing::WithParamInterface<FailedCheck> {};

TEST_P(FailedCheckTest, KeepsThePreviousDescriptor) {
    // A newer descriptor is published, so the unchanged 1.0.0 file proves the failed check stored
    // nothing.
    PublishDescriptor("Kormalva Verzio=9.9.9\r\n");
    WriteDescriptor({"Kormalva Verzio=1.0.0"});
    // The row's address replaces the update server address for this start.
    settings_["FrissitoCim"] = GetParam().baseAddress(server_.Port());
    StartAgent();
    agent_->CheckVersion();
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), "Kormalva Verzio=1.0.0\r\n");
    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_FAILED});
    const QString line = LastLogLine("Hiba a Verzio.txt letöltése közben: ");
    EXPECT_TRUE(line.contains(QString::fromUtf8(GetParam().logLine))) << line.toStdString();
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

QString Local(int port, const char* path) {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(QString::fromLatin1(path));
}

// Rows: a 404 answer, a 302 redirect that is not followed, port 1 with no server, an https address
// and a base without a trailing slash. Each row's log line must hold the row's text, and the row
// name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCheckTest,
    ::testing::Values(
        FailedCheck{"NotFound", [](int port) { return Local(port, "status/404/"); },
                    "Hiba a Verzio.txt letöltése közben: HTTP/1.0 404 Nem található"},
        FailedCheck{"Redirect", [](int port) { return Local(port, "redirect/"); },
                    "HTTP/1.0 302 Ideiglenesen áthelyezve"},
        FailedCheck{"NoServer", [](int) { return QStringLiteral("http://127.0.0.1:1/"); },
                    "127.0.0.1"},
        FailedCheck{"Https",
                    [](int port) { return QStringLiteral("https://127.0.0.1:%1/").arg(port); },
                    "https://"},
        FailedCheck{"NoTrailingSlash", [](int port) { return Local(port, "sub"); }, "/sub"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckVersionTest, WithoutAServerInTheSettingsTheBuiltInAddressIsUsed) {
    PublishDescriptor("Kormalva Verzio=2.0.0\r\n");
    // With the key removed, the check still reaches the fixture server and succeeds.
    settings_.remove("FrissitoCim");
    StartAgent();
    agent_->CheckVersion();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_OK});
}

TEST_F(CheckVersionTest, ManualStartChecksDuringStartUpAndAutomaticOnTheTimer) {
    PublishDescriptor("Kormalva Verzio=2.0.0\r\n");
    // A start by hand checks inside StartAgent and leaves the timer off.
    StartAgent("Kézzel");
    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_OK});
    EXPECT_FALSE(view_.timer1Enabled);

    agent_.reset();
    channel_.statuses.clear();
    // "Automata" waits for Timer1Timer, which switches the timer off before checking.
    StartAgent("Automata");
    EXPECT_TRUE(channel_.statuses.isEmpty());
    EXPECT_TRUE(view_.timer1Enabled);
    agent_->Timer1Timer();
    EXPECT_FALSE(view_.timer1Enabled);
    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_OK});

    agent_.reset();
    channel_.statuses.clear();
    // Starting from false means the result below shows only that this start did not enable the
    // timer.
    view_.timer1Enabled = false;
    // The words are compared case-sensitively, so "automata" neither checks nor enables the timer.
    StartAgent("automata");
    EXPECT_FALSE(view_.timer1Enabled);
    EXPECT_TRUE(channel_.statuses.isEmpty());
}

// The check through a real proxy that demands basic authentication, one row for each way the
// proxy settings can be stored.
struct ProxyCase {
    const char* name;
    // Settings changed from the stored credentials of the proxy that is switched on.
    QMap<QString, QString> changes;
    // The status of the check; 0 when the start-up stops before any check.
    int status;
    // A text the check's error log line or the start-up's error box holds; none for a check
    // that succeeds.
    const char* text;
};

class ProxyCheckTest : public AgentFixture, public ::testing::WithParamInterface<ProxyCase> {
protected:
    // The proxy accepts only user "kati" with "Jelszo1". The settings switch it on and store the
    // password protected with machineId_.
    ProxyCheckTest() : proxy_(QString::fromStdString(proxyDir_.folder()), "kati", "Jelszo1") {
        PublishDescriptor("Kormalva Verzio=3.0.0\r\n");
        settings_["ProxyKell"] = "van";
        settings_["ProxyAuto"] = "van";
        settings_["ProcyServer"] = "127.0.0.1";
        settings_["ProxyPort"] = QString::number(proxy_.Port());
        settings_["ProcyBejNev"] = "kati";
        settings_["ProcyJellszo"] = ProtectSecret("Jelszo1", machineId_);
    }
    TempDir proxyDir_;
    TestProxy proxy_;
};

TEST_P(ProxyCheckTest, ChecksAsTheSettingsSay) {
    const ProxyCase& row = GetParam();
    settings_.insert(row.changes);
    StartAgent();
    // A status of 0 means the start-up showed exactly one error box and never logged "Letöltő
    // indul".
    if (row.status == 0) {
        ASSERT_EQ(dialogs_.texts(ScriptedDialogs::Kind::Error).size(), 1);
        EXPECT_TRUE(dialogs_.texts(ScriptedDialogs::Kind::Error).first().contains(row.text));
        EXPECT_FALSE(view_.memo.contains("Letöltő indul"));
        return;
    }
    agent_->CheckVersion();
    EXPECT_EQ(channel_.statuses, QList<int>{row.status});
    if (row.text != nullptr) {
        EXPECT_TRUE(LastLogLine("Hiba a Verzio.txt").contains(row.text));
    }
}

// Rows: protected credentials pass; a clear stored password is used as it stands; "Van" in
// capitals does not turn basic authentication on, so the proxy answers 407; a proxy switched off
// connects directly; a port "80a" stops the start-up with an error naming it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyCheckTest,
    ::testing::Values(
        ProxyCase{"SucceedsWithTheStoredCredentials", {}, ST_DESCRIPTOR_OK, nullptr},
        ProxyCase{"LegacyClearPasswordIsUsedAsItStands",
                  {{"ProcyJellszo", "Jelszo1"}},
                  ST_DESCRIPTOR_OK,
                  nullptr},
        ProxyCase{
            "FailsWithoutBasicAuthentication", {{"ProxyAuto", "Van"}}, ST_DESCRIPTOR_FAILED, "407"},
        ProxyCase{"ProxySwitchedOffConnectsDirectly",
                  {{"ProxyKell", "nincs"}, {"ProxyAuto", "nincs"}},
                  ST_DESCRIPTOR_OK,
                  nullptr},
        ProxyCase{"PortThatIsNoNumberStopsTheStartUp", {{"ProxyPort", "80a"}}, 0, "80a"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
