/*
 * Draws and clears the terminal status line. Begin resets the counters of a step, Add accumulates
 * into them, Show redraws at most once every kRedraw, and End erases the line; the destructor
 * calls End so that no line is left behind.
 */
#include "tools/kmkiado/kmkiado_progress.h"

#include <cstdio>
#include <unistd.h>

namespace km::kmkiado {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);

// Bytes in MiB with one decimal, e.g. 1572864 gives 1.5.
QString Megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1 << 20), 'f', 1);
}

} // namespace

ProgressLine::ProgressLine() : enabled_(::isatty(STDOUT_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
    End();
}

void ProgressLine::Begin(const QString& what, qint64 totalFiles, qint64 totalBytes) {
    what_ = what;
    files_ = 0;
    bytes_ = 0;
    totalFiles_ = totalFiles;
    totalBytes_ = totalBytes;
    // A cleared time makes the first Show of each step draw at once.
    last_ = {};
    Show();
}

void ProgressLine::Add(qint64 files, qint64 bytes) {
    files_ += files;
    bytes_ += bytes;
    Show();
}

void ProgressLine::End() {
    if (shown_) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        shown_ = false;
    }
}

void ProgressLine::Show() {
    const auto now = std::chrono::steady_clock::now();
    if (!enabled_ || now - last_ < kRedraw) {
        return;
    }
    last_ = now;
    shown_ = true;
    QString line = QStringLiteral("%1: %2").arg(what_).arg(files_);
    if (totalFiles_ > 0) {
        line += QStringLiteral("/%1").arg(totalFiles_);
    }
    line += QStringLiteral(" files, %1").arg(Megabytes(bytes_));
    if (totalBytes_ > 0) {
        line += QStringLiteral("/%1").arg(Megabytes(totalBytes_));
    }
    std::printf("\r\033[K%s MB", qPrintable(line));
    std::fflush(stdout);
}

} // namespace km::kmkiado
