/*
 * Tests the kmkiado access-log pieces: parsing one server log line into an agent request, and
 * deriving the server's day and the universal moment from its time. It also covers counting
 * clients per version per day, drawing the adoption chart, and reading plain, gzip and
 * multi-member gzip logs line by line. Line cases are tables run under SCOPED_TRACE, so a failure
 * names its case. File tests write into a TempDir and compress with the gzip program. The last
 * test acts as another account and is skipped where accounts cannot switch.
 */
#include "shared/error.h"
#include "support/accounts.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "tools/kmkiado/access_log_file.h"
#include "tools/kmkiado/access_log_line.h"
#include "tools/kmkiado/adoption.h"
#include "tools/kmkiado/adoption_chart.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace km::test {
namespace {

using kmkiado::AccessLogFile;
using kmkiado::AgentRequest;
using kmkiado::LineKind;
using kmkiado::ReadAccessLogLine;

// A well-formed line whose agent field names both versions; other cases cut it, extend it or
// splice into it. kGood.substr(8) is everything after its address, which is eight characters long.
const std::string kGood = "10.1.2.3 - - [01/Dec/2026:10:00:00 +0100] \"GET /kormalva/Verzio.txt "
                          "HTTP/1.1\" 304 0 \"-\" \"KMletolto/1.0.2 KorMalva/3.1.0\"";

// Varies only the agent field and keeps a valid address, time, request, status and byte count, so
// the verdict rests on the agent text alone.
std::string WithAgent(const std::string& agent) {
    return "10.1.2.3 - - [01/Dec/2026:10:00:00 +0100] \"GET / HTTP/1.1\" 200 5 \"-\" \"" + agent +
           "\"";
}

// Varies only the time field; the agent is the shortest accepted form, with one number for each
// version.
std::string WithTime(const std::string& time) {
    return "10.1.2.3 - - [" + time + "] \"GET / HTTP/1.1\" 200 5 \"-\" \"KMletolto/1 KorMalva/1\"";
}

// Days since 1970-01-01 of 2026-12-01.
constexpr std::int64_t kFirstOfDecember = 20788;

// Each case names the expected kind, and address and versions are compared only for Agent lines.
// OtherAgent marks a well-formed line from some other client. Malformed marks any break in the
// format, including any deviation inside our own agent text such as extra words, a doubled blank
// or a control character.
TEST(AccessLogLineTest, ReadsOurAgentAndTellsTheRestApart) {
    struct Case {
        const char* name;
        std::string line;
        LineKind kind;
        const char* address = "";
        const char* agent = "";
        const char* installed = "";
    };
    // Forty-six digits stand in for the address, a length the case expects the parser to refuse.
    const std::string tooLongAddress(46, '1');
    // The leap-day pair shows that a day is checked against its month and year, not just against a
    // range of 1 to 31.
    const std::vector<Case> cases = {
        {"ours", kGood, LineKind::Agent, "10.1.2.3", "1.0.2", "3.1.0"},
        {"IPv6 and a user",
         "2001:db8::1 - alice [01/Dec/2026:10:00:00 +0100] \"GET / HTTP/1.1\" 200 5 \"http://x/\" "
         "\"KMletolto/1.0.2 KorMalva/v3.1\"",
         LineKind::Agent, "2001:db8::1", "1.0.2", "v3.1"},
        {"fields added after the agent", kGood + " \"-\" rt=0.001", LineKind::Agent, "10.1.2.3",
         "1.0.2", "3.1.0"},
        {"installed version unknown", WithAgent("KMletolto/1.0.2 KorMalva/xxx"), LineKind::Agent,
         "10.1.2.3", "1.0.2", "xxx"},
        {"a browser", WithAgent("Mozilla/5.0 (X11; Linux x86_64)"), LineKind::OtherAgent},
        {"no agent", WithAgent("-"), LineKind::OtherAgent},
        {"another letter case", WithAgent("kmletolto/1.0.2 KorMalva/3.1.0"), LineKind::OtherAgent},
        {"a name that only begins like ours", WithAgent("KMletoltoX/1"), LineKind::OtherAgent},
        {"no installed version", WithAgent("KMletolto/1.0.2 KorMalva/"), LineKind::Malformed},
        {"no product", WithAgent("KMletolto/1.0.2"), LineKind::Malformed},
        {"four numbers", WithAgent("KMletolto/1.0.2.3 KorMalva/3.1.0"), LineKind::Malformed},
        {"a word for a version", WithAgent("KMletolto/new KorMalva/3.1.0"), LineKind::Malformed},
        {"an empty number", WithAgent("KMletolto/1..2 KorMalva/3.1.0"), LineKind::Malformed},
        {"ten digits", WithAgent("KMletolto/1 KorMalva/1234567890"), LineKind::Malformed},
        {"words after", WithAgent("KMletolto/1.0.2 KorMalva/3.1.0 (bot)"), LineKind::Malformed},
        {"two blanks", WithAgent("KMletolto/1.0.2  KorMalva/3.1.0"), LineKind::Malformed},
        {"a control character", WithAgent("KMletolto/1.0.2 KorMalva/3.1.0\x1b[2J"),
         LineKind::Malformed},
        {"empty", "", LineKind::Malformed},
        {"an address only", "10.1.2.3", LineKind::Malformed},
        {"cut in the agent", kGood.substr(0, kGood.size() - 1), LineKind::Malformed},
        {"glued after the agent", kGood + "x", LineKind::Malformed},
        {"a host name", "host.example" + kGood.substr(8), LineKind::Malformed},
        {"a long address", tooLongAddress + kGood.substr(8), LineKind::Malformed},
        {"a NUL in the address", std::string("10.1\0.3", 7) + kGood.substr(8), LineKind::Malformed},
        {"status of four digits",
         "10.1.2.3 - - [01/Dec/2026:10:00:00 +0100] \"GET / HTTP/1.1\" 2000 5 \"-\" \"KMletolto/1 "
         "KorMalva/1\"",
         LineKind::Malformed},
        {"no byte count",
         "10.1.2.3 - - [01/Dec/2026:10:00:00 +0100] \"GET / HTTP/1.1\" 200 - \"-\" \"KMletolto/1 "
         "KorMalva/1\"",
         LineKind::Malformed},
        {"a quote in the request",
         "10.1.2.3 - - [01/Dec/2026:10:00:00 +0100] \"GET /\"x HTTP/1.1\" 200 5 \"-\" "
         "\"KMletolto/1 KorMalva/1\"",
         LineKind::Malformed},
        {"the 31st of November", WithTime("31/Nov/2026:10:00:00 +0100"), LineKind::Malformed},
        {"the 29th of February of 2026", WithTime("29/Feb/2026:10:00:00 +0100"),
         LineKind::Malformed},
        {"the 29th of February of 2028", WithTime("29/Feb/2028:10:00:00 +0100"), LineKind::Agent,
         "10.1.2.3", "1", "1"},
        {"hour 24", WithTime("01/Dec/2026:24:00:00 +0100"), LineKind::Malformed},
        {"an unknown month", WithTime("01/Dez/2026:10:00:00 +0100"), LineKind::Malformed},
        {"an offset of 15 hours", WithTime("01/Dec/2026:10:00:00 +1500"), LineKind::Malformed},
        {"no offset sign", WithTime("01/Dec/2026:10:00:00 00100"), LineKind::Malformed},
        {"a short time", WithTime("1/Dec/2026:10:00:00 +0100"), LineKind::Malformed},
        {"a sign in a number", WithTime("01/Dec/2026:1-:00:00 +0100"), LineKind::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh request for each case, so fields left from an earlier case cannot make a later
        // one pass.
        AgentRequest request;
        // ASSERT ends the test at the first wrong kind, so field checks never run on a misread
        // request.
        ASSERT_EQ(ReadAccessLogLine(c.line, request), c.kind);
        if (c.kind == LineKind::Agent) {
            EXPECT_EQ(request.address, c.address);
            EXPECT_EQ(request.agentVersion, c.agent);
            EXPECT_EQ(request.installedVersion, c.installed);
        }
    }
}

// The day is the one the server wrote; the moment orders requests across time zones.
TEST(AccessLogLineTest, TheDayIsTheServersAndTheMomentIsUniversal) {
    // day is the local calendar day the server wrote, counted from the epoch. instant is seconds
    // since the epoch in universal time, with the offset subtracted.
    struct Case {
        const char* time;
        std::int64_t day;
        const char* dayText;
        std::int64_t instant;
    };
    // Worked numbers: 10:00 at +0100 is 09:00 universal, so instant is day*86400 + 9*3600. 23:30
    // at -0500 is 04:30 on the next universal day, yet day stays the server's. 00:15 at +0545
    // falls 5 h 30 min before the day starts. The last second before the epoch gives day -1 and
    // instant -1, so division rounds down. The year 0 and year 9999 rows test the range ends.
    const Case cases[] = {
        {"01/Dec/2026:10:00:00 +0100", kFirstOfDecember, "2026-12-01",
         kFirstOfDecember * 86400 + 9 * 3600},
        {"01/Dec/2026:23:30:00 -0500", kFirstOfDecember, "2026-12-01",
         (kFirstOfDecember + 1) * 86400 + 4 * 3600 + 1800},
        {"01/Dec/2026:00:15:00 +0545", kFirstOfDecember, "2026-12-01",
         kFirstOfDecember * 86400 - 5 * 3600 - 30 * 60},
        {"29/Feb/2028:00:00:00 +0000", 21243, "2028-02-29", 21243LL * 86400},
        {"01/Jan/1970:00:00:00 +0000", 0, "1970-01-01", 0},
        {"31/Dec/1969:23:59:59 +0000", -1, "1969-12-31", -1},
        {"01/Jan/0000:00:00:00 +0000", -719528, "0000-01-01", -719528LL * 86400},
        {"31/Dec/9999:12:00:00 +0000", 2932896, "9999-12-31", 2932896LL * 86400 + 12 * 3600},
    };
    // DayText must turn each day number back into the server's year-month-day text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        AgentRequest request;
        ASSERT_EQ(ReadAccessLogLine(WithTime(c.time), request), LineKind::Agent);
        EXPECT_EQ(request.day, c.day);
        EXPECT_EQ(kmkiado::DayText(request.day), c.dayText);
        EXPECT_EQ(request.instant, c.instant);
    }
}

// Every cut of a sound line and random damage: never a read outside the line (the sanitizer
// watches), a cut line is never taken, and what is taken holds readable versions.
TEST(AccessLogLineTest, CutAndDamagedLinesAreSafe) {
    AgentRequest request;
    // Every proper prefix, from empty to one byte short, must be refused; only the whole line is
    // sound.
    for (size_t size = 0; size < kGood.size(); ++size) {
        const std::string cut = kGood.substr(0, size);
        EXPECT_EQ(ReadAccessLogLine(cut, request), LineKind::Malformed) << cut;
    }
    // A fixed seed makes the same damage happen on every run, so a failing line can be reproduced.
    std::mt19937 random(31);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        std::string line = kGood;
        // One to four bytes are overwritten per round, cycling with the round number. The line is
        // then cut to a random length from zero up to its full size.
        const int changes = 1 + round % 4;
        for (int i = 0; i < changes; ++i) {
            line[random() % line.size()] = char(byte(random));
        }
        line.resize(random() % (line.size() + 1));
        // A copy of just the line's bytes, so that a read past it is caught.
        const std::vector<char> bytes(line.begin(), line.end());
        if (ReadAccessLogLine(std::string_view(bytes.data(), bytes.size()), request) ==
            LineKind::Agent) {
            // Damage that misses the agent text, for example in the address or time, can still
            // parse as Agent. Both versions must then still be version text, or the installed one
            // the literal xxx that the first test accepts.
            EXPECT_TRUE(kmkiado::IsVersionText(request.agentVersion)) << line;
            EXPECT_TRUE(kmkiado::IsVersionText(request.installedVersion) ||
                        request.installedVersion == "xxx")
                << line;
        }
    }
}

