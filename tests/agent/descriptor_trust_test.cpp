/*
 * Checks that the real KMletolto agent refuses descriptors that are replayed, expired, altered,
 * unsigned or signed with a key its KMkiado.pub does not hold. It also checks that the agent
 * accepts a release signed with a key that an earlier accepted release added. SigningFlowTest
 * builds the keys and the exe folder; Release runs kmkiado into a work subfolder; Serve puts that
 * release on the test server; Run starts the agent once and returns its last status. Each case's
 * arrange step chains these, often accepting a release first so that the agent already holds a
 * release number or key set.
 */
#include "agent_program.h"
#include "agent_test_support.h"
#include "shared/protocol.h"
#include "shared/text_file.h"
#include "support/temp_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

namespace km::test {
namespace {

// Releases made by kmkiado with an old and a new maker key, served on 127.0.0.1, and the real
// KMletolto checking them in its exe folder, whose KMkiado.pub trusts the old key.
class SigningFlowTest : public ::testing::Test {
public:
    // Members are built in declaration order, so the TempDirs exist before their folder strings,
    // and server_ is built after web_, the folder it serves.
    SigningFlowTest()
        : work_(Folder(workDir_)), web_(Folder(webDir_)), exe_(Folder(exeDir_)), server_(web_) {
        for (const char* key : {"old", "new"}) {
            EXPECT_EQ(Kmkiado({"keygen", work_ + key}).exitCode, 0);
        }
        // both.pub joins the two public key files; when passed with --keys, it lets a release
        // announce both keys.
        WriteBytes(work_ + "both.pub",
                   ReadBytes(work_ + "old/KMkiado.pub") + ReadBytes(work_ + "new/KMkiado.pub"));
        // At the start the exe folder trusts only the old key, and Verzio.txt has no signature
        // record.
        QFile::copy(work_ + "old/KMkiado.pub", exe_ + "KMkiado.pub");
        // Points the agent at this server's base URL and at exe_/Archiv/, which the download cases
        // inspect afterwards.
        WriteTextLines(exe_ + "KMfigyelo.ini",
                       {"[KMFIGYELO]", "FrissitoCim=" + server_.BaseUrl(), "KormalvaKonyvtar=nincs",
                        "KormalvaElozoVerzioMentese=nincs", "LeoltesekHelye=" + exe_ + "Archiv/",
                        "[PROXY]", "ProxyKell=nincs"});
        WriteTextLines(exe_ + "Verzio.txt", {"Kormalva Verzio=1.0.0"});
    }

    // Publishes product version `version` (its archive holding `build`) into work/name,
    // signed with the key of that folder ("old" or "new"); returns the release folder.
    QString Release(const QString& name, const QString& version, const QString& key = "old",
                    const QStringList& extra = {}, const QByteArray& build = "build") {
        // The release folder ends in a slash, so file names can be appended to it.
        const QString out = work_ + name + "/";
        // The archive's content carries both the version and build, so two releases of one version
        // with different builds differ in their bytes.
        const ReleaseBuilds builds = WriteBuilds(
            work_, version, {{"Kormalva", "program " + version.toUtf8() + " " + build}});
        // extra is appended after the message, which lets cases add --release or --keys.
        const ToolRun run =
            Kmkiado(ReleaseArguments(work_ + key + "/KMkiado.key", out, server_.BaseUrl(), builds)
                    << "--message"
                    << "Üdvözlet a kiadótól" << extra);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return out;
    }

    // What the web server answers from now on.
    void Serve(const QString& release) {
        // Clears the folder first, so no file of an earlier release remains (for example, a .sig a
        // case has removed). Only top-level files are copied.
        QDir(web_).removeRecursively();
        QDir().mkpath(web_);
        for (const QString& name : QDir(release).entryList(QDir::Files)) {
            QFile::copy(release + name, web_ + name);
        }
    }

    // Starts the agent by hand (it checks at once), then sends the command when it is not 0;
    // returns the last status and ends the agent.
    int Run(int command = 0) {
        StandInWatcher watcher;
        AgentProgram agent(exe_);
        agent.Start({"Kézzel"});
        // The first status is the result of the check itself. A command is sent only after a check
        // is expected to have succeeded.
        int status = watcher.NextStatus();
        if (command != 0) {
            EXPECT_EQ(status, ST_DESCRIPTOR_OK);
            watcher.Send(command);
            status = watcher.NextStatus();
        }
        // CMD_CLOSE is always sent, and log_ is read after the agent ends, so it holds the whole
        // run.
        watcher.Send(CMD_CLOSE);
        EXPECT_TRUE(agent.EndedCleanly());
        log_ = agent.LogMessages();
        return status;
    }

