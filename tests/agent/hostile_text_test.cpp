// Texts that a hostile server sends, through the real agent and a real server on 127.0.0.1:
// what reaches the log file and the window is one printable line of bounded length.
#include "agent_fixture.h"
#include "delta_releases.h"
#include "shared/cp1250.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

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
    // The limit of 12 counts the ellipsis: in Plain, the 17 characters of "404 Nem található" keep
    // their first 11 and gain "…", and in CutBetweenSurrogates the 15 UTF-16 units keep the 11
    // digits and no half of an emoji.
    EXPECT_EQ(OutsideText(GetParam().text, 12), GetParam().shown);
}

// Each control, line or paragraph separator, C1 or format character becomes a space, runs of
// spaces merge into one, and both ends are trimmed. So "a\x1b[2K\rb\x07" keeps "[2K" as plain text
// and loses the trailing bell, and text made only of controls ends empty.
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

// What a hostile or broken server sends to the version check's first request (its whole
// answer, or a fault of the test server), the failure text that must show, and the server's
// words that must show nowhere.
struct HostileAnswer {
    // Becomes the test's name through the generator below, so each must be unique and made of
    // letters only.
    const char* name;
    QByteArray answer;
    // When set, FrissitoCim points at this path of the test server and answer is unused; when
    // null, answer is served as raw bytes from raw/hostile/.
    const char* fault;
    // Must appear in the last failure line of the log.
    const char* shown;
    // Must appear neither in the log's bytes nor in the window's memo or label.
    QList<QByteArray> serverWords;
};

