// Downloads one URL into a file the way KMletolto does: THttpClient streaming into the file,
// with the window's progress handling (the bar follows the bytes, waiting events are
// processed, the bar repainted). Prints the seconds taken and the peak resident memory.
#include "agent/curl_http_client.h"
#include "support/file_sink.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>

#include <climits>
#include <cstdio>
#include <sys/resource.h>

namespace {

class WindowProgress final : public km::HttpProgress {
public:
    explicit WindowProgress(QProgressBar& bar) : bar_(bar) {}
    void WorkBegin(qint64 expectedSize) override {
        divisor_ = expectedSize > INT_MAX ? expectedSize / INT_MAX + 1 : 1;
        bar_.setRange(0, int(expectedSize / divisor_));
        bar_.setValue(0);
    }
    void Work(qint64 bytesSoFar) override {
        bar_.setValue(int(bytesSoFar / divisor_));
        QCoreApplication::processEvents();
        bar_.repaint();
    }
    void WorkEnd() override {}

private:
    QProgressBar& bar_;
    qint64 divisor_ = 1;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: km_bench_download URL FILE\n");
        return 2;
    }
    QApplication app(argc, argv);
    QProgressBar bar;
    bar.resize(401, 17);
    bar.show();
    WindowProgress progress(bar);
    km::THttpClient client;
    QElapsedTimer timer;
    timer.start();
    try {
        km::test::FileSink file(QString::fromLocal8Bit(argv[2]));
        client.Get(QString::fromLocal8Bit(argv[1]), file, progress);
        file.Close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "km_bench_download: %s\n", e.what());
        return 1;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.4f %ld\n", seconds, usage.ru_maxrss);
    return 0;
}