    // These fields are public so that case lambdas and the free helpers can reach them.
    TempDir workDir_;
    TempDir webDir_;
    TempDir exeDir_;
    QString work_;
    QString web_;
    QString exe_;
    TestWebServer server_;
    QStringList log_;
};

// One way of attacking (or rotating) and what the agent then does: the command after the
// check (0: the check itself), the status it ends with, and a part of its failure line.
struct TrustCase {
    // This name also becomes the test's name.
    const char* name;
    std::function<void(SigningFlowTest&)> arrange;
    int command;
    int status;
    // If empty, the run must log no line containing "Hiba"; otherwise exactly one logged line must
    // contain this text.
    const char* failure;
};

class DescriptorTrustTest : public SigningFlowTest,
                            public ::testing::WithParamInterface<TrustCase> {};

// Verzio.txt and its .sig are snapshotted after arrange, so a refused check (command 0) must leave
// both byte-identical. A missing .sig compares as empty.
TEST_P(DescriptorTrustTest, EndsAsExpectedAndARefusedDescriptorChangesNothing) {
    GetParam().arrange(*this);
    const QByteArray cached = ReadBytes(exe_ + "Verzio.txt");
    const QByteArray cachedRecord =
        QFileInfo::exists(exe_ + "Verzio.txt.sig") ? ReadBytes(exe_ + "Verzio.txt.sig") : "";
    EXPECT_EQ(Run(GetParam().command), GetParam().status);
    const QString failure = QString::fromUtf8(GetParam().failure);
    if (failure.isEmpty()) {
        EXPECT_TRUE(log_.filter("Hiba").isEmpty()) << log_.join('\n').toStdString();
        return;
    }
    const QStringList lines = log_.filter(failure);
    ASSERT_EQ(lines.size(), 1) << log_.join('\n').toStdString();
    // A refused download must leave no file whose path contains "KM" below Archiv.
    if (GetParam().command == CMD_DOWNLOAD_PRODUCT) {
        EXPECT_TRUE(FilesBelow(exe_ + "Archiv").filter("KM").isEmpty()) << "a refused file stays";
    }
    if (GetParam().command == 0) {
        EXPECT_TRUE(lines.first().startsWith("Hiba a Verzio.txt letöltése közben: "));
        EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), cached);
        EXPECT_EQ(QFileInfo::exists(exe_ + "Verzio.txt.sig") ? ReadBytes(exe_ + "Verzio.txt.sig")
                                                             : "",
                  cachedRecord);
    }
}

// Serves the release and requires the agent to accept it, so the agent stores that release's
// number and keys before the case goes on.
void Accept(SigningFlowTest& t, const QString& release) {
    t.Serve(release);
    ASSERT_EQ(t.Run(), ST_DESCRIPTOR_OK) << t.log_.join('\n').toStdString();
}