TEST(AdoptionCounterTest, AClientIsAnAddressWithAnAgentAndItsLastVersionOfTheDay) {
    // Builds a line from our agent with the given address, time and versions, answered with 304
    // and zero bytes.
    const auto line = [](const char* address, const char* time, const char* agent,
                         const char* installed) {
        return std::string(address) + " - - [" + time + "] \"GET / HTTP/1.1\" 304 0 \"-\" " +
               "\"KMletolto/" + agent + " KorMalva/" + installed + "\"";
    };
    // Given in an order that is not the order of time.
    const std::vector<std::string> lines = {
        // Installed the new version during the day, reported before and after.
        line("10.0.0.1", "01/Dec/2026:15:00:00 +0100", "1.0.2", "10.0.0"),
        line("10.0.0.1", "01/Dec/2026:09:00:00 +0100", "1.0.2", "9.9.9"),
        // Two workstations behind one address, told apart by their agents.
        line("10.0.0.2", "01/Dec/2026:09:00:00 +0100", "1.0.1", "9.9.9"),
        line("10.0.0.2", "01/Dec/2026:09:30:00 +0100", "1.0.2", "9.9.9"),
        // The same moment twice: the higher version.
        line("10.0.0.3", "01/Dec/2026:12:00:00 +0100", "1.0.2", "10.0.0"),
        line("10.0.0.3", "01/Dec/2026:12:00:00 +0100", "1.0.2", "9.9.9"),
        // A minute before the server's midnight: still the server's first of December.
        line("10.0.0.4", "01/Dec/2026:23:59:00 +0100", "1.0.2", "xxx"),
        // The next day, the first address again.
        line("10.0.0.1", "02/Dec/2026:08:00:00 +0100", "1.0.2", "10.0.0"),
    };
    // Lines are added in the order given, and the counter must sort out time order itself.
    kmkiado::AdoptionCounter counter;
    for (const std::string& text : lines) {
        AgentRequest request;
        ASSERT_EQ(ReadAccessLogLine(text, request), LineKind::Agent) << text;
        counter.Add(request);
    }
    const kmkiado::AdoptionTable table = counter.Table();
    // The expected order puts xxx first, then versions by number, so 9.9.9 comes before 10.0.0
    // despite their text order.
    EXPECT_EQ(table.versions, (std::vector<std::string>{"xxx", "9.9.9", "10.0.0"}));
    ASSERT_EQ(table.days.size(), 2u);
    EXPECT_EQ(table.days[0].day, kFirstOfDecember);
    // Trace of the first day: the first address counts once, with 10.0.0, its report at 15:00
    // being the later one. The second address counts twice for 9.9.9, being two agents. The third
    // reports two versions at the same moment and counts for the higher, 10.0.0. The fourth counts
    // for xxx. That gives xxx 1, 9.9.9 2 and 10.0.0 2.
    EXPECT_EQ(table.days[0].clients, (std::vector<std::uint32_t>{1, 2, 2}));
    EXPECT_EQ(table.days[1].day, kFirstOfDecember + 1);
    // On the second day only the first address reports, with 10.0.0. Each row still holds one
    // count per version, zeros included.
    EXPECT_EQ(table.days[1].clients, (std::vector<std::uint32_t>{0, 0, 1}));
}

