/*
 * Drives the kmkiado tool as a child process through keygen, sign, verify, release and resign. It
 * opens what the tool publishes with the shared record parsers to check signatures, hashes,
 * release numbers and expiries. Each KmkiadoTest gets a fresh temporary folder with a key pair in
 * keys/ and builds of product version 1.0.0; ReleaseArguments and ResignArguments assemble command
 * lines, and PublishedRecord reads back the signed descriptor record. KmkiadoDeltaTest adds
 * earlier product versions as archives and an installed folder for deltas. KmkiadoPublicationTest
 * publishes release 1 first, then kills or fails release 2 at named steps and checks that, after
 * FileSet::Complete, the folder holds the old release or exactly the undisturbed new one.
 */
#include "files/file_set.h"
#include "shared/delta_record.h"
#include "shared/descriptor_record.h"
#include "shared/tree_digest.h"
#include "support/accounts.h"
#include "support/release_maker.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace km::test {
namespace {

// dir_ is declared before work_, so the folder exists when the constructor takes work_ from it.
class KmkiadoTest : public ::testing::Test {
protected:
    // Every test starts with a key pair in keys/ and the product, agent and watcher builds that
    // WriteBuilds makes for product version 1.0.0.
    KmkiadoTest() : work_(QString::fromStdString(dir_.folder())) {
        EXPECT_EQ(Kmkiado({"keygen", work_ + "keys"}).exitCode, 0);
        builds_ = WriteBuilds(work_, "1.0.0", {{"Kormalva", "program"}});
    }

    QStringList ReleaseArguments() const {
        return test::ReleaseArguments(work_ + "keys/KMkiado.key", work_ + "out", "http://h/k/",
                                      builds_);
    }

    // The record of the release in the out folder, checked with the maker's public key.
    DescriptorRecord PublishedRecord() const {
        // Checked against the public key file that keygen wrote beside the private one.
        return OpenDescriptorRecord(ReadBytes(work_ + "out/Verzio.txt.sig"),
                                    ParsePublicKeyList(ReadBytes(work_ + "keys/KMkiado.pub")));
    }

    // The day count stays a string so that tests can pass values the tool must refuse.
    QStringList ResignArguments(const QString& days) const {
        return {"resign",         "--key", work_ + "keys/KMkiado.key", "--out", work_ + "out",
                "--expires-days", days};
    }

