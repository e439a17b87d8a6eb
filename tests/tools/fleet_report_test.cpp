/*
 * Runs the report command of kmkiado as a child process over a month of generated access logs. It
 * checks the tool's table, SVG chart and client list against the counts the generator says it
 * used. SetUpTestSuite runs a Python generator once into a suite-wide temporary folder, reads its
 * JSON of clients per day and version plus its line tallies, and lists the log files it wrote. The
 * tests pass those files in seeded shuffled orders, and TableCounts and ChartPoints turn the
 * output back into the same day, version and clients map so it compares with the expected one
 * directly. The failure test checks that missing, non-regular, foreign or unreadable logs and
 * unwritable charts end with exit code 1 and leave no chart.
 */
#include "support/accounts.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace km::test {
namespace {

// Installed version -> clients, per day.
using Counts = QMap<QString, QMap<QString, qint64>>;

// Exit code and both output streams of one run, each decoded as UTF-8.
struct ReportRun {
    int exitCode;
    QString output;
    QString errors;
};

// Prepends the report subcommand to the arguments. With an account, the tool is started through
// setpriv, with SetprivArguments before the program, so it reads and writes as that account;
// otherwise it runs as the test. Waits up to two minutes and returns whatever the process left.
ReportRun Report(const QStringList& arguments, const Account* account = nullptr) {
    QProcess tool;
    const QString program = QStringLiteral(KM_BIN_DIR "/kmkiado");
    const QStringList all = QStringList{"report"} + arguments;
    if (account != nullptr) {
        tool.start("setpriv", SetprivArguments(*account) << program << all);
    } else {
        tool.start(program, all);
    }
    tool.waitForFinished(120000);
    return {tool.exitCode(), QString::fromUtf8(tool.readAllStandardOutput()),
            QString::fromUtf8(tool.readAllStandardError())};
}

// Keeps only lines that are a whole table row: a day of four, two and two digits, a version, a
// client count and a share with one decimal and a percent sign, so headers and the lines tally
// never match. A row "<day>   1.0.1   42   37.5%" sets counts[day]["1.0.1"] to 42 and the share is
// not kept. A repeated day and version keeps the last count.
Counts TableCounts(const QString& output) {
    static const QRegularExpression row(R"(^(\d{4}-\d\d-\d\d) +(\S+) +(\d+) +(\d+\.\d)%$)",
                                        QRegularExpression::MultilineOption);
    Counts counts;
    for (const QRegularExpressionMatch& m : row.globalMatch(output)) {
        counts[m.captured(1)][m.captured(2)] = m.captured(3).toLongLong();
    }
    return counts;
}

// One circle of the chart: its centre in SVG coordinates, where a larger y lies lower on the page,
// and the day, version, clients and share read from its title.
struct Point {
    double x;
    double y;
    QString day;
    QString version;
    qint64 clients;
    double share;
};

// Matches only circles whose cx and cy come first and whose title reads "<day> <version>: <n>
// clients, <share> %", in the order they appear in the SVG; any other circle is left out.
std::vector<Point> ChartPoints(const QString& svg) {
    static const QRegularExpression circle(
        R"re(<circle cx="([\d.]+)" cy="([\d.]+)"[^>]*><title>(\S+) (\S+): (\d+) clients, ([\d.]+) %</title>)re");
    std::vector<Point> points;
    for (const QRegularExpressionMatch& m : circle.globalMatch(svg)) {
        points.push_back({m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3),
                          m.captured(4), m.captured(5).toLongLong(), m.captured(6).toDouble()});
    }
    return points;
}

// A month of a fleet's access logs from the generator, and the counts it made them from.
class FleetReportTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests. The generator writes the logs into the folder and prints
    // one JSON object whose "days" map day to version to clients and whose "lines" count the kinds
    // of log line it wrote.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const QString logs = Folder(*dir_) + "logs";
        QDir().mkpath(logs);
        QProcess generator;
        generator.start("python3", {QStringLiteral(KM_FLEET_LOGS_SCRIPT), logs});
        ASSERT_TRUE(generator.waitForFinished(120000));
        ASSERT_EQ(generator.exitCode(), 0) << generator.readAllStandardError().toStdString();
        // Output that is not JSON gives an empty object, so expected_ stays empty and the size
        // assertions in the test fail.
        const QJsonObject made =
            QJsonDocument::fromJson(generator.readAllStandardOutput()).object();
        const QJsonObject days = made["days"].toObject();
        for (auto day = days.begin(); day != days.end(); ++day) {
            const QJsonObject versions = day.value().toObject();
            for (auto v = versions.begin(); v != versions.end(); ++v) {
                (*expected_)[day.key()][v.key()] = v.value().toInteger();
            }
        }
        // The tool must print this summary word for word, with the generator's four tallies in
        // this order.
        const QJsonObject lines = made["lines"].toObject();
        *expectedLines_ = QStringLiteral("lines: %1 of KMletolto, %2 of other clients, %3 "
                                         "malformed, %4 too long (skipped)")
                              .arg(lines["agent"].toInteger())
                              .arg(lines["other"].toInteger())
                              .arg(lines["malformed"].toInteger())
                              .arg(lines["too_long"].toInteger());
        // Every file the generator left, by full path, in QDir's default order by name.
        for (const QString& name : QDir(logs).entryList(QDir::Files)) {
            logFiles_->append(logs + "/" + name);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The logs in an order of their own, as a shell's glob or a hand gives them.
    static QStringList Shuffled(unsigned seed) {
        // A fixed seed gives the same order on each run of the same build, so a failing order
        // repeats.
        QStringList files = *logFiles_;
        std::shuffle(files.begin(), files.end(), std::mt19937(seed));
        return files;
    }

    // Suite-wide state filled by SetUpTestSuite and read by every test; TearDownTestSuite deletes
    // only the folder.
    static inline TempDir* dir_ = nullptr;
    static inline Counts* expected_ = new Counts;
    static inline QString* expectedLines_ = new QString;
    static inline QStringList* logFiles_ = new QStringList;
    // Each fixture is built after SetUpTestSuite, so dir_ is already set; the tests append file
    // names straight onto this path.
    QString work_ = Folder(*dir_);
};

