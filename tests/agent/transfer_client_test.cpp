/*
 * Exercises the download path: an HTTP client writes a reply into a sink (a ResumableFile, or a
 * MemorySink for small files) and reports to an HttpProgress, while the file supplies the resume
 * request that decides whether only the rest is asked for. A ResumableFile keeps its partial bytes
 * and validators on disk under a content-bound name, so a later ResumableFile for the same content
 * resumes where an earlier one stopped; Commit then puts the whole file at its target. The tests
 * also cover which server validators may be stored and sent back, how KeptValidators ties them to
 * the bytes they came with, and servers whose range answers are wrong.
 */
#include "agent/curl_http_client.h"
#include "agent/kept_validators.h"
#include "agent/resumable_file.h"
#include "agent_test_support.h"
#include "shared/signature_record.h"
#include "support/temp_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

namespace km::test {
namespace {

QByteArray RandomBytes(qsizetype size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    // Deterministic for a seed, so two calls with different seeds give same-sized files of
    // different content, which tests use to replace a served file without changing its size.
    quint32 state = 2166136261u ^ quint8(seed);
    for (char& byte : bytes) {
        // A linear congruential step; the top byte is taken because the low bits of such a
        // generator repeat with short periods.
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

// Records the events and stops the transfer once it holds stopAt bytes of the file.
class StoppingProgress final : public HttpProgress {
public:
    // A stopAt of 0 never stops the transfer; the events then hold only begin, resumed and end,
    // since Work records nothing.
    explicit StoppingProgress(qint64 stopAt = 0) : stopAt_(stopAt) {}
    void WorkBegin(qint64 expectedSize) override {
        events.append("begin " + QString::number(expectedSize));
    }
    void WorkResumed(qint64 position) override {
        events.append("resumed " + QString::number(position));
    }
    void Work(qint64 bytesSoFar) override {
        if (stopAt_ > 0 && bytesSoFar >= stopAt_) {
            // Thrown from inside the transfer; StopHalfWay expects the client to surface it as an
            // HttpError, with the partial file left on disk.
            throw Error(QStringLiteral("stopped"));
        }
    }
    void WorkEnd() override { events.append("end"); }
    QStringList events;

private:
    qint64 stopAt_;
};

// A 4 MiB file on nginx, the first transfer of it slowed so that it can be stopped half way.
class ResumeTest : public ::testing::Test {
protected:
    static constexpr qint64 kSize = 4 * 1024 * 1024;

    ResumeTest() : web_(Folder(webDir_)), target_(Folder(targetDir_) + "Kormalva.zip") {
        WriteBytes(web_ + "Kormalva.zip", served_);
    }

    void StartServer(bool ranges = true) {
        server_.emplace(web_, Folder(serverDir_), TestNginx::Options{"2m", 0, ranges});
    }
    QString Url() const { return server_->BaseUrl() + "Kormalva.zip"; }

    // The first try, stopped once it holds about half of the file; returns the bytes kept.
    qint64 StopHalfWay() {
        // Each try builds its own ResumableFile, so the only state carried from one try to the
        // next is what lies on disk under the temporary path.
        ResumableFile file(target_, signedSha_, kSize);
        // Work is checked against bytesSoFar >= stopAt, so the bytes kept are at least half the
        // file, and may be more, as the test allows.
        StoppingProgress progress(kSize / 2);
        EXPECT_THROW(http_.Get(Url(), file, progress, file.ResumeRequest()), HttpError);
        // The size of the temporary file is the offset the next try's resume request starts from.
        return QFileInfo(file.TemporaryPath()).size();
    }

    // The next try, committed without the signature checks of the agent.
    HttpReply Continue(StoppingProgress& progress) {
        ResumableFile file(target_, signedSha_, kSize);
        const HttpReply reply = http_.Get(Url(), file, progress, file.ResumeRequest());
        // Without Commit the target never appears; the first test checks that the target is absent
        // after the stopped try.
        file.Commit(0644);
        return reply;
    }

    TempDir webDir_;
    TempDir serverDir_;
    TempDir targetDir_;
    QString web_;
    QString target_;
    QByteArray served_ = RandomBytes(kSize, 'a');
    // The content the download is for, as its record names it.
    QByteArray signedSha_ = Sha256Hex(served_);
    std::optional<TestNginx> server_;
    THttpClient http_;
};

TEST_F(ResumeTest, TheNextTryAsksOnlyForTheRestGuardedByTheServersValidator) {
    StartServer();
    const qint64 kept = StopHalfWay();
    // With 4 MiB served and a stop at 2 MiB, kept lies in [2 MiB, 4 MiB), so a resumed request
    // must ask for between 1 byte and 2 MiB.
    ASSERT_GE(kept, kSize / 2);
    ASSERT_LT(kept, kSize);
    EXPECT_TRUE(QFileInfo::exists(target_) == false);

    StoppingProgress progress;
    const HttpReply reply = Continue(progress);
    EXPECT_EQ(ReadBytes(target_), served_);
    EXPECT_EQ(reply.firstByte, kept);
    EXPECT_EQ(progress.events, QStringList({"begin " + QString::number(kSize),
                                            "resumed " + QString::number(kept), "end"}));
    const QList<TestNginx::Request> requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].status, 206);
    // For example, with kept = 2,100,000, the second request is "bytes=2100000-", answered 206
    // with 4,194,304 - 2,100,000 = 2,094,304 body bytes.
    EXPECT_EQ(requests[1].range, "bytes=" + QString::number(kept) + "-");
    EXPECT_EQ(requests[1].ifRange, QString::fromLatin1(reply.validators.etag));
    EXPECT_EQ(requests[1].bodyBytes, kSize - kept);
    // Nothing of the download is left beside the file.
    EXPECT_EQ(QDir(Folder(targetDir_)).entryList(QDir::Files | QDir::Hidden),
              QStringList{"Kormalva.zip"});
}

// Where the rest cannot be asked for, the next try starts over and still gets the whole file.
struct StartOverCase {
    const char* name;
    bool ranges;
    bool replaced;
};

class StartOverTest : public ResumeTest, public ::testing::WithParamInterface<StartOverCase> {};

TEST_P(StartOverTest, TakesTheWholeFileAgain) {
    StartServer(GetParam().ranges);
    const qint64 kept = StopHalfWay();
    ASSERT_GT(kept, 0);
    if (GetParam().replaced) {
        // Same size, other bytes, a second later: the server's validator changes.
        QThread::msleep(1100);
        served_ = RandomBytes(kSize, 'b');
        WriteBytes(web_ + "Kormalva.zip", served_);
    }
    StoppingProgress progress;
    const HttpReply reply = Continue(progress);
    EXPECT_EQ(reply.firstByte, 0);
    EXPECT_EQ(ReadBytes(target_), served_);
    const QList<TestNginx::Request> requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2);
    // The client still sends its range; it is the server's 200 that makes the client start over
    // from byte 0, which reply.firstByte confirms.
    EXPECT_FALSE(requests[1].range.isEmpty()) << "the rest was asked for";
    EXPECT_EQ(requests[1].status, 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartOverTest,
                         ::testing::Values(StartOverCase{"ServerWithoutRanges", false, false},
                                           StartOverCase{"FileReplacedOnTheServer", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResumeTest, AnUnchangedFileAskedConditionallyCostsHeadersOnly) {
    StartServer();
    WriteBytes(web_ + "Verzio.txt.sig", "record");
    // A date from the second the file was served is no validator: it may stand for two contents.
    QFile served(web_ + "Verzio.txt.sig");
    ASSERT_TRUE(served.open(QIODevice::ReadWrite));
    // Moving the modification time an hour back makes Last-Modified a real validator rather than
    // the current second.
    ASSERT_TRUE(served.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                   QFileDevice::FileModificationTime));
    served.close();
    const QString url = server_->BaseUrl() + "Verzio.txt.sig";
    MemorySink first(1 << 16);
    StoppingProgress progress;
    const HttpReply fresh = http_.Get(url, first, progress);
    ASSERT_FALSE(fresh.validators.etag.isEmpty());
    ASSERT_FALSE(fresh.validators.lastModified.isEmpty());

    // Either validator alone is enough for the server.
    for (const HttpValidators& cached :
         {fresh.validators, HttpValidators{{}, fresh.validators.lastModified},
          HttpValidators{fresh.validators.etag, {}}}) {
        MemorySink again(1 << 16);
        StoppingProgress quiet;
        // A request with resumeFrom 0 and cached validators is a conditional get: a 304 writes
        // nothing to the sink and reports an expected size of 0.
        const HttpReply reply = http_.Get(url, again, quiet, {0, {}, cached});
        EXPECT_TRUE(reply.notModified);
        EXPECT_TRUE(again.Bytes().isEmpty());
        EXPECT_EQ(quiet.events, QStringList({"begin 0", "end"}));
    }
    EXPECT_EQ(server_->Requests().last().status, 304);
    EXPECT_EQ(server_->Requests().last().bodyBytes, 0);

    QThread::msleep(1100);
    WriteBytes(web_ + "Verzio.txt.sig", "another record");
    MemorySink changed(1 << 16);
    // The file was rewritten after a pause of over a second, so the old validators no longer match
    // and the whole new body arrives.
    const HttpReply reply = http_.Get(url, changed, progress, {0, {}, fresh.validators});
    EXPECT_FALSE(reply.notModified);
    EXPECT_EQ(changed.Bytes(), "another record");
}

TEST(HttpValidatorsTest, OnlyValuesThatCanBeSentBackAsTheyStandAreKept) {
    struct Row {
        QByteArray etag;
        QByteArray lastModified;
        HttpValidators kept;
    };
    const QByteArray date = "Wed, 16 Dec 2026 19:38:38 GMT";
    // An ETag is kept only quoted (strong, or weak with W/) and free of CR/LF, stray inner quotes
    // and excess length; a date with control characters is dropped. Each value is judged alone, so
    // an unquoted ETag loses only itself.
    const QList<Row> rows{
        {"\"6b22e8be-6\"", date, {"\"6b22e8be-6\"", date}},
        {"W/\"weak\"", {}, {"W/\"weak\"", {}}},
        {"unquoted", date, {{}, date}},
        {"\"a\"\r\nX-Injected: 1\"", date + "\r\nX: 1", {}},
        {"\"" + QByteArray(300, 'x') + "\"", {}, {}},
        {"\"a\"b\"", QByteArray("\x1b[2J"), {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HttpValidators::Checked(row.etag, row.lastModified), row.kept)
            << row.etag.toStdString();
    }
    // A weak ETag never guards a range; the date does then.
    EXPECT_EQ((HttpValidators{"W/\"weak\"", date}).RangeValidator(), date);
    EXPECT_EQ((HttpValidators{"\"strong\"", date}).RangeValidator(), "\"strong\"");
}

// The file beside the archive holds, for each name, the SHA-256 of the bytes the validators came
// with; For returns empty validators once the file's current hash differs or the file is gone.
TEST(KeptValidatorsTest, BelongOnlyToTheBytesTheyWereKeptFor) {
    TempDir dir;
    const QString folder = Folder(dir);
    const KeptValidators kept(folder + "Archiv/Verzio.txt.jel");
    QDir().mkpath(folder + "Archiv");
    WriteBytes(folder + "Verzio.txt.sig", "record");
    WriteBytes(folder + "Verzio.txt", "descriptor");
    const HttpValidators record{"\"r1\"", "Wed, 16 Dec 2026 19:38:38 GMT"};
    const HttpValidators descriptor{{}, "Tue, 15 Dec 2026 10:00:00 GMT"};
    kept.Keep(folder + "Verzio.txt.sig", record);
    kept.Keep(folder + "Verzio.txt", descriptor);
    EXPECT_EQ(kept.For(folder + "Verzio.txt.sig"), record);
    EXPECT_EQ(kept.For(folder + "Verzio.txt"), descriptor);

    // Kept again: one entry a copy.
    kept.Keep(folder + "Verzio.txt.sig", {"\"r2\"", {}});
    EXPECT_EQ(kept.For(folder + "Verzio.txt.sig"), (HttpValidators{"\"r2\"", {}}));
    // Keeping a name a second time replaces its line, so the two files still give two lines.
    EXPECT_EQ(ReadBytes(folder + "Archiv/Verzio.txt.jel").count('\n'), 2);

    // A copy changed, or gone, on disk is not the server's file any more.
    WriteBytes(folder + "Verzio.txt", "descriptor changed by another program");
    EXPECT_TRUE(kept.For(folder + "Verzio.txt").IsEmpty());
    QFile::remove(folder + "Verzio.txt.sig");
    EXPECT_TRUE(kept.For(folder + "Verzio.txt.sig").IsEmpty());

    // A file edited to smuggle a header into the next request keeps nothing of it.
    WriteBytes(folder + "Verzio.txt", "descriptor");
    // The hash here matches, so only the checking of the stored ETag keeps the carriage return out
    // of the next request.
    WriteBytes(folder + "Archiv/Verzio.txt.jel",
               "Verzio.txt=" + Sha256Hex("descriptor") + " \"a\"\rX-Injected: 1 -\n");
    EXPECT_TRUE(kept.For(folder + "Verzio.txt").etag.isEmpty());
}

// Servers that answer a range wrongly: the file never takes bytes of two versions unchecked.
class HostileRangeTest : public ::testing::Test {
protected:
    HostileRangeTest()
        : web_(Folder(webDir_)), server_(web_), target_(Folder(targetDir_) + "Kormalva.zip") {}

    // A partial file of the first half, kept with the ETag the fault server sends.
    void KeepFirstHalf(const QByteArray& whole) {
        // The partial file's name ends in the first 16 hex digits of the content's SHA-256; the
        // .jel file beside it holds the ETag and Last-Modified that the resume sends back.
        const QString prefix = Folder(targetDir_) + ".Kormalva.zip.letoltes-" +
                               QString::fromLatin1(Sha256Hex(whole).left(16));
        WriteBytes(prefix, whole.left(whole.size() / 2));
        WriteBytes(prefix + ".jel", "ETag: \"fixed\"\nLast-Modified: \n");
    }

    TempDir webDir_;
    TempDir targetDir_;
    QString web_;
    TestWebServer server_;
    QString target_;
    THttpClient http_;
};

TEST_F(HostileRangeTest, APartOtherThanTheOneAskedForFailsTheTransfer) {
    const QByteArray whole = RandomBytes(100000, 'c');
    WriteBytes(web_ + "Kormalva.zip", whole);
    KeepFirstHalf(whole);
    ResumableFile file(target_, Sha256Hex(whole), whole.size());
    // The kept half of 100,000 bytes makes the resume start at 50,000.
    ASSERT_EQ(file.ResumeRequest().resumeFrom, whole.size() / 2);
    StoppingProgress progress;
    try {
        http_.Get(server_.BaseUrl() + "badrange/Kormalva.zip", file, progress,
                  file.ResumeRequest());
        FAIL() << "a 206 from byte 0 was taken";
    } catch (const HttpError& e) {
        // The badrange server answers with a 206 from byte 0; the client rejects it on the
        // Content-Range and writes nothing, so the partial still holds only the first half.
        EXPECT_TRUE(e.text().contains("(Content-Range)")) << e.text().toStdString();
        EXPECT_FALSE(e.text().contains("bytes 0-")) << e.text().toStdString();
    }
    EXPECT_EQ(ReadBytes(file.TemporaryPath()), whole.left(whole.size() / 2));
}

TEST_F(HostileRangeTest, BytesBeyondTheSignedSizeDropThePartialFile) {
    const QByteArray whole = RandomBytes(100000, 'd');
    WriteBytes(web_ + "Kormalva.zip", whole + "more");
    KeepFirstHalf(whole);
    ResumableFile file(target_, Sha256Hex(whole), whole.size());
    StoppingProgress progress;
    // The anyrange server sends four bytes past the signed size; the client fails and drops both
    // the partial file and its .jel.
    EXPECT_THROW(http_.Get(server_.BaseUrl() + "anyrange/Kormalva.zip", file, progress,
                           file.ResumeRequest()),
                 HttpError);
    EXPECT_TRUE(QDir(Folder(targetDir_)).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// Between the constructor and RemoveSupersededPartials, partials in KM3.0.0 whose suffix is not
// this content's hash prefix (including a malformed one) and partials of the older KM2.0.0 go
// away, while finished downloads and the LE folder's partial remain.
TEST(ResumableFileTest, PartialFilesOfOtherContentAndSupersededReleasesAreRemoved) {
    TempDir downloadsDir;
    const QString downloads = Folder(downloadsDir);
    const QByteArray sha = Sha256Hex("new release");
    QDir().mkpath(downloads + "KM2.0.0");
    QDir().mkpath(downloads + "KM3.0.0");
    QDir().mkpath(downloads + "LE1.0.0");
    const QStringList left{"KM2.0.0/.Kormalva.zip.letoltes-0123456789abcdef",
                           "KM2.0.0/.Kormalva.zip.letoltes-0123456789abcdef.jel",
                           "KM3.0.0/.Kormalva.zip.letoltes-Xy12Ab",
                           "KM3.0.0/.Kormalva.zip.letoltes-fedcba9876543210"};
    for (const QString& path : left) {
        WriteBytes(downloads + path, "old bytes");
    }
    WriteBytes(downloads + "KM2.0.0/Kormalva.zip", "a finished download stays");
    WriteBytes(downloads + "LE1.0.0/.KMletolto.letoltes-0123456789abcdef", "another role");

    {
        ResumableFile file(downloads + "KM3.0.0/Kormalva.zip", sha, 100);
        RemoveSupersededPartials(downloads + "KM3.0.0/Kormalva.zip", "3.0.0");
        // Nothing usable is kept for this content, so a request would start from byte 0; leaving
        // the scope without data leaves no empty partial behind.
        EXPECT_EQ(file.ResumeRequest().resumeFrom, 0);
    }
    EXPECT_TRUE(QDir(downloads + "KM3.0.0").entryList(QDir::Files | QDir::Hidden).isEmpty())
        << "nothing of other content, and no empty partial file";
    EXPECT_EQ(QDir(downloads + "KM2.0.0").entryList(QDir::Files | QDir::Hidden),
              QStringList{"Kormalva.zip"});
    EXPECT_TRUE(QFileInfo::exists(downloads + "LE1.0.0/.KMletolto.letoltes-0123456789abcdef"));
}

} // namespace
} // namespace km::test