    TempDir dir_;
    QString work_;
    ReleaseBuilds builds_;
};

// Only the owner may read or write the private key; there are no group or other bits.
TEST_F(KmkiadoTest, KeygenKeepsThePrivateKeyPrivateAndNeverOverwrites) {
    EXPECT_EQ(QFile::permissions(work_ + "keys/KMkiado.key"),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    const QByteArray key = ReadBytes(work_ + "keys/KMkiado.key");
    // A second keygen into the same folder fails and leaves the key's bytes as they were.
    const ToolRun again = Kmkiado({"keygen", work_ + "keys"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_TRUE(again.output.contains("never overwritten"));
    EXPECT_EQ(ReadBytes(work_ + "keys/KMkiado.key"), key);
}

TEST_F(KmkiadoTest, SignAndVerifyAgree) {
    EXPECT_EQ(Kmkiado({"sign", "--key", work_ + "keys/KMkiado.key", "--role", "agent", "--version",
                       "1.0.1", builds_.agent})
                  .exitCode,
              0);
    // Role and version must match those signed; the same list is reused after the build changes.
    const QStringList verify{"verify", "--pub",      work_ + "keys/KMkiado.pub",
                             "--role", "agent",      "--version",
                             "1.0.1",  builds_.agent};
    EXPECT_EQ(Kmkiado(verify).exitCode, 0);
    // Changing the build's bytes after signing must make verify end with exit code 1 and a message
    // holding the word checked below.
    WriteBytes(builds_.agent, "agenT");
    const ToolRun tampered = Kmkiado(verify);
    EXPECT_EQ(tampered.exitCode, 1);
    EXPECT_TRUE(tampered.output.contains("ellenőrzőösszege")) << tampered.output.toStdString();
}

TEST_F(KmkiadoTest, ReleaseLaysOutTheFolderAndVerifiesWithThePublicKey) {
    ASSERT_EQ(Kmkiado(ReleaseArguments()).exitCode, 0);
    // Exactly these eight names: each published file beside its signature, with the agent and the
    // watcher under their published names.
    EXPECT_EQ(FilesBelow(work_ + "out"),
              QStringList({"KMfigyelo", "KMfigyelo.sig", "KMletolto", "KMletolto.sig",
                           "Kormalva-1.0.0.zip", "Kormalva-1.0.0.zip.sig", "Verzio.txt",
                           "Verzio.txt.sig"}));
    // The agent must stay executable after it is published.
    EXPECT_TRUE(QFileInfo(work_ + "out/KMletolto").isExecutable());
    // The descriptor uses CRLF line ends and gives the agent's address as the base URL plus its
    // published name.
    EXPECT_TRUE(
        ReadBytes(work_ + "out/Verzio.txt").contains("\r\nLetolto Cim=http://h/k/KMletolto\r\n"));
    // The watcher verifies under its own role and the version its build was signed with.
    EXPECT_EQ(Kmkiado({"verify", "--pub", work_ + "keys/KMkiado.pub", "--role", "watcher",
                       "--version", "1.0.2", work_ + "out/KMfigyelo"})
                  .exitCode,
              0);
}

TEST_F(KmkiadoTest, ReleaseSignsTheDescriptorAndEveryFileItNames) {
    // With no --release, the number comes from the clock, so it is at least the time taken before
    // the run.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(Kmkiado(ReleaseArguments()).exitCode, 0);
    const DescriptorRecord record = PublishedRecord();
    EXPECT_GE(record.release, before);
    // No --expires-days gives a record without an expiry, and no --keys gives one without maker
    // keys.
    EXPECT_FALSE(record.expires.isValid());
    EXPECT_TRUE(record.makerKeys.isEmpty());
    // The descriptor's bytes, and each of the three published files, must match what the record
    // names for their role.
    EXPECT_NO_THROW(CheckDescriptorBytes(record, ReadBytes(work_ + "out/Verzio.txt")));
    for (const auto& [role, name] :
         {std::pair{"product", "Kormalva-1.0.0.zip"}, std::pair{"agent", "KMletolto"},
          std::pair{"watcher", "KMfigyelo"}}) {
        EXPECT_NO_THROW(CheckPublishedFile(record, role, name, work_ + "out/" + name)) << role;
    }
}

TEST_F(KmkiadoTest, ReleaseNumberMustGrowAndARefusalLeavesTheFolderAlone) {
    // Release 5 goes out first; the new product archive written below gives a refused run
    // something different to publish.
    ASSERT_EQ(Kmkiado(ReleaseArguments() << "--release"
                                         << "5")
                  .exitCode,
              0);
    const QByteArray descriptor = ReadBytes(work_ + "out/Verzio.txt");
    const QByteArray record = ReadBytes(work_ + "out/Verzio.txt.sig");
    const QByteArray product = ReadBytes(work_ + "out/Kormalva-1.0.0.zip");
    MakeZip(work_ + "Kormalva-1.0.0.zip", {{"Kormalva", "another program"}});
    // Equal, lower, zero, negative, trailing letters and empty are each refused with a message
    // naming --release. Each time, the descriptor, its record and the product keep their bytes.
    for (const char* number : {"5", "4", "0", "-6", "6x", ""}) {
        const ToolRun run = Kmkiado(ReleaseArguments() << "--release" << number);
        EXPECT_EQ(run.exitCode, 1) << number;
        EXPECT_TRUE(run.output.contains("--release")) << run.output.toStdString();
        EXPECT_EQ(ReadBytes(work_ + "out/Verzio.txt"), descriptor);
        EXPECT_EQ(ReadBytes(work_ + "out/Verzio.txt.sig"), record);
        EXPECT_EQ(ReadBytes(work_ + "out/Kormalva-1.0.0.zip"), product);
    }
    // An equal number is refused as one that does not grow.
    EXPECT_TRUE(Kmkiado(ReleaseArguments() << "--release"
                                           << "5")
                    .output.contains("does not grow"));
    // The next number up is accepted.
    ASSERT_EQ(Kmkiado(ReleaseArguments() << "--release"
                                         << "6")
                  .exitCode,
              0);
    EXPECT_EQ(PublishedRecord().release, 6);
}

// The clock decides no number once the folder holds one: a clock that ran ahead would
// otherwise leave every later release below the one clients took.
TEST_F(KmkiadoTest, ReleaseNumberIsTheFolderNumberPlusOneAndTheClockOnlyForAnEmptyFolder) {
    // The folder is empty, so this first number comes from the clock and must lie between the
    // times taken around the run.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const ToolRun first = Kmkiado(ReleaseArguments());
    ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();
    const qint64 fromClock = PublishedRecord().release;
    EXPECT_GE(fromClock, before);
    EXPECT_LE(fromClock, QDateTime::currentSecsSinceEpoch());
    EXPECT_TRUE(first.output.contains(QStringLiteral("release %1").arg(fromClock)));
    // A second release ignores the clock and takes the folder's number plus one, and so does a
    // resign.
    ASSERT_EQ(Kmkiado(ReleaseArguments()).exitCode, 0);
    EXPECT_EQ(PublishedRecord().release, fromClock + 1);
    ASSERT_EQ(Kmkiado(ResignArguments("3")).exitCode, 0);
    EXPECT_EQ(PublishedRecord().release, fromClock + 2);
}

// A number that leaves none for the next release is refused; the one below it is the last.
TEST_F(KmkiadoTest, ReleaseNumberLeavesRoomForTheNext) {
    // The largest value a signed 64-bit integer holds leaves no number above it for a later
    // release, so it is refused and no record is written.
    const ToolRun highest = Kmkiado(ReleaseArguments() << "--release"
                                                       << "9223372036854775807");
    EXPECT_EQ(highest.exitCode, 1);
    EXPECT_TRUE(highest.output.contains("leaves no number")) << highest.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(work_ + "out/Verzio.txt.sig"));

    // The value one below it is accepted; after it, both a release and a resign find no higher
    // number and leave the record alone.
    ASSERT_EQ(Kmkiado(ReleaseArguments() << "--release"
                                         << "9223372036854775806")
                  .exitCode,
              0);
    const QByteArray record = ReadBytes(work_ + "out/Verzio.txt.sig");
    for (const QStringList& next : {ReleaseArguments(), ResignArguments("3")}) {
        const ToolRun run = Kmkiado(next);
        EXPECT_EQ(run.exitCode, 1) << next.first().toStdString();
        EXPECT_TRUE(run.output.contains("no higher number")) << run.output.toStdString();
        EXPECT_EQ(ReadBytes(work_ + "out/Verzio.txt.sig"), record);
    }
}

// Sets the modification time that the tool compares with its clock. The file must be open for
// setFileTime, and a failed assertion returns from this helper only.
void WrittenAt(const QString& path, const QDateTime& time) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// The time kmkiado suggests to state with --now, from its refusal.
QString SuggestedNow(const QString& output) {
    // Takes the word after the last "--now " up to the next whitespace; the 6 skips that prefix.
    // Output without "--now " gives an empty string, which the callers assert against.
    const qsizetype at = output.lastIndexOf("--now ");
    return at < 0 ? QString() : output.mid(at + 6).section(QRegularExpression("\\s"), 0, 0);
}

// Files of the release folder or inputs written after this machine's time: the clock is
// behind (clients would see the expiry as past), or it is right and the files were written
// under one that ran ahead. Both commands refuse, name the file and both times, and leave the
// folder alone; the way on is stating the time. A sound expiry is printed in local time.
TEST_F(KmkiadoTest, FilesFromTheFutureAreRefusedUntilTheTimeIsStated) {
    // A two-day expiry, so the record has one to print.
    const ToolRun made = Kmkiado(ReleaseArguments() << "--expires-days"
                                                    << "2");
    ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    // The expiry is expected in local time with the zone abbreviation, in this format.
    const QString local = PublishedRecord().expires.toLocalTime().toString("yyyy-MM-dd HH:mm:ss t");
    EXPECT_TRUE(made.output.contains("expires: " + local)) << made.output.toStdString();

    // Every published file now seems written five years from now.
    const QDateTime fiveYearsOn = QDateTime::currentDateTime().addYears(5);
    for (const QString& name : QDir(work_ + "out").entryList(QDir::Files)) {
        WrittenAt(work_ + "out/" + name, fiveYearsOn);
    }
    const QByteArray record = ReadBytes(work_ + "out/Verzio.txt.sig");
    const qint64 release = PublishedRecord().release;
    // Resign refuses, names a file in the release folder and leaves the record as it was.
    const ToolRun resign = Kmkiado(ResignArguments("30"));
    EXPECT_EQ(resign.exitCode, 1);
    EXPECT_TRUE(resign.output.contains("later than this machine's clock"))
        << resign.output.toStdString();
    EXPECT_TRUE(resign.output.contains(work_ + "out/")) << resign.output.toStdString();
    EXPECT_EQ(ReadBytes(work_ + "out/Verzio.txt.sig"), record);

    // A future-dated input stops a release just as a future-dated folder stops a resign.
    WrittenAt(work_ + "agent", fiveYearsOn);
    const ToolRun release2 = Kmkiado(ReleaseArguments() << "--expires-days"
                                                        << "30");
    EXPECT_EQ(release2.exitCode, 1);
    EXPECT_TRUE(release2.output.contains("later than this machine's clock"))
        << release2.output.toStdString();
    EXPECT_EQ(ReadBytes(work_ + "out/Verzio.txt.sig"), record);

    // The clock is right: stating its time renews the folder from the future.
    const QString now = SuggestedNow(resign.output);
    ASSERT_FALSE(now.isEmpty()) << resign.output.toStdString();
    // With the time stated, resign succeeds: the number grows by one and the expiry is that time
    // plus thirty days, in UTC.
    const ToolRun stated = Kmkiado(ResignArguments("30") << "--now" << now);
    ASSERT_EQ(stated.exitCode, 0) << stated.output.toStdString();
    EXPECT_EQ(PublishedRecord().release, release + 1);
    EXPECT_EQ(PublishedRecord().expires,
              QDateTime::fromString(now, Qt::ISODate).addDays(30).toUTC());
    // Without an expiry there is nothing the time decides.
    EXPECT_EQ(Kmkiado(ReleaseArguments()).exitCode, 0);
}

// A clock five years ahead of the inputs, on an empty folder: the expiry would lie five years
// past what the files show, and clients would accept the release that long. Refused, nothing
// written; stating the right time makes the release, its expiry and first number from it.
TEST_F(KmkiadoTest, ClockAheadOfTheInputsOnAnEmptyFolderIsRefusedUntilTheTimeIsStated) {
    // The inputs seem written five years ago, so this machine's clock looks five years ahead of
    // them.
    const QDateTime right = QDateTime::currentDateTime().addYears(-5);
    for (const QString& path : {builds_.product, builds_.agent, builds_.watcher}) {
        WrittenAt(path, right);
    }
    const ToolRun ahead = Kmkiado(ReleaseArguments() << "--expires-days"
                                                     << "30");
    // Refused with "looks ahead", naming the product, suggesting a --now value and writing no
    // record.
    EXPECT_EQ(ahead.exitCode, 1);
    EXPECT_TRUE(ahead.output.contains("looks ahead")) << ahead.output.toStdString();
    EXPECT_TRUE(ahead.output.contains(builds_.product)) << ahead.output.toStdString();
    EXPECT_FALSE(SuggestedNow(ahead.output).isEmpty()) << ahead.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(work_ + "out/Verzio.txt.sig"));

    // ISO text carrying the time's own offset. It keeps whole seconds only, so statedTime below is
    // parsed back from this text rather than taken from right.
    const QString stated = right.toOffsetFromUtc(right.offsetFromUtc()).toString(Qt::ISODate);
    const ToolRun made = Kmkiado(ReleaseArguments() << "--expires-days"
                                                    << "30"
                                                    << "--now" << stated);
    ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    const QDateTime statedTime = QDateTime::fromString(stated, Qt::ISODate);
    // On an empty folder, the stated time gives both the expiry, thirty days on, and the first
    // release number, its seconds since the epoch.
    EXPECT_EQ(PublishedRecord().expires, statedTime.addDays(30).toUTC());
    EXPECT_EQ(PublishedRecord().release, statedTime.toSecsSinceEpoch());
    // A --now that is not an ISO time is refused.
    EXPECT_NE(Kmkiado(ReleaseArguments() << "--now"
                                         << "yesterday")
                  .exitCode,
              0);
}

TEST_F(KmkiadoTest, ResignRenewsTheExpiryOfTheSameFilesUnderAHigherNumber) {
    // --keys ships the maker's public key in the record, so the test can check that the renewal
    // keeps it.
    ASSERT_EQ(Kmkiado(ReleaseArguments() << "--expires-days"
                                         << "2"
                                         << "--keys" << work_ + "keys/KMkiado.pub")
                  .exitCode,
              0);
    const DescriptorRecord first = PublishedRecord();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The expiry lies two days from now, give or take two minutes for the run.
    EXPECT_LE(qAbs(first.expires.secsTo(now.addDays(2))), 120);
    const QByteArray descriptor = ReadBytes(work_ + "out/Verzio.txt");

    // Resign leaves the descriptor and the files alone. The number grows and the expiry moves to
    // thirty days, while the hash, the maker keys and the three files stay.
    const ToolRun resign = Kmkiado(ResignArguments("30"));
    ASSERT_EQ(resign.exitCode, 0) << resign.output.toStdString();
    const DescriptorRecord renewed = PublishedRecord();
    EXPECT_GT(renewed.release, first.release);
    EXPECT_LE(qAbs(renewed.expires.secsTo(now.addDays(30))), 120);
    EXPECT_EQ(renewed.sha256Hex, first.sha256Hex);
    EXPECT_EQ(renewed.makerKeys, first.makerKeys);
    EXPECT_EQ(renewed.files.size(), 3);
    EXPECT_EQ(ReadBytes(work_ + "out/Verzio.txt"), descriptor);

    // A folder whose files changed since is not blessed again.
    WriteBytes(work_ + "out/KMletolto", "another agent");
    const QByteArray record = ReadBytes(work_ + "out/Verzio.txt.sig");
    // Resign refuses and keeps the old record.
    const ToolRun changed = Kmkiado(ResignArguments("30"));
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_TRUE(changed.output.contains("changed since it was signed"))
        << changed.output.toStdString();
    EXPECT_EQ(ReadBytes(work_ + "out/Verzio.txt.sig"), record);
}

TEST_F(KmkiadoTest, ResignNeedsAReleaseAndADayCount) {
    // Before any release there is nothing to renew.
    EXPECT_TRUE(Kmkiado(ResignArguments("30")).output.contains("no signed release"));
    ASSERT_EQ(Kmkiado(ReleaseArguments()).exitCode, 0);
    // Zero days is refused, and so is a resign without the option.
    EXPECT_TRUE(Kmkiado(ResignArguments("0")).output.contains("--expires-days"));
    EXPECT_TRUE(Kmkiado({"resign", "--key", work_ + "keys/KMkiado.key", "--out", work_ + "out"})
                    .output.contains("missing --expires-days"));
}

TEST_F(KmkiadoTest, KeyFileWithSeveralKeysVerifiesWithAnyOfThem) {
    // A second key pair in next/; both.pub holds the two public keys with a newline between them.
    ASSERT_EQ(Kmkiado({"keygen", work_ + "next"}).exitCode, 0);
    WriteBytes(work_ + "both.pub", ReadBytes(work_ + "keys/KMkiado.pub") + "\n" +
                                       ReadBytes(work_ + "next/KMkiado.pub"));
    // Signed with the second key, the file verifies with the combined key file and fails with the
    // first key alone.
    ASSERT_EQ(Kmkiado({"sign", "--key", work_ + "next/KMkiado.key", "--role", "agent", "--version",
                       "1.0.1", builds_.agent})
                  .exitCode,
              0);
    const QStringList verify{"verify", "--role", "agent", "--version", "1.0.1", builds_.agent};
    EXPECT_EQ(Kmkiado(QStringList{verify} << "--pub" << work_ + "both.pub").exitCode, 0);
    EXPECT_EQ(Kmkiado(QStringList{verify} << "--pub" << work_ + "keys/KMkiado.pub").exitCode, 1);

    // Clients come to trust only the keys a release ships: it must ship its own.
    const ToolRun foreign = Kmkiado(ReleaseArguments() << "--keys" << work_ + "next/KMkiado.pub");
    EXPECT_EQ(foreign.exitCode, 1);
    EXPECT_TRUE(foreign.output.contains("--keys must hold")) << foreign.output.toStdString();
    // Shipping both keys is accepted, and the record then carries two maker keys.
    ASSERT_EQ(Kmkiado(ReleaseArguments() << "--keys" << work_ + "both.pub").exitCode, 0);
    EXPECT_EQ(PublishedRecord().makerKeys.size(), 2);
}

// Release arguments the tool refuses, each with a word of its message.
struct BadRelease {
    // Names the test case.
    const char* name;
    const char* option;
    // A value beginning with @ names a file under the work folder; the test creates it holding
    // "not a zip" and passes its full path.
    const char* value;
    // Must appear in the tool's output.
    const char* text;
};

class BadReleaseTest : public KmkiadoTest, public ::testing::WithParamInterface<BadRelease> {};

TEST_P(BadReleaseTest, IsRefusedWithAClearMessage) {
    // An option already in the release arguments gets its value replaced; any other option is
    // appended with its value.
    QStringList arguments = ReleaseArguments();
    const QString option = QString::fromLatin1(GetParam().option);
    QString value = QString::fromUtf8(GetParam().value);
    if (value.startsWith("@")) {
        WriteBytes(work_ + value.mid(1), "not a zip");
        value = work_ + value.mid(1);
    }
    // The value follows its option, hence the index plus one.
    const qsizetype at = arguments.indexOf(option);
    if (at >= 0) {
        arguments[at + 1] = value;
    } else {
        arguments << option << value;
    }
    const ToolRun run = Kmkiado(arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains(QString::fromUtf8(GetParam().text)))
        << run.output.toStdString();
    // No descriptor may be written when the arguments are refused.
    EXPECT_FALSE(QFileInfo::exists(work_ + "out/Verzio.txt"));
}

// Each case is named after its name field; MissingWatcher passes an empty path, which the tool
// must report as a missing --watcher.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadReleaseTest,
    ::testing::Values(BadRelease{"HttpsBase", "--base-url", "https://h/k/", "--base-url"},
                      BadRelease{"BaseWithoutSlash", "--base-url", "http://h/k", "--base-url"},
                      BadRelease{"VersionWithSlash", "--product-version", "1.0/../x", "version"},
                      BadRelease{"ProductNotZip", "--product", "@Kormalva.zip", "ZIP"},
                      BadRelease{"ProductNameWithBlank", "--product", "@Kormalva uj.zip", "name"},
                      BadRelease{"MessageOnTwoLines", "--message", "a\nb", "one line"},
                      BadRelease{"MessageOutsideCodePage", "--message", "日本", "Windows-1250"},
                      BadRelease{"MissingWatcher", "--watcher", "", "missing --watcher"},
                      BadRelease{"ExpiryNotANumber", "--expires-days", "soon", "--expires-days"},
                      BadRelease{"ExpiryTooFar", "--expires-days", "100000", "--expires-days"},
                      BadRelease{"KeysNotAKeyFile", "--keys", "@not-keys", "kulcs"}),
    [](const auto& info) { return std::string(info.param.name); });

// Releases with deltas from earlier versions, given as archives or installed folders.
class KmkiadoDeltaTest : public KmkiadoTest {
protected:
    // Three product archives: 1.0.0 with a program of 20000 'p' bytes and regi.txt, 1.5.0 with
    // 20000 'q' bytes, and 2.0.0 with the 'q' program plus one byte and a new uj/adat.txt. Each
    // archive carries its own Verzio.txt.
    KmkiadoDeltaTest() {
        MakeZip(work_ + "KorMalva100.zip", {{"Kormalva", QByteArray(20000, 'p')},
                                            {"Verzio.txt", "Kormalva Verzio=1.0.0\r\n"},
                                            {"regi.txt", "régi"}});
        MakeZip(work_ + "KorMalva150.zip", {{"Kormalva", QByteArray(20000, 'q')},
                                            {"Verzio.txt", "Kormalva Verzio=1.5.0\r\n"}});
        MakeZip(work_ + "KorMalva200.zip", {{"Kormalva", QByteArray(20000, 'q') + "2"},
                                            {"Verzio.txt", "Kormalva Verzio=2.0.0\r\n"},
                                            {"uj/adat.txt", "új"}});
        // 1.5.0 as a client holds it: unpacked, its descriptor marked by the watcher.
        QDir().mkpath(work_ + "installed");
        // Installed 1.5.0 has the same program bytes as its archive, but a leading underscore
        // before the version in its descriptor.
        WriteBytes(work_ + "installed/Kormalva", QByteArray(20000, 'q'));
        WriteBytes(work_ + "installed/Verzio.txt", "Kormalva Verzio=_1.5.0\r\n");
    }