TEST_F(FleetReportTest, TableAndChartAgreeWithTheGeneratedMonth) {
    // Thirty days rotated each morning: the first morning lies in a file of its own.
    ASSERT_EQ(logFiles_->size(), 31);
    // The generator's counts cover thirty days.
    ASSERT_EQ(expected_->size(), 30);
    // Both outputs are asked for in one run, with the logs in one shuffled order.
    const ReportRun run =
        Report(QStringList{"--chart", work_ + "adoption.svg", "--clients", work_ + "clients.tsv"} +
               Shuffled(1));
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // A sound run prints nothing on standard error.
    EXPECT_TRUE(run.errors.isEmpty()) << run.errors.toStdString();

    // The table: every day, every version, every count; the shares of a day add up.
    EXPECT_EQ(TableCounts(run.output), *expected_) << run.output.toStdString();
    // The lines tally must match the one built from the generator's JSON.
    EXPECT_TRUE(run.output.contains(*expectedLines_)) << run.output.toStdString();

    // The chart: a self-contained SVG whose points name the same counts and stand at heights
    // proportional to their share of the day's clients, a day's points above the same place.
    const QString svg = QString::fromUtf8(ReadBytes(work_ + "adoption.svg"));
    // Only reading to the end makes QXmlStreamReader report any well-formedness error.
    QXmlStreamReader xml(svg);
    while (!xml.atEnd()) {
        xml.readNext();
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_TRUE(svg.startsWith("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    // None of these may appear, so the image loads or runs nothing from outside itself.
    for (const char* outside : {"<script", "href", "url(", "@import"}) {
        EXPECT_FALSE(svg.contains(outside)) << outside;
    }
    const std::vector<Point> points = ChartPoints(svg);
    ASSERT_FALSE(points.empty());
    // Points with zero clients are drawn but left out of charted, which must hold exactly the
    // entries of the expected map.
    Counts charted;
    double zero = 0;
    const Point* highest = &points.front();
    for (const Point& p : points) {
        if (p.clients > 0) {
            charted[p.day][p.version] = p.clients;
        }
        // The lowest point on the page is taken as the zero line, and the highest as the largest
        // share.
        zero = std::max(zero, p.y);
        highest = p.y < highest->y ? &p : highest;
    }
    // Units of height per percentage point. With the zero line at y 300 and the highest point at y
    // 100 for a 50 % share, this is 4, and a 25 % point must stand at y 200.
    const double perPercent = (zero - highest->y) / highest->share;
    EXPECT_EQ(charted, *expected_);
    QMap<QString, double> dayX;
    for (const Point& p : points) {
        SCOPED_TRACE(p.day.toStdString() + " " + p.version.toStdString());
        qint64 dayClients = 0;
        for (const qint64 clients : (*expected_)[p.day]) {
            dayClients += clients;
        }
        // The share recomputed from the generator's counts: 30 clients out of a day's 120 give
        // 25.0.
        const double share = 100.0 * double(p.clients) / double(dayClients);
        // The title prints one decimal, so its rounding stays within 0.05.
        EXPECT_NEAR(p.share, share, 0.05);
        // Height above the zero line must match the recomputed share within 0.15 units.
        EXPECT_NEAR(zero - p.y, perPercent * share, 0.15);
        // value() falls back to p.x on a day's first point, so that point sets the day's column
        // and every later point of that day must stand on it.
        EXPECT_EQ(dayX.value(p.day, p.x), p.x);
        dayX[p.day] = p.x;
    }
    ASSERT_EQ(dayX.size(), 30);
    // QMap iterates by day, and these day strings sort like dates, so the columns must run left to
    // right in date order.
    EXPECT_TRUE(std::is_sorted(dayX.begin(), dayX.end()));

    // The list of clients: the same counts, and two workstations of one office, one address with
    // two agents, as two clients.
    const QStringList listed = QString::fromUtf8(ReadBytes(work_ + "clients.tsv")).split('\n');
    // The header comes first, and a final newline leaves an empty element after the last row.
    EXPECT_EQ(listed.front(), "day\taddress\tagent\tinstalled");
    Counts fromList;
    QSet<QString> officeAgents;
    // Skips the header and the empty element after the last newline.
    for (const QString& client : listed.mid(1, listed.size() - 2)) {
        const QStringList fields = client.split('\t');
        ASSERT_EQ(fields.size(), 4) << client.toStdString();
        // Each row is one client, counted under its day and installed version.
        ++fromList[fields[0]][fields[3]];
        if (fields[1] == "10.0.0.1") {
            officeAgents.insert(fields[2]);
        }
    }
    EXPECT_EQ(listed.back(), "");
    EXPECT_EQ(fromList, *expected_);
    // Exactly two agent versions at that address, so two clients behind one address stay two.
    EXPECT_EQ(officeAgents, (QSet<QString>{"1.0.1", "1.0.2"}));

    // The order of the files changes nothing.
    const ReportRun again = Report(QStringList{"--chart", work_ + "again.svg"} + Shuffled(2));
    ASSERT_EQ(again.exitCode, 0) << again.errors.toStdString();
    // The two outputs may differ only in the chart's name and in the first run's "clients:" line.
    EXPECT_EQ(QString(again.output).replace("again.svg", "adoption.svg"),
              QString(run.output).remove(QRegularExpression("clients: .*\n")));
    // The chart does not depend on file order, down to the byte.
    EXPECT_EQ(ReadBytes(work_ + "again.svg"), svg.toUtf8());
}

TEST_F(FleetReportTest, UnreadableLogsAndChartsFailClearlyAndWriteNothing) {
    // A well-formed log line whose agent is not ours, so the tool finds no request of KMletolto in
    // it.
    WriteBytes(work_ + "browsers.log",
               "10.1.2.3 - - [01/Dec/2026:10:00:00 +0100] \"GET / HTTP/1.1\" 200 5 \"-\" "
               "\"curl/8.5.0\"\n");
    struct Case {
        const char* name;
        QStringList arguments;
        const char* error;
    };
    // Each chart has its own name, so the check afterwards shows whether any failing run wrote
    // one.
    const Case cases[] = {
        {"no log", {"--chart", work_ + "c1.svg"}, "needs the access logs"},
        {"a missing log after sound ones",
         {"--chart", work_ + "c2.svg", logFiles_->front(), work_ + "access.log.7.gz"},
         "access.log.7.gz: No such file or directory"},
        {"a folder", {"--chart", work_ + "c3.svg", logFiles_->front(), work_}, "no regular file"},
        {"no request of ours",
         {"--chart", work_ + "c4.svg", work_ + "browsers.log"},
         "no request of KMletolto"},
        {"a chart in a missing folder",
         {"--chart", work_ + "missing/c5.svg", logFiles_->front()},
         "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReportRun run = Report(c.arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.errors.contains(c.error)) << run.errors.toStdString();
    }
    // No run left a chart, and the run with a chart in a missing folder did not create that
    // folder.
    EXPECT_EQ(QDir(work_).entryList({"c?.svg"}), QStringList{});
    EXPECT_FALSE(QFile::exists(work_ + "missing"));

    // A log kept from the maker's account, as web servers keep theirs.
    if (const QString why = WhyAccountsCannotSwitch(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const Account maker = UnusedAccount(0);
    const QString own = work_ + "own/";
    QDir().mkpath(own);
    // The maker owns both folders, so it may write the chart there.
    ASSERT_TRUE(GiveTo(work_, maker, 0755));
    ASSERT_TRUE(GiveTo(own, maker, 0755));
    // Written by the test's own account with mode 0640; the tool, running as the maker, must name
    // the file with Permission denied and write no chart.
    WriteBytes(own + "access.log.1", ReadBytes(logFiles_->front()), 0640);
    const ReportRun refused =
        Report(QStringList{"--chart", own + "chart.svg", own + "access.log.1"}, &maker);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.errors.contains("access.log.1: Permission denied"))
        << refused.errors.toStdString();
    EXPECT_FALSE(QFile::exists(own + "chart.svg"));
    // Once the maker owns the log, even at 0600, it can read it and the chart is written.
    ASSERT_TRUE(GiveTo(own + "access.log.1", maker, 0600));
    const ReportRun readable =
        Report(QStringList{"--chart", own + "chart.svg", own + "access.log.1"}, &maker);
    EXPECT_EQ(readable.exitCode, 0) << readable.errors.toStdString();
    EXPECT_TRUE(QFile::exists(own + "chart.svg"));
}

} // namespace
} // namespace km::test
