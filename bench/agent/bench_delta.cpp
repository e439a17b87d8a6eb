// Times an install of 2.0.0 over an installed 1.0.0 by the agent, from "Telepítés indítása"
// (Button2Click) to ST_INSTALLED, through the delta kmkiado published and through the full
// archive (the delta index moved aside), alternating, and counts the bytes each way fetched.
// A last run installs over a version the release has no delta from and counts the delta
// metadata it fetched before the full archive. Backups are off.
//   km_bench_delta WWW OLD_PRODUCT WORK BASE_URL RUNS
// WWW is the release folder (made by kmkiado release --previous) that BASE_URL serves, with
// the maker's KMkiado.pub beside it; OLD_PRODUCT is the installed 1.0.0, copied to
// WORK/drive/Kormalva before each run. Prints one line per run:
//   delta|full SECONDS BYTES
#include "agent/agent_texts.h"
#include "agent/update_agent.h"
#include "bench/agent/quiet_agent.h"
#include "shared/delta_record.h"
#include "shared/text_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

using namespace km;
using namespace km::bench;

// The bytes of the files that a run's log lines say were fetched, as the server holds them;
// only those whose name holds part, when given.
qint64 FetchedBytes(const QStringList& lines, const QString& www, const QString& part = {}) {
    const QString& marker = agent_texts::kTransferStarting;
    qint64 bytes = 0;
    for (const QString& line : lines) {
        const qsizetype at = line.indexOf(marker);
        const QString name = line.mid(at + marker.size()).trimmed();
        if (at >= 0 && name.contains(part)) {
            bytes += QFileInfo(www + name).size();
        }
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: km_bench_delta WWW OLD_PRODUCT WORK BASE_URL RUNS\n");
        return 2;
    }
    const QString www = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + u'/';
    const QString old = QString::fromLocal8Bit(argv[2]);
    const QString work = QDir(QString::fromLocal8Bit(argv[3])).absolutePath() + u'/';
    const QString baseUrl = QString::fromLocal8Bit(argv[4]);
    const int runs = QString::fromLocal8Bit(argv[5]).toInt();
    const QString exe = work + "exe/";
    const QString drive = work + "drive/";
    QDir().mkpath(exe);
    QDir().mkpath(drive);
    QFile::copy(www + "KMkiado.pub", exe + "KMkiado.pub");
    QuietAgent quiet(exe, drive, baseUrl);
    if (!quiet.StartAndCheck()) {
        return 1;
    }
    UpdateAgent& agent = quiet.Agent();
    StatusRecorder& channel = quiet.channel;
    const QString log = exe + "Archiv/Logolas.log";
    const QString index = www + kDeltaIndexFileName;
    enum class Way { Delta, Full, NoFit };
    QList<Way> ways;
    for (int run = 0; run < runs; ++run) {
        ways << Way::Delta << Way::Full;
    }
    ways << Way::NoFit;
    for (const Way way : ways) {
        const bool delta = way == Way::Delta;
        if (!Run("rm", {"-rf", drive + "Kormalva", exe + "Archiv/KM2.0.0"}) ||
            !Run("cp", {"-a", old, drive + "Kormalva"}) || !Run("sync", {})) {
            return 1;
        }
        if (way == Way::NoFit) {
            QFile descriptor(drive + "Kormalva/Verzio.txt");
            if (!descriptor.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                descriptor.write("Kormalva Verzio=_0.9.0\r\n") < 0) {
                return 1;
            }
        }
        if (way == Way::Full) {
            QFile::rename(index, index + ".aside");
        }
        channel.last = 0;
        const qsizetype before = ReadTextLines(log).size();
        QElapsedTimer timer;
        timer.start();
        agent.Button2Click();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        // The log is Windows-1250 text; an index set aside is counted as not fetched.
        const QStringList lines = ReadTextLines(log).mid(before);
        const qint64 bytes = FetchedBytes(lines, www);
        if (way == Way::Full) {
            QFile::rename(index + ".aside", index);
        }
        if (channel.last != ST_INSTALLED) {
            std::fprintf(stderr, "the install failed (status %d)\n", channel.last);
            return 1;
        }
        // A delta that fell back to the full archive would time the wrong install.
        if (delta && lines.filter(QStringLiteral("Különbségfájl használva")).isEmpty()) {
            std::fprintf(stderr, "the delta was not used: %s\n",
                         lines.join(u' ').toUtf8().constData());
            return 1;
        }
        const char* name = delta ? "delta" : way == Way::Full ? "full" : "nofit";
        std::printf("%s %.3f %lld %lld\n", name, seconds, static_cast<long long>(bytes),
                    static_cast<long long>(FetchedBytes(lines, www, QStringLiteral("delta"))));
        std::fflush(stdout);
    }
    agent.FormDestroy();
    return 0;
}