    // Turns the release into product 2.0.0 from its archive, with one --previous per earlier
    // version, in the order given.
    QStringList DeltaReleaseArguments(const QStringList& previous) const {
        QStringList arguments = ReleaseArguments();
        arguments[arguments.indexOf("--product-version") + 1] = "2.0.0";
        arguments[arguments.indexOf("--product") + 1] = work_ + "KorMalva200.zip";
        for (const QString& earlier : previous) {
            arguments << "--previous" << earlier;
        }
        return arguments;
    }
};

TEST_F(KmkiadoDeltaTest, PreviousVersionsGetSignedDeltasBesideAnUnchangedDescriptorRecord) {
    // What an earlier release left in the form agents before the index read.
    QDir().mkpath(work_ + "out");
    // A former delta record in the folder, which the release must remove.
    WriteBytes(work_ + "out/" + kFormerDeltaRecordFileName, "role=deltas\n");
    // One archive and one installed folder serve as earlier versions.
    const ToolRun run =
        Kmkiado(DeltaReleaseArguments({work_ + "KorMalva100.zip", work_ + "installed"}));
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    const QList<QByteArray> keys = ParsePublicKeyList(ReadBytes(work_ + "keys/KMkiado.pub"));
    // The index is opened with the maker's keys; it must name version 2.0.0 and the same product
    // hash as the descriptor record.
    const DeltaIndex index = OpenDeltaIndex(ReadBytes(work_ + "out/" + kDeltaIndexFileName), keys);
    EXPECT_EQ(index.version, "2.0.0");
    EXPECT_EQ(index.product.fileName, "KorMalva200.zip");
    EXPECT_EQ(PublishedRecord().FileOfRole("product")->sha256Hex, index.product.sha256Hex);
    // One delta per --previous, in the order given.
    ASSERT_EQ(index.deltas.size(), 2);
    EXPECT_EQ(index.deltas[0].fromVersion, "1.0.0");
    EXPECT_EQ(index.deltas[1].fromVersion, "1.5.0");
    // Agents that know only the former record find none: they take the full archive.
    EXPECT_FALSE(QFileInfo::exists(work_ + "out/" + kFormerDeltaRecordFileName));

    // The program of 2.0.0 is 20000 'q' bytes plus "2", so 20001 bytes; "új" is 3 bytes in UTF-8.
    const TreeFile program2{"Kormalva", 20001, Sha256Hex(QByteArray(20000, 'q') + "2")};
    const TreeFile added{"uj/adat.txt", 3, Sha256Hex("új")};
    // What each delta starts from. The trees leave out Verzio.txt, and only 1.0.0 had regi.txt
    // ("régi" is 5 bytes in UTF-8), so only that delta removes it.
    const struct {
        QString from;
        QList<TreeFile> before;
        QStringList removed;
    } expected[] = {
        {"1.0.0",
         {{"Kormalva", 20000, Sha256Hex(QByteArray(20000, 'p'))},
          {"regi.txt", 5, Sha256Hex("régi")}},
         {"regi.txt"}},
        {"1.5.0", {{"Kormalva", 20000, Sha256Hex(QByteArray(20000, 'q'))}}, {}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.from.toStdString());
        // The index entry for the version names the delta's record; its size and SHA-256 must
        // match the bytes in the folder.
        const PublishedFile& named = index.DeltaFrom(e.from)->record;
        const QByteArray text = ReadBytes(work_ + "out/" + named.fileName);
        EXPECT_EQ(named.fileName, "KorMalva200-" + e.from + ".deltarecord.sig");
        EXPECT_EQ(text.size(), named.size);
        EXPECT_EQ(Sha256Hex(text), named.sha256Hex);
        const DeltaRecord record = OpenDeltaRecord(text, keys);
        EXPECT_EQ(record.version, "2.0.0");
        EXPECT_EQ(record.fromVersion, e.from);
        EXPECT_EQ(record.treeBefore, TreeDigest(e.before));
        // Both deltas lead to the same tree: the new program and the added file.
        EXPECT_EQ(record.treeAfter, TreeDigest({program2, added}));
        EXPECT_EQ(record.removed, e.removed);
        QStringList paths;
        for (const ManifestFile& file : record.files) {
            paths << file.path;
        }
        paths.sort();
        // Each delta writes all three files of 2.0.0, Verzio.txt included.
        EXPECT_EQ(paths, QStringList({"Kormalva", "Verzio.txt", "uj/adat.txt"}));
        // The installed descriptor is rewritten on clients: no delta relies on it.
        for (const ExpectedFile& read : record.reads) {
            EXPECT_EQ(read.path, "Kormalva");
        }
        EXPECT_EQ(record.delta.fileName, "KorMalva200-" + e.from + ".delta");
        // The delta file verifies under its own role and the release's version, and its digest
        // matches its record.
        const ToolRun verify =
            Kmkiado({"verify", "--pub", work_ + "keys/KMkiado.pub", "--role", "delta", "--version",
                     "2.0.0", work_ + "out/" + record.delta.fileName});
        EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
        EXPECT_EQ(DigestFile(work_ + "out/" + record.delta.fileName).sha256Hex,
                  record.delta.sha256Hex);
        // The maker sees what the delta weighs against the full archive.
        EXPECT_TRUE(run.output.contains(
            QString("delta from %1: %2 (%3 bytes) and its record %4 (%5 bytes): ")
                .arg(e.from, record.delta.fileName)
                .arg(record.delta.size)
                .arg(named.fileName)
                .arg(named.size)))
            << run.output.toStdString();
    }
    // 1.5.0 and 2.0.0 differ by one trailing byte of the program, so their delta stays under 1000
    // bytes against a 20001-byte program.
    EXPECT_LT(OpenDeltaRecord(ReadBytes(work_ + "out/" + index.deltas[1].record.fileName), keys)
                  .delta.size,
              1000);

    // Agents that know nothing of deltas read the descriptor's record as before.
    const QByteArray descriptorRecord = ReadBytes(work_ + "out/Verzio.txt.sig");
    // The descriptor record names no delta and still parses with the plain parser.
    EXPECT_FALSE(descriptorRecord.contains("delta"));
    EXPECT_NO_THROW(ParseDescriptorRecord(descriptorRecord));

    // A later release without deltas leaves no index naming another release's archive.
    ASSERT_EQ(Kmkiado(ReleaseArguments()).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(work_ + "out/" + kDeltaIndexFileName));
}

TEST_F(KmkiadoDeltaTest, PreviousVersionsThatCannotServeAreRefused) {
    // A folder with a program but no descriptor, and a file that is not an archive.
    WriteBytes(work_ + "noversion/Kormalva", "x");
    WriteBytes(work_ + "nem.zip", "nem archívum");
    const struct {
        const char* why;
        QString previous;
        const char* says;
    } cases[] = {
        {"no such path", work_ + "missing", "neither a folder nor an archive"},
        {"no installed descriptor", work_ + "noversion", "no Verzio.txt"},
        {"the release's own version", work_ + "KorMalva200.zip", "own version"},
        {"not an archive", work_ + "nem.zip", "not a sound ZIP archive"},
    };
    // Each case fails, says why, and writes no descriptor record.
    for (const auto& c : cases) {
        const ToolRun run = Kmkiado(DeltaReleaseArguments({c.previous}));
        EXPECT_NE(run.exitCode, 0) << c.why;
        EXPECT_TRUE(run.output.contains(c.says)) << c.why << ": " << run.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(work_ + "out/Verzio.txt.sig")) << c.why;
    }
}