// A long tail of versions: the most used get a line each, the rest one line together, so the
// chart stays readable whatever versions a log names.
TEST(AdoptionChartTest, TheMostUsedVersionsOneByOneTheRestTogether) {
    // Eleven versions go in, eight come out singly and the three least used are grouped, as the
    // legend below shows.
    kmkiado::AdoptionTable table;
    for (int v = 1; v <= 11; ++v) {
        table.versions.push_back("1.0." + std::to_string(v));
    }
    // Versions 1.0.1, 1.0.4 and 1.0.7 have the fewest clients over the two days.
    table.days.push_back({kFirstOfDecember, {1, 50, 50, 1, 50, 50, 1, 50, 50, 50, 50}});
    // Totals: 1.0.1, 1.0.4 and 1.0.7 have 3 clients each, the others at least 100, so those three
    // are grouped. The second row is two days after the first.
    table.days.push_back({kFirstOfDecember + 2, {2, 50, 50, 2, 50, 50, 2, 50, 50, 50, 394}});
    const QString svg = QString::fromStdString(kmkiado::AdoptionChart(table));
    QStringList legend;
    // Collects the text elements at the legend's fixed x position, in document order.
    static const QRegularExpression entry("<text x=\"772\" y=\"\\d+\">([^<]+)</text>");
    for (const QRegularExpressionMatch& m : entry.globalMatch(svg)) {
        legend.append(m.captured(1));
    }
    EXPECT_EQ(legend, (QStringList{"1.0.2", "1.0.3", "1.0.5", "1.0.6", "1.0.8", "1.0.9", "1.0.10",
                                   "1.0.11", "other versions"}));
    // First day: others are 3 of 3 + 8*50 = 403 clients, 0.74 %, printed as 0.7. Second row:
    // others are 6 of 6 + 7*50 + 394 = 750, 0.8 %, and 394/750 is 52.53 %, printed as 52.5.
    EXPECT_TRUE(svg.contains("2026-12-01 other versions: 3 clients, 0.7 %")) << svg.toStdString();
    EXPECT_TRUE(svg.contains("2026-12-03 other versions: 6 clients, 0.8 %")) << svg.toStdString();
    EXPECT_TRUE(svg.contains("2026-12-03 1.0.11: 394 clients, 52.5 %")) << svg.toStdString();
    // No text gives a grouped version a line of its own with a count.
    EXPECT_FALSE(svg.contains("1.0.1:"));
}

