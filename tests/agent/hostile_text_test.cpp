// Texts that a hostile server sends, through the real agent and a real server on 127.0.0.1:
// what reaches the log file and the window is one printable line of bounded length.
#include "agent_fixture.h"
#include "shared/cp1250.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"

#include <QDir>

#include <gtest/gtest.h>

namespace km::test {
namespace {

// The filter itself: what each kind of outside text becomes.
struct OutsideCase {
    const char* name;
    QString text;
    QString shown;
};

class OutsideTextTest : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(OutsideTextTest, LeavesOnePrintableLine) {
    EXPECT_EQ(OutsideText(GetParam().text, 12), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideTextTest,
    ::testing::Values(
        OutsideCase{"Plain", QStringLiteral("404 Nem található"), QStringLiteral("404 Nem tal…")},
        OutsideCase{"Short", QStringLiteral("Not Found"), QStringLiteral("Not Found")},
        OutsideCase{"EscapeAndBareCr", QStringLiteral("a\x1b[2K\rb\x07"),
                    QStringLiteral("a [2K b")},
        OutsideCase{"LineBreaksAndTabs", QStringLiteral(" a\r\n\tb\u2028c\u2029 "),
                    QStringLiteral("a b c")},
        OutsideCase{"C1AndFormat", QStringLiteral("x\u009b1m\u202ey\u200b"),
                    QStringLiteral("x 1m y")},
        OutsideCase{"WideCharactersKept", QStringLiteral("Мир 日本 €"),
                    QStringLiteral("Мир 日本 €")},
        OutsideCase{"CutBetweenSurrogates", QStringLiteral("12345678901😀😀"),
                    QStringLiteral("12345678901…")},
        OutsideCase{"OnlyControls", QStringLiteral("\r\n\x1b"), QString()}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole answer a hostile server sends to the descriptor's first request, and a part of
// the failure line that must show.
struct HostileAnswer {
    const char* name;
    QByteArray answer;
    const char* shown;
};

QByteArray Answer(const QByteArray& statusLine, const QByteArray& headers = {}) {
    return statusLine + "\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

class HostileAnswerTest : public AgentFixture,
                          public ::testing::WithParamInterface<HostileAnswer> {};

TEST_P(HostileAnswerTest, ReachesTheLogAndTheWindowAsOneShortPrintableLine) {
    QDir().mkpath(web_ + "hostile");
    WriteBytes(web_ + "hostile/Verzio.txt.sig", GetParam().answer);
    settings_["FrissitoCim"] = server_.BaseUrl() + "raw/hostile/";
    StartAgent();
    agent_->CheckVersion();

    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_FAILED});
    const QByteArray log = ReadBytes(exe_ + "Archiv/Logolas.log");
    ASSERT_TRUE(log.endsWith("\r\n"));
    // Every line ends with CR LF and holds no break of its own, nor anything unprintable.
    for (const QByteArray& line : log.chopped(1).split('\n')) {
        ASSERT_TRUE(line.endsWith('\r')) << line.toStdString();
        const QString text = DecodeCp1250(line.chopped(1));
        EXPECT_EQ(OutsideText(text, text.size() + 1), text) << text.toStdString();
        EXPECT_LE(text.size(), 300);
    }
    const QString failure = QStringLiteral("Hiba a Verzio.txt letöltése közben: ");
    const QString line = LastLogLine(failure);
    EXPECT_TRUE(line.contains(QString::fromUtf8(GetParam().shown))) << line.toStdString();
    ASSERT_FALSE(view_.memo.isEmpty());
    EXPECT_EQ(view_.memo.last(), line);
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileAnswerTest,
    ::testing::Values(
        HostileAnswer{"EscapeSequencesAndBareCr",
                      Answer("HTTP/1.1 503 \x1b[1A\x1b[2K\r10:00:00: Telepites sikeresen\x07"),
                      "HTTP/1.1 503 [1A [2K 10:00:00: Telepites sikeresen"},
        HostileAnswer{"EightBitControls",
                      Answer("HTTP/1.1 500 \x9b"
                             "2J\x85\x8dx"),
                      "HTTP/1.1 500 2J x"},
        HostileAnswer{"NinetyKilobytePhrase", Answer("HTTP/1.1 500 " + QByteArray(90000, 'A')),
                      "HTTP/1.1 500 AAAA"},
        HostileAnswer{"OneMegabyteHeader",
                      Answer("HTTP/1.1 200 OK", "X-Pad: " + QByteArray(1 << 20, 'x') + "\r\n"),
                      "A szerver válasza hibás formájú"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