// Everything a release folder holds, hidden names included, by name.
QMap<QString, QByteArray> FolderBytes(const QString& folder) {
    // Each entry is keyed by name, hidden ones included, and anything that is not a regular file
    // stands as "<other>". The folder must end in a separator, since names are appended to it
    // directly.
    QMap<QString, QByteArray> files;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot)) {
        files[name] = QFileInfo(folder + name).isFile() ? ReadBytes(folder + name) : "<other>";
    }
    return files;
}

// kmkiado run as the account, or killed at a step of its publication: how it ended.
struct Ending {
    bool killed;
    int exitCode;
    QString output;
};

// Merges both streams into output. KM_KMKIADO_KILL_AT is set only for a non-empty killAt, naming
// the step at which the tool is to be killed, and killed reports a crash exit. With an account,
// the tool runs through setpriv as that account; the wait is up to a minute.
Ending RunKmkiado(const QStringList& arguments, const QString& killAt = {},
                  const Account* account = nullptr) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!killAt.isEmpty()) {
        environment.insert("KM_KMKIADO_KILL_AT", killAt);
    }
    tool.setProcessEnvironment(environment);
    const QString program = QStringLiteral(KM_BIN_DIR "/kmkiado");
    if (account != nullptr) {
        tool.start("setpriv", SetprivArguments(*account) << program << arguments);
    } else {
        tool.start(program, arguments);
    }
    tool.waitForFinished(60000);
    return {tool.exitStatus() == QProcess::CrashExit, tool.exitCode(),
            QString::fromUtf8(tool.readAll())};
}