// Reads a whole log through AccessLogFile, collecting each line and counting the callbacks for
// lines over the limit. It also reports a thrown Error as its text.
class AccessLogFileTest : public ::testing::Test {
protected:
    struct Read {
        std::vector<std::string> lines;
        int tooLong = 0;
    };

    static Read ReadAll(const QString& path) {
        Read read;
        AccessLogFile file(path);
        file.ReadLines([&read](std::string_view line) { read.lines.emplace_back(line); },
                       [&read] { ++read.tooLong; });
        return read;
    }

    // The file compressed by the gzip program.
    static void Gzip(const QString& path) { ASSERT_EQ(QProcess::execute("gzip", {"-f", path}), 0); }

    // The error text of reading the file, or empty.
    static std::string ReadError(const QString& path) {
        try {
            ReadAll(path);
        } catch (const Error& e) {
            return e.what();
        }
        return {};
    }

    TempDir dir_;
    // Members initialize in declaration order, so dir_ exists before work_ reads it. work_ ends
    // with '/', so file names append directly.
    QString work_ = Folder(dir_);
};

TEST_F(AccessLogFileTest, LinesAcrossChunksLineEndsAndOverlongLines) {
    // One line exactly at the limit is kept. One a byte over and one of 3 MiB are both reported as
    // too long and dropped, which makes tooLong 2.
    const std::string atLimit(kmkiado::kMaxAccessLogLine, 'a');
    const std::string overLimit(kmkiado::kMaxAccessLogLine + 1, 'b');
    const std::string huge(3 * 1024 * 1024, 'c');
    std::string bytes;
    // Enough lines that they straddle every chunk border the reader has.
    std::vector<std::string> expected;
    for (int i = 0; i < 40000; ++i) {
        expected.push_back("line " + std::to_string(i));
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        // Odd lines end in LF and even lines in CRLF. expected holds the text without the CR, so
        // the reader must strip it.
        bytes += expected[i] + (i % 2 ? "\n" : "\r\n");
    }
    // After the huge line, \n\n yields one empty line. The final text has no line end and must
    // still come out as the last line.
    bytes += atLimit + "\r\n" + overLimit + "\n" + huge + "\n\n" + "last without end";
    expected.insert(expected.end(), {atLimit, "", "last without end"});
    WriteBytes(work_ + "plain.log", QByteArray::fromStdString(bytes));
    const Read plain = ReadAll(work_ + "plain.log");
    EXPECT_EQ(plain.lines, expected);
    EXPECT_EQ(plain.tooLong, 2);

    // The same compressed, and compressed in two members one after the other.
    WriteBytes(work_ + "whole.log", QByteArray::fromStdString(bytes));
    Gzip(work_ + "whole.log");
    const Read whole = ReadAll(work_ + "whole.log.gz");
    EXPECT_EQ(whole.lines, expected);
    EXPECT_EQ(whole.tooLong, 2);
    // The split need not fall on a line end, so the reader must carry a partial line from the
    // first gzip member into the second.
    const size_t half = bytes.size() / 2;
    WriteBytes(work_ + "first", QByteArray::fromStdString(bytes.substr(0, half)));
    WriteBytes(work_ + "second", QByteArray::fromStdString(bytes.substr(half)));
    Gzip(work_ + "first");
    Gzip(work_ + "second");
    // Two gzip files joined back to back form one multi-member stream. Its name has no .gz, yet it
    // must read as the same lines.
    WriteBytes(work_ + "members.log.1",
               ReadBytes(work_ + "first.gz") + ReadBytes(work_ + "second.gz"));
    const Read members = ReadAll(work_ + "members.log.1");
    EXPECT_EQ(members.lines, expected);
    EXPECT_EQ(members.tooLong, 2);
}