// Builds a whole response with an empty body. Each header passed in must already end in CR LF,
// because it is joined directly before Content-Length. For example, Answer("HTTP/1.1 200 OK")
// gives "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
QByteArray Answer(const QByteArray& statusLine, const QByteArray& headers = {}) {
    return statusLine + "\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// A linear congruential step that wraps modulo 2^32 from the fixed seed 7. It gives the same 4096
// bytes on every run, so a failure repeats, and each byte takes the state's top 8 bits.
QByteArray RandomAnswer() {
    QByteArray bytes(4096, Qt::Uninitialized);
    quint32 state = 7;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

// Whatever a server sends, the check ends soon after the short deadline of a record.
constexpr int kRecordDeadlineMs = 3000;
// 3000 + 15000 = 18000 ms: the bound on the whole check, not on one request.
constexpr qint64 kEndsWithinMs = kRecordDeadlineMs + 15000;

class HostileAnswerTest : public AgentFixture,
                          public ::testing::WithParamInterface<HostileAnswer> {};

TEST_P(HostileAnswerTest, EndsInTimeWithOurOwnWordsOnly) {
    TransferLimits limits;
    limits.unsignedDeadlineMs = kRecordDeadlineMs;
    // Swaps in a client whose deadline for unsigned records is 3000 ms, the deadline that the slow
    // cases run into.
    http_ = THttpClient(limits);
    const HostileAnswer& row = GetParam();
    if (row.fault != nullptr) {
        // A well-formed descriptor is published, so only the misbehaviour at the fault path can
        // make the check fail.
        PublishDescriptor("Kormalva Verzio=1.0.0\r\n");
        settings_["FrissitoCim"] = server_.BaseUrl() + row.fault;
    } else {
        QDir().mkpath(web_ + "hostile");
        // Written at the signature's name, the first request of the check. raw/ sends the file's
        // bytes as the whole answer, status line and headers included.
        WriteBytes(web_ + "hostile/Verzio.txt.sig", row.answer);
        settings_["FrissitoCim"] = server_.BaseUrl() + "raw/hostile/";
    }
    StartAgent();
    QElapsedTimer elapsed;
    elapsed.start();
    agent_->CheckVersion();
    EXPECT_LT(elapsed.elapsed(), kEndsWithinMs);

    // Exactly one status: the failed descriptor, with no retry and no second report.
    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_FAILED});
    const QByteArray log = ReadBytes(exe_ + "Archiv/Logolas.log");
    // Checked first so that chopping the final '\n' leaves each line ending in '\r' with no empty
    // last element. For example, "a\r\nb\r\n" splits into "a\r" and "b\r".
    ASSERT_TRUE(log.endsWith("\r\n"));
    // Every line ends with CR LF and holds no break of its own, nor anything unprintable.
    for (const QByteArray& line : log.chopped(1).split('\n')) {
        ASSERT_TRUE(line.endsWith('\r')) << line.toStdString();
        const QString text = DecodeCp1250(line.chopped(1));
        // A limit one above the length means OutsideText never cuts, so equality shows there was
        // nothing to replace, merge or trim.
        EXPECT_EQ(OutsideText(text, text.size() + 1), text) << text.toStdString();
        EXPECT_LE(text.size(), 300);
    }
    const QString failure = QStringLiteral("Hiba a Verzio.txt letöltése közben: ");
    const QString line = LastLogLine(failure);
    // The agent's own wording for the failure, such as its phrase for the status code in place of
    // the server's.
    EXPECT_TRUE(line.contains(QString::fromUtf8(row.shown))) << line.toStdString();
    // The address was right: only an address wrong before any answer is blamed.
    EXPECT_FALSE(line.contains(QStringLiteral("A cím nem"))) << line.toStdString();
    ASSERT_FALSE(view_.memo.isEmpty());
    // The window shows the same line as the log, filtered the same way.
    EXPECT_EQ(view_.memo.last(), line);
    // The label is joined in too, so a server word hidden only in the label is also caught.
    const QString window = view_.memo.join(u'\n') + view_.label;
    for (const QByteArray& word : row.serverWords) {
        // The words are ASCII, so Latin-1 decoding matches them as written.
        EXPECT_FALSE(log.contains(word)) << word.toStdString();
        EXPECT_FALSE(window.contains(QString::fromLatin1(word))) << word.toStdString();
    }
    // No hostile answer may open a dialog.
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

// A known code keeps the status line but takes the agent's phrase, and 599 shows "ismeretlen". A
// four-digit code, an oversized phrase or header, a missing status line and random bytes all show
// the malformed-answer text. Content-Range and Content-Encoding are named by the header's name,
// never by its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileAnswerTest,
    ::testing::Values(
        HostileAnswer{"SlowRecord", {}, "crawl/", "A szerver túl lassan válaszol", {}},
        HostileAnswer{"EscapeSequencesAndBareCr",
                      Answer("HTTP/1.1 503 \x1b[1A\x1b[2K\r10:00:00: Telepites sikeresen\x07"),
                      nullptr,
                      "HTTP/1.1 503 A szolgáltatás nem érhető el",
                      {"Telepites", "[2K"}},
        HostileAnswer{"WordsAndBidiMarks",
                      Answer("HTTP/1.1 404 Frissites kesz. Toltse le a javitast innen: "
                             "http://evil.example/fix \xe2\x80\xae"
                             "exe.txt \xe2\x80\x8f"),
                      nullptr,
                      "HTTP/1.1 404 Nem található",
                      {"Frissites", "evil", "exe.txt"}},
        HostileAnswer{"EightBitControls",
                      Answer("HTTP/1.1 500 \x9b"
                             "2J\x85\x8dx"),
                      nullptr,
                      "HTTP/1.1 500 Belső szerverhiba",
                      {"2J"}},
        HostileAnswer{"NinetyKilobytePhrase",
                      Answer("HTTP/1.1 500 " + QByteArray(90000, 'A')),
                      nullptr,
                      "A szerver válasza hibás formájú",
                      {"AAAA"}},
        HostileAnswer{"UncommonCode",
                      Answer("HTTP/1.1 599 Frissites kesz"),
                      nullptr,
                      "HTTP/1.1 599 ismeretlen",
                      {"Frissites"}},
        HostileAnswer{"CodeNoServerSends",
                      Answer("HTTP/1.1 4040 Frissites kesz"),
                      nullptr,
                      "A szerver válasza hibás formájú",
                      {"Frissites"}},
        HostileAnswer{"ContentRangeWithControlsAndWords",
                      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/4\x1b[2J\r"
                      "Frissites kesz\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd",
                      nullptr,
                      "A szerver nem a kért részt küldte (Content-Range)",
                      {"Frissites", "bytes 0-3", "Partial"}},
        HostileAnswer{"ContentEncodingWords",
                      Answer("HTTP/1.1 200 OK", "Content-Encoding: Frissites-kesz\r\n"),
                      nullptr,
                      "A szerver kódolt választ küldött (Content-Encoding)",
                      {"Frissites"}},
        HostileAnswer{"NoStatusLine",
                      "X-Hir: Frissites kesz\r\nContent-Length: 0\r\n\r\nFrissites kesz",
                      nullptr,
                      "A szerver válasza hibás formájú",
                      {"Frissites"}},
        HostileAnswer{
            "RandomBytes", RandomAnswer(), nullptr, "A szerver válasza hibás formájú", {}},
        HostileAnswer{"OneMegabyteHeader",
                      Answer("HTTP/1.1 200 OK", "X-Pad: " + QByteArray(1 << 20, 'x') + "\r\n"),
                      nullptr,
                      "A szerver válasza hibás formájú",
                      {"xxxx"}},
        HostileAnswer{
            "EndlessHeaders", {}, "endless/", "A szerver válasza hibás formájú", {"X-Pad"}},
        HostileAnswer{
            "InterimAnswerStorm", {}, "storm/", "A szerver válasza hibás formájú", {"Continue"}}),
    [](const auto& info) { return std::string(info.param.name); });

// 2.0.0 published with a delta from the installed 1.0.0: a delta record that comes at a
// crawl holds the install only until the record's deadline, then the full archive serves.
class SlowDeltaRecordTest : public AgentFixture {
public:
    // The initializers run in field order: workDir_, then work_, then releases_, which reads
    // work_. Reordering the fields would hand releases_ an empty folder. The old key file is
    // removed first because QFile::copy does not overwrite an existing file.
    SlowDeltaRecordTest() : work_(Folder(workDir_)), releases_(work_) {
        releases_.Publish(web_, server_.BaseUrl(), {releases_.OldArchive()});
        QFile::remove(exe_ + "KMkiado.pub");
        QFile::copy(releases_.PublicKeyFile(), exe_ + "KMkiado.pub");
        releases_.InstallOld(product_);
    }

    TempDir workDir_;
    QString work_;
    DeltaReleases releases_;
};

TEST_F(SlowDeltaRecordTest, FallsBackToTheFullArchiveAtTheDeadline) {
    TransferLimits limits;
    limits.unsignedDeadlineMs = kRecordDeadlineMs;
    http_ = THttpClient(limits);
    StartAgent("rejtve2");
    // The first check runs against the normal address, so the descriptor succeeds and the install
    // can be requested.
    agent_->CheckVersion();
    // The base address is read at each run: from now on every record comes slowly.
    settings_["FrissitoCim"] = server_.BaseUrl() + "crawl/";
    // Persists the crawl/ address so that the install run reads it.
    WriteSettings();
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(view_.buttonEnabled);
    QElapsedTimer elapsed;
    elapsed.start();
    // Runs the install, which must try the delta, hit the 3000 ms deadline and then fetch the full
    // archive, all within 18000 ms.
    agent_->Button2Click();
    EXPECT_LT(elapsed.elapsed(), kEndsWithinMs);
    // A descriptor that succeeded and an install that finished, with no failure status from the
    // delta's timeout.
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
    const QString fallback = LastLogLine(
        QStringLiteral("A különbségfájl nem használható, a teljes csomag következik: "));
    EXPECT_TRUE(fallback.contains(QStringLiteral("A szerver túl lassan válaszol")))
        << fallback.toStdString();
    EXPECT_TRUE(LogMessages().contains(QStringLiteral("letöltés indul - KorMalva200.zip")));
    // The full archive really installed: the product now holds version 2.0.0.
    EXPECT_EQ(ReadBytes(product_ + "Verzio.txt"), "Kormalva Verzio=2.0.0\r\n");
}

// The installed Verzio.txt is anyone's to write: its version text reaches the delta's fallback
// line only made fit to show, and the full archive serves.
TEST_F(SlowDeltaRecordTest, InstalledVersionTextIsShownFiltered) {
    // The installed version text carries an escape sequence and a bell; no client deadline is set
    // here.
    WriteBytes(product_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\x1b[2J\x07\r\n");
    StartAgent("rejtve2");
    agent_->CheckVersion();
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(view_.buttonEnabled);
    agent_->Button2Click();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
    const QString fallback = LastLogLine(
        QStringLiteral("A különbségfájl nem használható, a teljes csomag következik: "));
    // ESC became a space, and the bell at the end was trimmed away.
    EXPECT_TRUE(fallback.endsWith(QStringLiteral("1.0.0 [2J"))) << fallback.toStdString();
    const QByteArray log = ReadBytes(exe_ + "Archiv/Logolas.log");
    EXPECT_FALSE(log.contains('\x1b'));
    EXPECT_FALSE(log.contains('\x07'));
    // The window is checked too: the raw escape byte must not reach the memo either.
    EXPECT_FALSE(view_.memo.join(u'\n').contains(QChar(0x1b)));
}

} // namespace
} // namespace km::test
