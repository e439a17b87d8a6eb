// A signed download cut part way and continued the way KMletolto does it: THttpClient into a
// ResumableFile, the first transfer aborted once it holds the given share of the file, the
// second one asking for the rest. Prints the bytes on disk after the cut and the seconds of
// each transfer; the server's log tells what it sent.
//   km_bench_resume URL FILE SHA256 SIZE CUT_SHARE
#include "agent/curl_http_client.h"
#include "agent/resumable_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

class NoProgress final : public km::HttpProgress {
public:
    void WorkBegin(qint64) override {}
    void Work(qint64) override {}
    void WorkEnd() override {}
};

// The file, cut off once it holds cutAt bytes: a connection lost at an exact point.
class CutFile final : public km::HttpSink {
public:
    CutFile(km::ResumableFile& file, qint64 cutAt) : file_(file), cutAt_(cutAt) {}
    void StartAt(qint64 offset, const km::HttpValidators& validators) override {
        file_.StartAt(offset, validators);
        held_ = offset;
    }
    void Write(const char* data, qsizetype size) override {
        const qsizetype taken = qsizetype(std::min<qint64>(size, cutAt_ - held_));
        file_.Write(data, taken);
        held_ += taken;
        if (held_ >= cutAt_) {
            throw km::Error(QStringLiteral("cut"));
        }
    }
    qint64 SizeLimit() const override { return file_.SizeLimit(); }

private:
    km::ResumableFile& file_;
    qint64 cutAt_;
    qint64 held_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: km_bench_resume URL FILE SHA256 SIZE CUT_SHARE\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString path = QString::fromLocal8Bit(argv[2]);
    const QByteArray sha256 = argv[3];
    const qint64 size = std::atoll(argv[4]);
    const double share = std::atof(argv[5]);
    km::THttpClient http;
    NoProgress progress;
    QElapsedTimer timer;
    double seconds[2] = {};
    qint64 partial = 0;
    try {
        timer.start();
        {
            km::ResumableFile file(path, sha256, size);
            CutFile cut(file, qint64(double(size) * share));
            try {
                http.Get(url, cut, progress, file.ResumeRequest());
                std::fprintf(stderr, "km_bench_resume: the first transfer was not cut\n");
                return 1;
            } catch (const km::HttpError&) {
                partial = QFileInfo(file.TemporaryPath()).size();
            }
        }
        seconds[0] = double(timer.nsecsElapsed()) / 1e9;
        timer.restart();
        km::ResumableFile file(path, sha256, size);
        http.Get(url, file, progress, file.ResumeRequest());
        file.Commit(0644);
        seconds[1] = double(timer.nsecsElapsed()) / 1e9;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "km_bench_resume: %s\n", e.what());
        return 1;
    }
    std::printf("%lld %.4f %.4f\n", static_cast<long long>(partial), seconds[0], seconds[1]);
    return 0;
}
