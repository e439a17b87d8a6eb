// Times FileInUse on a free file, the case that scans every visible process to the end.
// Prints the processes and descriptors visible to this account and the time per check.
#include "platform/file_in_use.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: km_bench_file_in_use FREE_FILE [ROUNDS]\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    long processes = 0;
    long descriptors = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        pid.toLong(&number);
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        if (number && fds.isReadable()) {
            ++processes;
            descriptors += fds.entryList(QDir::System | QDir::NoDotAndDotDot).size();
        }
    }
    QElapsedTimer timer;
    timer.start();
    int inUse = 0;
    for (int i = 0; i < rounds; ++i) {
        inUse += km::FileInUse(path) ? 1 : 0;
    }
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6 / rounds;
    std::printf("visible processes %ld, descriptors %ld: %.3f ms per check (%d of %d in use)\n",
                processes, descriptors, ms, inUse, rounds);
    return 0;
}
