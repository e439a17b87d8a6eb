/*
 * Runs the kmverzio tool as a separate process and checks what it prints and its exit code for the
 * versions, compare and setting subcommands and for bad input. Kmverzio starts the binary from
 * KM_BIN_DIR, waits for it and collects its exit code and both output streams as UTF-8.
 * KmverzioTest writes input files into a temporary folder owned by each test. Most tests are
 * tables where each row is a separate run of the tool.
 */
#include "support/temp_dir.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace km {
namespace {

// exitCode keeps -1 when the tool timed out or crashed, so a test that expects 0 or a usage code
// fails instead of matching a default.
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun Kmverzio(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(KM_BIN_DIR "/kmverzio"), arguments);
    ToolRun run;
    // After 30 s the process is killed and waited for again so it has ended before QProcess is
    // destroyed; the run then comes back with -1 and empty output.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // An abnormal exit maps to -1 because exitCode() carries no meaningful code after a crash.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

class KmverzioTest : public ::testing::Test {
protected:
    QString Write(const QString& name, const QByteArray& bytes) {
        // No separator is added, so the file lands inside the folder only if folder() ends with
        // one.
        const QString path = QString::fromStdString(dir_.folder()) + name;
        QFile file(path);
        // EXPECT rather than ASSERT: a failed open is reported, but the path is still returned and
        // the test goes on.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    test::TempDir dir_;
};

TEST_F(KmverzioTest, VersionsListsEveryKeyOfTheDescriptorDecodedFromWindows1250) {
    // The input mixes key case, CRLF endings and non-ASCII bytes in one key and value, and leaves
    // out the Figyelo keys and two others.
    const QString path = Write("Verzio.txt", "kormalva verzio=3.1.0\r\n"
                                             "Kormalva Cim=http://x/Kormalva.zip\r\n"
                                             "Letolto Verzio=2.0.0\r\n"
                                             "Sz\xF6veges \xDCzenet=\xC1rv\xEDzt\xFBr\xF5\r\n");
    const ToolRun run = Kmverzio({QStringLiteral("versions"), path});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Keys are printed in a fixed order with the tool's own spelling, not the file's, so matching
    // is case-insensitive; missing keys print an empty value, and no CR survives from the input.
    EXPECT_EQ(run.out, QStringLiteral("Kormalva Verzio: 3.1.0\n"
                                      "kormalva Cim: http://x/Kormalva.zip\n"
                                      "Figyelo Verzio: \n"
                                      "Figyelo Cim: \n"
                                      "Letolto Verzio: 2.0.0\n"
                                      "Letolto Cim: \n"
                                      "Szöveges Üzenet: Árvíztűrő\n"
                                      "Kormalva Üzenet: \n"));
}

TEST_F(KmverzioTest, CompareAppliesTheThreeRulesBothWays) {
    // Each row holds the expected answers for the four printed lines; in the first row only the
    // last part differs, so "differ in every part" is no.
    const struct {
        const char* a;
        const char* b;
        const char* aNewer;
        const char* bNewer;
        const char* differ;
        const char* everyPart;
    } cases[] = {
        {"3.0.1", "3.0.0", "yes", "no", "yes", "no"},
        // A greater minor number counts although the major one is smaller.
        {"2.5.0", "3.0.1", "yes", "yes", "yes", "yes"},
        // "1.2" reads as 1.2.2.
        {"1.2", "v1.2.2", "no", "no", "no", "no"},
    };
    for (const auto& row : cases) {
        const ToolRun run = Kmverzio({QStringLiteral("compare"), row.a, row.b});
        EXPECT_EQ(run.exitCode, 0) << row.a << " " << row.b;
        // %1 and %2 each appear twice, and arg() fills every occurrence of each.
        EXPECT_EQ(run.out,
                  QStringLiteral("%1 is newer than %2: %3\n"
                                 "%2 is newer than %1: %4\n"
                                 "differ: %5\n"
                                 "differ in every part: %6\n")
                      .arg(row.a, row.b, row.aNewer, row.bNewer, row.differ, row.everyPart))
            << row.a << " " << row.b;
    }
}

// The watcher looks up a key only inside the named section and prints __ÜRES__ when it is absent;
// the agent finds the key anywhere in the file and prints it in brackets, empty when missing.
TEST_F(KmverzioTest, SettingShowsTheWatcherReadingBySectionAndTheAgentReadingTheWholeFile) {
    const QString path = Write("KMfigyelo.ini", "[KMFIGYELO]\r\n"
                                                "Periodus=7\r\n"
                                                "[PROXY]\r\n"
                                                "ProxyPort=8080\r\n");
    const struct {
        const char* section;
        const char* key;
        const char* out;
    } cases[] = {
        {"KMFIGYELO", "Periodus", "watcher: 7\nagent: [7]\n"},
        {"KMFIGYELO", "ProxyPort", "watcher: __ÜRES__\nagent: [8080]\n"},
        {"PROXY", "Nincs", "watcher: __ÜRES__\nagent: []\n"},
    };
    for (const auto& row : cases) {
        const ToolRun run = Kmverzio({QStringLiteral("setting"), path, row.section, row.key});
        EXPECT_EQ(run.exitCode, 0) << row.key;
        EXPECT_EQ(run.out, QString::fromUtf8(row.out)) << row.section << " " << row.key;
    }
}

// Runtime failures (unreadable file, unparsable version) exit with 1, and argument errors (none,
// too few, too many, unknown subcommand) exit with 2 and a usage text. Only the start of stderr is
// checked, and stdout must stay empty.
TEST_F(KmverzioTest, FailuresEndWithATextAndANonZeroCode) {
    const QString missing = QString::fromStdString(dir_.folder()) + QStringLiteral("nincs.txt");
    const struct {
        QStringList arguments;
        int exitCode;
        QString errStart;
    } cases[] = {
        {{QStringLiteral("versions"), missing},
         1,
         QStringLiteral("kmverzio: Cannot open file \"%1\".").arg(missing)},
        {{QStringLiteral("setting"), missing, QStringLiteral("KMFIGYELO"),
          QStringLiteral("Periodus")},
         1,
         QStringLiteral("kmverzio: Cannot open file \"%1\".\n").arg(missing)},
        {{QStringLiteral("compare"), QStringLiteral("x.1"), QStringLiteral("1.0.0")},
         1,
         QStringLiteral("kmverzio: ")},
        {{}, 2, QStringLiteral("usage:\n")},
        {{QStringLiteral("compare"), QStringLiteral("1.0.0")}, 2, QStringLiteral("usage:\n")},
        {{QStringLiteral("versions"), missing, missing}, 2, QStringLiteral("usage:\n")},
        {{QStringLiteral("unknown"), missing}, 2, QStringLiteral("usage:\n")},
    };
    for (const auto& row : cases) {
        const ToolRun run = Kmverzio(row.arguments);
        // Joins the arguments for failure messages; the empty argument list gives an empty
        // context.
        const std::string context = row.arguments.join(u' ').toStdString();
        EXPECT_EQ(run.exitCode, row.exitCode) << context;
        EXPECT_TRUE(run.err.startsWith(row.errStart)) << context << ": " << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << context;
    }
}

} // namespace
} // namespace km