// The assertion that from is present keeps a case from passing on a tamper that changed nothing.
// Every occurrence is replaced.
void ReplaceServed(SigningFlowTest& t, const QString& name, const QByteArray& from,
                   const QByteArray& to) {
    QByteArray bytes = ReadBytes(t.web_ + name);
    ASSERT_TRUE(bytes.contains(from));
    WriteBytes(t.web_ + name, bytes.replace(from, to));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorTrustTest,
    ::testing::Values(
        TrustCase{"ReplayedOlderRelease",
                  [](SigningFlowTest& t) {
                      // Release 5 is built first but served only after release 6 has been
                      // accepted.
                      const QString older = t.Release("a", "2.0.0", "old", {"--release", "5"});
                      Accept(t, t.Release("b", "2.1.0", "old", {"--release", "6"}));
                      t.Serve(older);
                  },
                  0, ST_DESCRIPTOR_FAILED, "régebbi kiadás (5), mint az itt már elfogadott (6)"},
        TrustCase{"ReplayedAfterTheNumberFileWasLost",
                  [](SigningFlowTest& t) {
                      // Even with Kiadasszam.txt deleted, the expected line still names 6 as the
                      // accepted release.
                      const QString older = t.Release("a", "2.0.0", "old", {"--release", "5"});
                      Accept(t, t.Release("b", "2.1.0", "old", {"--release", "6"}));
                      ASSERT_TRUE(QFile::remove(t.exe_ + "Kiadasszam.txt"));
                      t.Serve(older);
                  },
                  0, ST_DESCRIPTOR_FAILED, "régebbi kiadás (5), mint az itt már elfogadott (6)"},
        TrustCase{"SameReleaseAgain",
                  [](SigningFlowTest& t) { Accept(t, t.Release("a", "2.0.0")); }, 0,
                  ST_DESCRIPTOR_OK, ""},
        TrustCase{"Expired",
                  [](SigningFlowTest& t) {
                      // Re-signs the record with the old key, release 1 and the product archive,
                      // but with an expiry one minute in the past.
                      const QString release = t.Release("a", "2.0.0");
                      const TestMaker maker(ReadBytes(t.work_ + "old/KMkiado.key"));
                      WriteBytes(
                          release + "Verzio.txt.sig",
                          maker.DescriptorRecordText(ReadBytes(release + "Verzio.txt"), 1,
                                                     {{"product", release + "Kormalva-2.0.0.zip"}},
                                                     QDateTime::currentDateTimeUtc().addSecs(-60)));
                      t.Serve(release);
                  },
                  0, ST_DESCRIPTOR_FAILED, "A Verzio.txt aláírása lejárt"},
        TrustCase{"TamperedVersion",
                  [](SigningFlowTest& t) {
                      // "2.0.0" and "2.0.1" have the same length, so the size still matches and
                      // only the content check can catch the change.
                      t.Serve(t.Release("a", "2.0.0"));
                      ReplaceServed(t, "Verzio.txt", "Kormalva Verzio=2.0.0",
                                    "Kormalva Verzio=2.0.1");
                  },
                  0, ST_DESCRIPTOR_FAILED, "ellenőrzőösszege eltér"},
        TrustCase{"TamperedMessage",
                  [](SigningFlowTest& t) {
                      t.Serve(t.Release("a", "2.0.0"));
                      // The replacement has a different length from the bytes it replaces, so the
                      // size check fails.
                      ReplaceServed(t, "Verzio.txt",
                                    "\xdc"
                                    "dv\xf6zlet a kiad\xf3t\xf3l",
                                    "Hivd a 0690-et");
                  },
                  0, ST_DESCRIPTOR_FAILED, "mérete eltér"},
        TrustCase{"TamperedRecord",
                  [](SigningFlowTest& t) {
                      // Only the signed record is edited, changing its release number from 7 to 8;
                      // Verzio.txt is left untouched.
                      t.Serve(t.Release("a", "2.0.0", "old", {"--release", "7"}));
                      ReplaceServed(t, "Verzio.txt.sig", "release=7", "release=8");
                  },
                  0, ST_DESCRIPTOR_FAILED, "érvénytelen"},
        TrustCase{"Unsigned",
                  [](SigningFlowTest& t) {
                      // With the record gone, fetching it gets a 404, and the failure line must
                      // contain that.
                      t.Serve(t.Release("a", "2.0.0"));
                      QFile::remove(t.web_ + "Verzio.txt.sig");
                  },
                  0, ST_DESCRIPTOR_FAILED, "404"},
        TrustCase{"ProductArchiveOfAnotherRelease",
                  [](SigningFlowTest& t) {
                      // Both releases are 2.1.0 and are signed with the old key, but they differ
                      // in build bytes. Release b's descriptor is served alongside release a's
                      // archive and its .sig.
                      const QString first = t.Release("a", "2.1.0", "old", {}, "first build");
                      t.Serve(t.Release("b", "2.1.0", "old", {}, "second build"));
                      for (const char* name : {"Kormalva-2.1.0.zip", "Kormalva-2.1.0.zip.sig"}) {
                          QFile::remove(t.web_ + name);
                          QFile::copy(first + name, t.web_ + name);
                      }
                  },
                  CMD_DOWNLOAD_PRODUCT, ST_INSTALL_FAILED, "más kiadásból"},
        TrustCase{"ReleaseSignedWithARotatedInKey",
                  [](SigningFlowTest& t) {
                      // Release a announces both keys, so release b, signed only with the new key,
                      // is accepted and downloads.
                      Accept(t, t.Release("a", "2.0.0", "old", {"--keys", t.work_ + "both.pub"}));
                      t.Serve(t.Release("b", "2.1.0", "new"));
                  },
                  CMD_DOWNLOAD_PRODUCT, ST_PRODUCT_DOWNLOADED, ""},
        TrustCase{"KeyRemovedFromKMkiadoPub",
                  [](SigningFlowTest& t) {
                      // The exe folder trusts only the new key, but the served release is signed
                      // with the old one.
                      QFile::remove(t.exe_ + "KMkiado.pub");
                      QFile::copy(t.work_ + "new/KMkiado.pub", t.exe_ + "KMkiado.pub");
                      t.Serve(t.Release("a", "2.0.0", "old"));
                  },
                  0, ST_DESCRIPTOR_FAILED, "érvénytelen"},
        TrustCase{
            "KeyRetiredByARelease",
            [](SigningFlowTest& t) {
                // Release a adds the new key, and release b announces only the new key. The
                // assertion confirms that the exe's KMkiado.pub now holds just that key, so
                // release c, signed with the old key, must be refused.
                Accept(t, t.Release("a", "2.0.0", "old", {"--keys", t.work_ + "both.pub"}));
                Accept(t, t.Release("b", "2.1.0", "new", {"--keys", t.work_ + "new/KMkiado.pub"}));
                ASSERT_EQ(ReadBytes(t.exe_ + "KMkiado.pub"),
                          ReadBytes(t.work_ + "new/KMkiado.pub"));
                t.Serve(t.Release("c", "2.2.0", "old"));
            },
            0, ST_DESCRIPTOR_FAILED, "érvénytelen"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
