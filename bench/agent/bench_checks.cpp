// A crowd of clients checking for updates at once against one server: each client asks for
// Verzio.txt.sig and Verzio.txt the way KMletolto does, over and over, either whole every time
// or conditionally with the validators of its first answer. Prints the checks and requests per
// second and how many checks got a 304 for both files.
//   km_bench_checks BASE_URL CLIENTS SECONDS plain|conditional
#include "agent/curl_http_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class NoProgress final : public km::HttpProgress {
public:
    void WorkBegin(qint64) override {}
    void Work(qint64) override {}
    void WorkEnd() override {}
};

constexpr qsizetype kBodyLimit = 1024 * 1024;

struct Totals {
    std::atomic<long> checks{0};
    std::atomic<long> unchanged{0};
    std::atomic<long> failures{0};
};

void Client(const QString& base, bool conditional, qint64 deadlineMs, const QElapsedTimer& clock,
            Totals& totals) {
    km::THttpClient http;
    NoProgress progress;
    const QStringList files{QStringLiteral("Verzio.txt.sig"), QStringLiteral("Verzio.txt")};
    km::HttpValidators cached[2];
    while (clock.elapsed() < deadlineMs) {
        bool allUnchanged = true;
        try {
            for (int i = 0; i < 2; ++i) {
                km::MemorySink body(kBodyLimit);
                km::HttpRequest request;
                if (conditional) {
                    request.cachedValidators = cached[i];
                }
                const km::HttpReply reply = http.Get(base + files[i], body, progress, request);
                allUnchanged = allUnchanged && reply.notModified;
                if (!reply.notModified) {
                    cached[i] = reply.validators;
                }
            }
        } catch (const std::exception&) {
            totals.failures.fetch_add(1);
            continue;
        }
        totals.checks.fetch_add(1);
        if (allUnchanged) {
            totals.unchanged.fetch_add(1);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 ||
        (std::strcmp(argv[4], "plain") != 0 && std::strcmp(argv[4], "conditional") != 0)) {
        std::fprintf(stderr, "usage: km_bench_checks BASE_URL CLIENTS SECONDS plain|conditional\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString base = QString::fromLocal8Bit(argv[1]);
    const int clients = std::max(1, std::atoi(argv[2]));
    const qint64 seconds = std::max(1, std::atoi(argv[3]));
    const bool conditional = std::strcmp(argv[4], "conditional") == 0;
    // Made once here: the client's global set-up is not for threads to race on.
    { km::THttpClient warmUp; }
    Totals totals;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(Client, base, conditional, seconds * 1000, std::cref(clock),
                             std::ref(totals));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = double(clock.nsecsElapsed()) / 1e9;
    std::printf("%ld %ld %ld %.3f\n", totals.checks.load(), totals.unchanged.load(),
                totals.failures.load(), elapsed);
    return totals.failures.load() == 0 ? 0 : 1;
}