// Release 1.0.0 in the folder, then release 2.0.0 with deltas from 1.0.0 and 1.5.0 that
// replaces the agent and the watcher, failed or killed at each step: the folder holds release
// 1.0.0 byte for byte, or (once the next run has completed a killed one) exactly what an
// undisturbed run makes.
class KmkiadoPublicationTest : public KmkiadoDeltaTest {
protected:
    // Writes the new agent and watcher inputs, then release 1 of 1.0.0 into out; old_ keeps its
    // bytes as the state that every failure must leave.
    void SetUp() override {
        WriteBytes(work_ + "agent-2", "agent 2.0.0");
        WriteBytes(work_ + "watcher-2", "watcher 2.0.0");
        const ToolRun first = Kmkiado(FirstArguments(work_ + "out"));
        ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();
        old_ = FolderBytes(work_ + "out/");
    }

    // Release number 1 from KorMalva100.zip into the given folder.
    QStringList FirstArguments(const QString& out) const {
        QStringList arguments = ReleaseArguments() << "--release"
                                                   << "1";
        arguments[arguments.indexOf("--product") + 1] = work_ + "KorMalva100.zip";
        arguments[arguments.indexOf("--out") + 1] = out;
        return arguments;
    }

    // Release number 2 of 2.0.0, with deltas from the 1.0.0 archive and the installed 1.5.0, and
    // with the new agent and watcher.
    QStringList NextArguments(const QString& out) const {
        QStringList arguments =
            DeltaReleaseArguments({work_ + "KorMalva100.zip", work_ + "installed"}) << "--release"
                                                                                    << "2";
        arguments[arguments.indexOf("--agent") + 1] = work_ + "agent-2";
        arguments[arguments.indexOf("--watcher") + 1] = work_ + "watcher-2";
        arguments[arguments.indexOf("--out") + 1] = out;
        return arguments;
    }