TEST_F(AccessLogFileTest, WhatCannotBeReadIsNamed) {
    WriteBytes(work_ + "log", QByteArray(kGood.data(), qsizetype(kGood.size())) + "\n");
    Gzip(work_ + "log");
    const QByteArray compressed = ReadBytes(work_ + "log.gz");
    // Dropping the last ten bytes ends the stream early; the expected reason is "cut short".
    WriteBytes(work_ + "cut.gz", compressed.left(compressed.size() - 10));
    QByteArray damaged = compressed;
    // Flipping bits of one byte inside the archive is expected to be reported as damaged.
    damaged[20] = char(damaged[20] ^ 0x55);
    WriteBytes(work_ + "damaged.gz", damaged);
    // Bytes after the gzip data that do not form another member also count as damage and are not
    // ignored.
    WriteBytes(work_ + "trailing.gz", compressed + "junk after the data");
    ASSERT_EQ(::mkfifo(QFile::encodeName(work_ + "fifo").constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(work_ + "folder"));
    struct Case {
        const char* name;
        const char* error;
    };
    // Each error must contain the file's full path and the reason. A missing file reports the
    // system's error text, and a FIFO or a folder is refused as no regular file.
    const Case cases[] = {
        {"missing", "No such file or directory"},
        {"cut.gz", "cut short"},
        {"damaged.gz", "damaged"},
        {"trailing.gz", "damaged"},
        {"fifo", "no regular file"},
        {"folder", "no regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = ReadError(work_ + c.name);
        EXPECT_NE(error.find((work_ + c.name).toStdString()), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The intact archive still reads as the one good line, so each failure above comes from its
    // own change alone.
    EXPECT_EQ(ReadAll(work_ + "log.gz").lines, std::vector<std::string>{kGood});
}

// Web server logs are often kept from the maker's account (root:adm 0640).
TEST_F(AccessLogFileTest, ALogTheAccountMayNotReadIsRefusedAsSuch) {
    if (const QString why = WhyAccountsCannotSwitch(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    // Mode 0640 gives other accounts no read access to the file.
    WriteBytes(work_ + "access.log", "x\n", 0640);
    const Account maker = UnusedAccount(0);
    // The folder is handed to the maker with mode 0755 so the path can be walked; the expected
    // refusal comes from the file's own mode.
    ASSERT_TRUE(GiveTo(work_, maker, 0755));
    std::string error;
    {
        const ActingAs acting(maker);
        ASSERT_TRUE(acting.ok());
        error = ReadError(work_ + "access.log");
    }
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
}

} // namespace
} // namespace km::test