    // What an undisturbed release 2.0.0 makes of the folder (signatures are deterministic).
    QMap<QString, QByteArray> Undisturbed() const {
        // Both releases go into a separate folder, so the result can be compared byte for byte
        // with the folder of a killed run.
        const QString copy = work_ + "undisturbed/";
        EXPECT_EQ(Kmkiado(FirstArguments(copy)).exitCode, 0);
        EXPECT_EQ(Kmkiado(NextArguments(copy)).exitCode, 0);
        return FolderBytes(copy);
    }

    // Every published file verifies under its role and version, and the record is release 2 and
    // matches each file it names. The delta index must name the same product as the record.
    void ExpectVerified(const QString& folder) const {
        const QString pub = work_ + "keys/KMkiado.pub";
        for (const auto& [role, version, name] :
             {std::tuple{"product", "2.0.0", "KorMalva200.zip"},
              std::tuple{"agent", "1.0.1", "KMletolto"},
              std::tuple{"watcher", "1.0.2", "KMfigyelo"},
              std::tuple{"delta", "2.0.0", "KorMalva200-1.0.0.delta"},
              std::tuple{"delta", "2.0.0", "KorMalva200-1.5.0.delta"}}) {
            const ToolRun verify = Kmkiado(
                {"verify", "--pub", pub, "--role", role, "--version", version, folder + name});
            EXPECT_EQ(verify.exitCode, 0) << name << ": " << verify.output.toStdString();
        }
        const QList<QByteArray> keys = ParsePublicKeyList(ReadBytes(pub));
        const DescriptorRecord record =
            OpenDescriptorRecord(ReadBytes(folder + "Verzio.txt.sig"), keys);
        EXPECT_EQ(record.release, 2);
        EXPECT_NO_THROW(CheckDescriptorBytes(record, ReadBytes(folder + "Verzio.txt")));
        for (const PublishedFile& file : record.files) {
            EXPECT_NO_THROW(
                CheckPublishedFile(record, file.role, file.fileName, folder + file.fileName));
        }
        EXPECT_EQ(
            OpenDeltaIndex(ReadBytes(folder + "Verzio.deltaindex.sig"), keys).product.sha256Hex,
            record.FileOfRole("product")->sha256Hex);
    }

    QMap<QString, QByteArray> old_;
};

// Kill points take the form step:count. After completion, staged points must come back to the old
// folder and naming points must go forward to the undisturbed new one, as completesToNew says.
TEST_F(KmkiadoPublicationTest, AKillAtAnyStepLeavesTheOldRecordAndTheNextRunCompletesIt) {
    const QMap<QString, QByteArray> next = Undisturbed();
    ExpectVerified(work_ + "undisturbed/");
    // The files, their records, the deltas' records and index, the descriptor and its record:
    // 15 names.
    const struct {
        const char* point;
        bool completesToNew;
    } cases[] = {{"staged:1", false}, {"staged:5", false}, {"staged:15", false}, {"naming:1", true},
                 {"naming:7", true},  {"naming:14", true}, {"naming:15", true}};
    const QString out = work_ + "out/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const Ending killed = RunKmkiado(NextArguments(out), c.point);
        ASSERT_TRUE(killed.killed) << killed.output.toStdString();
        // Right after any kill, the old descriptor record is still in place.
        EXPECT_EQ(ReadBytes(out + "Verzio.txt.sig"), old_["Verzio.txt.sig"]);

        // After FileSet::Complete, the folder must equal either the undisturbed new one or the old
        // one.
        FileSet::Complete(QFile::encodeName(out).toStdString());
        EXPECT_EQ(FolderBytes(out), c.completesToNew ? next : old_);
        // A folder completed to release 2 is rebuilt as release 1, so the next case starts from
        // old_.
        if (c.completesToNew) {
            QDir(out).removeRecursively();
            ASSERT_EQ(Kmkiado(FirstArguments(out)).exitCode, 0);
        }
    }
    // A resign killed before and after its record was flushed: the old record, or the new one
    // beside the same files.
    for (const char* point : {"staged:1", "naming:1"}) {
        SCOPED_TRACE(point);
        // A resign killed while staging keeps release 1, and one killed while naming completes to
        // release 2. Either way only the record may differ from old_, so it is put back before
        // comparing.
        ASSERT_TRUE(RunKmkiado(ResignArguments("5"), point).killed);
        EXPECT_EQ(ReadBytes(out + "Verzio.txt.sig"), old_["Verzio.txt.sig"]);
        FileSet::Complete(QFile::encodeName(out).toStdString());
        QMap<QString, QByteArray> now = FolderBytes(out);
        EXPECT_EQ(PublishedRecord().release, QString(point).startsWith("naming") ? 2 : 1);
        now["Verzio.txt.sig"] = old_["Verzio.txt.sig"];
        EXPECT_EQ(now, old_);
    }
    // The next kmkiado run completes a killed one before it reads the folder's release.
    QDir(out).removeRecursively();
    ASSERT_EQ(Kmkiado(FirstArguments(out)).exitCode, 0);
    // Killed while naming, then resigned without Complete: the tool completes first, so release 2
    // is in place with its new agent, and the resign makes release 3.
    ASSERT_TRUE(RunKmkiado(NextArguments(out), "naming:3").killed);
    const ToolRun resign = Kmkiado(ResignArguments("5"));
    ASSERT_EQ(resign.exitCode, 0) << resign.output.toStdString();
    EXPECT_EQ(PublishedRecord().release, 3);
    EXPECT_EQ(ReadBytes(out + "KMletolto"), "agent 2.0.0");
}

TEST_F(KmkiadoPublicationTest, AFailedReleaseOrResignLeavesTheFolderByteForByte) {
    const QString out = work_ + "out/";
    // A watcher that names no file, found before the deltas are made.
    QStringList noWatcher = NextArguments(out);
    // The watcher path names no file; the run fails before the deltas are made, and the folder
    // stays as release 1.
    noWatcher[noWatcher.indexOf("--watcher") + 1] = work_ + "no-such-watcher";
    const Ending missing = RunKmkiado(noWatcher);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.output.contains("no-such-watcher is not a file"))
        << missing.output.toStdString();
    EXPECT_EQ(FolderBytes(out), old_);

    // A key the maker's own account cannot read.
    if (const QString why = WhyAccountsCannotSwitch(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const Account maker = UnusedAccount(0);
    ASSERT_TRUE(GiveTo(work_, maker, 0755));
    ASSERT_TRUE(GiveTo(out, maker, 0755));
    // The key file is owned by the maker with mode 0, so the maker cannot read it.
    ASSERT_TRUE(GiveTo(work_ + "keys/KMkiado.key", maker, 0));
    // Both a release and a resign fail naming the key, and the folder keeps its bytes.
    for (const QStringList& arguments : {NextArguments(out), ResignArguments("5")}) {
        const Ending unreadable = RunKmkiado(arguments, {}, &maker);
        EXPECT_EQ(unreadable.exitCode, 1) << arguments.first().toStdString();
        EXPECT_TRUE(unreadable.output.contains("KMkiado.key")) << unreadable.output.toStdString();
    }
    EXPECT_EQ(FolderBytes(out), old_);
}

// The release folder on a small tmpfs: a disk that fills up while the release is written, or
// before a resign, leaves the folder as it was.
TEST_F(KmkiadoPublicationTest, AFullDiskLeavesTheFolderByteForByte) {
    const QString small = work_ + "small/";
    // Mounting a tmpfs needs root; without it the test is skipped.
    const SmallTmpfs tmpfs(small);
    if (!tmpfs.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    ASSERT_EQ(Kmkiado(FirstArguments(small)).exitCode, 0);
    const QMap<QString, QByteArray> before = FolderBytes(small);

    // A 64 KiB agent that no longer fits on the small tmpfs.
    WriteBytes(work_ + "agent-2", QByteArray(64 * 1024, 'a'));
    // The release fails with the system's no-space message and leaves the release 1 folder byte
    // for byte.
    const Ending full = RunKmkiado(NextArguments(small));
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_TRUE(full.output.contains("No space left on device")) << full.output.toStdString();
    EXPECT_EQ(FolderBytes(small), before);

    QFile fill(small + "filler");
    ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'f');
    // Writes 4096-byte blocks until a write or flush falls short, so the disk is full before the
    // resign.
    while (fill.write(block) == block.size() && fill.flush()) {
    }
    fill.close();
    // The expected state is the release folder plus the filler, with whatever bytes the filler
    // got.
    QMap<QString, QByteArray> filled = before;
    filled["filler"] = ReadBytes(small + "filler");
    QStringList resign = ResignArguments("5");
    resign[resign.indexOf("--out") + 1] = small;
    // The resign fails for lack of space and leaves everything, filler included, as it was.
    const Ending noRoom = RunKmkiado(resign);
    EXPECT_EQ(noRoom.exitCode, 1);
    EXPECT_TRUE(noRoom.output.contains("No space left on device")) << noRoom.output.toStdString();
    EXPECT_EQ(FolderBytes(small), filled);

    // With the filler gone, the same resign succeeds.
    ASSERT_TRUE(QFile::remove(small + "filler"));
    EXPECT_EQ(RunKmkiado(resign).exitCode, 0);
}

} // namespace
} // namespace km::test
