/*
 * Checks staged rollout end to end: how an office's place in a release comes from its identity and
 * the version and is set against a percentage, that a signed rollout record opens only unchanged
 * and under the maker's key, and how real agents of one group, served by nginx, hold back, take or
 * refuse a release as kmkiado raises, lowers or halts the percentage. The fleet fixture makes a
 * key pair, one build and a web folder per test. Each seat then gets its own exe folder whose
 * settings point at that nginx and whose public key is the generated one. Tests publish with
 * Release, move the percentage with Rollout, and read each agent's decision from the lines that
 * Check collects. The publish tests drive kmkiado alone in a temporary folder, with a fixed clock
 * and release number so that outputs compare byte for byte.
 */
#include "agent_program.h"
#include "agent_test_support.h"
#include "shared/protocol.h"
#include "shared/rollout_record.h"
#include "shared/signature_error.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"
#include "shared_seats.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>

namespace km::test {
namespace {

const QString kVersion = QStringLiteral("2.0.0");
const QString kCheckEnd = QStringLiteral("Verzió ellenörzés vége");
const QString kCheckFailed = QStringLiteral("Hiba a Verzio.txt letöltése közben: ");
// Part of the line an agent logs when it holds a release back; the test at the first fleet case
// also expects that line to name the percentage.
const QString kLater = QStringLiteral("később éri el ezt a KorMalva könyvtárat");
// A timed check passes only "Automata"; a check the user asked for adds "Kérésre", and the manual
// test shows the two are decided differently.
const QStringList kScheduled{QStringLiteral("Automata")};
const QStringList kUserAsked{QStringLiteral("Automata"), QStringLiteral("Kérésre")};
// The sample behind the share tests: ShareIn divides by it, so each office counts 0.025 percentage
// points.
constexpr int kOffices = 4000;

// Identities as the agent makes them: 32 hex digits, here fixed so that a share is the same
// on every run.
QByteArray OfficeIdentity(int n) {
    // SHA-256 of "office n", cut to the first 32 of its 64 hex digits, gives the same identity for
    // each n on every run, in the agent's form.
    return QCryptographicHash::hash("office " + QByteArray::number(n), QCryptographicHash::Sha256)
        .toHex()
        .left(32);
}

// Percentage of the kOffices identities that InRollout lets in at percent; for example 200 of 4000
// gives 5.0.
double ShareIn(const QString& version, int percent) {
    int in = 0;
    for (int n = 0; n < kOffices; ++n) {
        in += InRollout(RolloutPlace(OfficeIdentity(n), version), percent) ? 1 : 0;
    }
    return 100.0 * in / kOffices;
}

TEST(RolloutPlaceTest, SharesOfManyOfficesFollowThePercentage) {
    for (int percent : {0, 1, 5, 10, 50, 99, 100}) {
        SCOPED_TRACE(percent);
        // Each listed percentage, 0 and 100 included, must come within two points: at 10% that is
        // 320 to 480 of the 4000 offices.
        EXPECT_NEAR(ShareIn(kVersion, percent), percent, 2.0);
    }
}

TEST(RolloutPlaceTest, TheFirstOfficesDifferFromVersionToVersion) {
    int firstBoth = 0;
    int first = 0;
    for (int n = 0; n < kOffices; ++n) {
        const bool inNow = InRollout(RolloutPlace(OfficeIdentity(n), kVersion), 10);
        first += inNow ? 1 : 0;
        // firstBoth counts only among the offices first for 2.0.0, so firstBoth / first is the
        // share of them also first for 2.0.1; a place taken from the identity alone would make it
        // 100.
        firstBoth += inNow && InRollout(RolloutPlace(OfficeIdentity(n), "2.0.1"), 10) ? 1 : 0;
    }
    // Independent places: a tenth of the first tenth is first again, not all of it.
    EXPECT_NEAR(100.0 * firstBoth / first, 10.0, 4.0);
}

TEST(RolloutRecordTest, OnlyTheMakersUnchangedRecordOpens) {
    const MakerKeyPair maker = GenerateMakerKeys();
    const MakerKeyPair other = GenerateMakerKeys();
    // The fields are version, number, percent and expiry; an empty expiry opens as an invalid
    // QDateTime.
    const QByteArray text = SignRolloutRecord({kVersion, 3, 10, {}}, maker.secretKey);
    const RolloutRecord opened = OpenRolloutRecord(text, {maker.publicKey});
    EXPECT_EQ(opened.version, kVersion);
    EXPECT_EQ(opened.number, 3);
    EXPECT_EQ(opened.percent, 10);
    EXPECT_FALSE(opened.expires.isValid());
    // Each row changes one thing about the signed text, and every one must throw SignatureError;
    // "line added" relies on an empty expiry being written as "expires=" and a newline.
    const struct {
        const char* name;
        QByteArray text;
    } refused[] = {
        {"percent raised", QByteArray(text).replace("percent=10", "percent=90")},
        {"number raised", QByteArray(text).replace("number=3", "number=4")},
        {"other version", QByteArray(text).replace("version=2.0.0", "version=2.0.1")},
        {"signed by another key", SignRolloutRecord({kVersion, 3, 10, {}}, other.secretKey)},
        {"line added", QByteArray(text).replace("expires=\n", "expires=\npercent=100\n")},
        {"no signature", text.left(text.indexOf("signature="))},
        {"empty", QByteArray()},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(OpenRolloutRecord(row.text, {maker.publicKey}), SignatureError);
    }
    // Signing itself refuses a percentage above 100 and a number of 0, with Error rather than
    // SignatureError.
    EXPECT_THROW(SignRolloutRecord({kVersion, 3, 101, {}}, maker.secretKey), Error);
    EXPECT_THROW(SignRolloutRecord({kVersion, 0, 10, {}}, maker.secretKey), Error);
}

// Releases made by kmkiado and served by nginx to the real KMletolto of members of one group,
// each with an exe folder of its own, on one shared product folder (version 1.0.0).
class RolloutFleetTest : public SharedSeatsTest {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        // A skipped or failed base setup leaves nothing to build on, so no nginx or keys are made.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        www_ = base_ + "www/";
        QDir().mkpath(www_);
        QDir().mkpath(base_ + "nginx");
        nginx_ = std::make_unique<TestNginx>(www_, base_ + "nginx", TestNginx::Options{});
        ASSERT_EQ(Kmkiado({"keygen", base_ + "keys"}).exitCode, 0);
        QDir().mkpath(base_ + "builds");
        builds_ =
            WriteBuilds(base_ + "builds/", kVersion, {{"Kormalva", "#!/bin/sh\necho 2.0.0\n"}});
    }

    // The seat's agent asks nginx and trusts kmkiado's key.
    Seat& AddFleetSeat(const QString& name) {
        Seat& seat = AddSeat(name);
        // The settings point the agent at nginx and at the shared product drive, with no backup of
        // the previous version and no proxy.
        WriteTextLines(seat.exe + "KMfigyelo.ini",
                       {"[KMFIGYELO]", "FrissitoCim=" + nginx_->BaseUrl(),
                        "KormalvaKonyvtar=" + drive_, "KormalvaElozoVerzioMentese=nincs",
                        "Idozites=2", "[PROXY]", "ProxyKell=nincs"});
        // QFile::copy does not overwrite an existing file, so the seat's own key is removed first
        // to make the generated one take its place.
        QFile::remove(seat.exe + "KMkiado.pub");
        QFile::copy(base_ + "keys/KMkiado.pub", seat.exe + "KMkiado.pub");
        // The agent runs as the member, so the exe folder it writes its cache and log into must be
        // the member's.
        EXPECT_TRUE(RunTool(
            "chown", {"-R", QStringLiteral("%1:%2").arg(seat.member.uid).arg(seat.member.primary),
                      seat.exe}));
        return seat;
    }

    void Release(const QStringList& extra = {}) {
        const ToolRun run = Kmkiado(
            ReleaseArguments(base_ + "keys/KMkiado.key", www_, nginx_->BaseUrl(), builds_) + extra);
        // An ASSERT in a void helper ends only the helper; the calling test goes on.
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    }

    void Rollout(int percent) {
        const ToolRun run = Kmkiado({"rollout", "--key", base_ + "keys/KMkiado.key", "--out", www_,
                                     "--percent", QString::number(percent)});
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    }

    // One check of the seat's agent to its end; the lines it logged.
    QStringList Check(const Seat& seat, const QStringList& arguments) {
        // The check ends either with the end line or with a failure line; the lines are read
        // before CMD_CLOSE, so what closing logs is not returned.
        const auto agent = Start(seat, {}, arguments);
        const bool ended = PumpUntil([&] {
            const QStringList lines = Logged(*agent);
            return lines.contains(kCheckEnd) || !lines.filter(kCheckFailed).isEmpty();
        });
        const QStringList lines = Logged(*agent);
        EXPECT_TRUE(ended) << lines.join('\n').toStdString();
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
        return lines;
    }

    // The check took the release: the seat's cached descriptor offers it.
    bool Took(const Seat& seat) const {
        // A missing cached descriptor counts as not taken.
        return QFileInfo::exists(seat.exe + "Verzio.txt") &&
               ReadBytes(seat.exe + "Verzio.txt").contains("Kormalva Verzio=" + kVersion.toUtf8());
    }

    QString IdentityPath() const { return product_ + ".telepites/azonosito"; }

    QByteArray ProductIdentity() const {
        const QByteArray text = ReadBytes(IdentityPath());
        // mid(10) skips "Azonosito="; any other content gives an empty identity, which the size
        // check of the first fleet test catches.
        return text.startsWith("Azonosito=") ? text.mid(10).trimmed() : QByteArray();
    }

    // Gives the product folder an identity whose place in this release lies at or above
    // the lowest place: an office that comes late in the rollout.
    QByteArray PlantIdentity(int lowestPlace) {
        QByteArray identity;
        // The empty start forces one pass; the loop stops at the first n whose place is at or
        // above lowestPlace, so with 10 any office placed below 10 is skipped.
        for (int n = 0; identity.isEmpty() || RolloutPlace(identity, kVersion) < lowestPlace; ++n) {
            identity = OfficeIdentity(n);
        }
        WriteBytes(IdentityPath(), "Azonosito=" + identity + "\r\n", 0664);
        // The group and mode 02775 on the hidden folder let every member write it, and the setgid
        // bit gives files made there later the same group.
        EXPECT_TRUE(RunTool(
            "chgrp", {"-R", QString::number(UnusedMember(0).shared), product_ + ".telepites"}));
        ::chmod(QFile::encodeName(product_ + ".telepites").constData(), 02775);
        return identity;
    }

    QString www_;
    std::unique_ptr<TestNginx> nginx_;
    ReleaseBuilds builds_;
};

TEST_F(RolloutFleetTest, MembersOfOneProductFolderDecideAsOneAtEveryPercentage) {
    Seat& a = AddFleetSeat("a");
    Seat& b = AddFleetSeat("b");
    // The first check at 50% makes the product identity, whatever it decides for the seat.
    Release({"--percent", "50"});
    Check(a, kScheduled);
    // Back to the version before, whether the check took the release or not.
    for (const char* name : {"Verzio.txt", "Verzio.txt.sig", "Kiadasszam.txt"}) {
        QFile::remove(a.exe + name);
    }
    const QByteArray identity = ProductIdentity();
    ASSERT_EQ(identity.size(), 32) << ReadBytes(IdentityPath()).toStdString();
    // Made once, the group's, so that every member reads the same.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(IdentityPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_gid, a.member.shared);
    EXPECT_TRUE(info.st_mode & S_IRGRP);
    const int place = RolloutPlace(identity, kVersion);
    // Both sides of the place, with the ends; for place 37 the list is 0, 37, 38, 100. removeIf
    // drops place + 1 when it passes 100.
    QList<int> percents{0, place, place + 1, 100};
    percents.removeIf([](int p) { return p > 100; });
    for (int percent : percents) {
        Rollout(percent);
        for (Seat* seat : {&a, &b}) {
            SCOPED_TRACE(QStringLiteral("%1 %, place %2, seat %3")
                             .arg(percent)
                             .arg(place)
                             .arg(seat->exe)
                             .toStdString());
            const QStringList lines = Check(*seat, kScheduled);
            const bool held = !lines.filter(kLater).isEmpty();
            // Both seats share the product folder's identity, so at each percentage both must
            // agree with InRollout for its place.
            EXPECT_EQ(held, !InRollout(place, percent)) << lines.join('\n').toStdString();
            if (held) {
                EXPECT_TRUE(
                    lines.filter(kLater).first().contains(QStringLiteral("%1%").arg(percent)));
            }
        }
    }
    EXPECT_EQ(ProductIdentity(), identity);
}

TEST_F(RolloutFleetTest, ManualCheckPassesTenPercentAndStopsAtZero) {
    // Planted before any seat checks, so the agents find an identity that lies outside the first
    // 10%.
    const QByteArray identity = PlantIdentity(10);
    Seat& a = AddFleetSeat("a");
    Seat& b = AddFleetSeat("b");
    Release({"--percent", "10"});

    const QStringList scheduled = Check(a, kScheduled);
    ASSERT_EQ(scheduled.filter(kLater).size(), 1) << scheduled.join('\n').toStdString();
    EXPECT_TRUE(scheduled.filter(kLater).first().contains("10%"));
    EXPECT_FALSE(QFileInfo::exists(a.exe + "Verzio.txt")) << "nothing offered";
    // Held back means no cached descriptor and nothing named KM downloaded into the archive.
    EXPECT_TRUE(FilesBelow(a.exe + "Archiv").filter("KM").isEmpty()) << "nothing downloaded";

    const QStringList asked = Check(a, kUserAsked);
    EXPECT_TRUE(asked.filter(kLater).isEmpty()) << asked.join('\n').toStdString();
    EXPECT_TRUE(Took(a));

    Rollout(0);
    // Seat b has no cache yet, so its held check shows that 0% stops even a check the user asked
    // for.
    const QStringList halted = Check(b, kUserAsked);
    EXPECT_EQ(halted.filter(kLater).size(), 1) << halted.join('\n').toStdString();
    EXPECT_FALSE(Took(b));
    EXPECT_EQ(ProductIdentity(), identity);
}

// What another member may have left at the identity's name, and where the identity then
// comes from.
TEST_F(RolloutFleetTest, IdentityNameHeldByAnythingElseOrAFolderClosedToTheMember) {
    const QString hidden = product_ + ".telepites/";
    const QString outside = base_ + "elsewhere";
    WriteBytes(outside, "Azonosito=0123456789abcdef0123456789abcdef\r\n");
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool inExeFolder;
        const char* logged;
    } cases[] = {
        {"FIFO",
         [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(IdentityPath()).constData(), 0664), 0); },
         false, "törölve"},
        {"folder", [&] { QDir().mkpath(IdentityPath() + "/benne"); }, false, "törölve"},
        {"link out of the folder", [&] { QFile::link(outside, IdentityPath()); }, false, "törölve"},
        {"damaged text", [&] { WriteBytes(IdentityPath(), "Azonosito=nem hex\r\n", 0664); }, false,
         "sérült"},
        {"hidden folder closed to the group",
         [&] { ::chmod(QFile::encodeName(hidden).constData(), 0755); }, true, nullptr},
    };
    Release({"--percent", "50"});
    int seat = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh hidden folder, group-owned with 02775, before arrange
        // spoils it.
        QDir(hidden).removeRecursively();
        QDir().mkpath(hidden);
        ASSERT_TRUE(RunTool("chgrp", {QString::number(UnusedMember(0).shared), hidden}));
        ::chmod(QFile::encodeName(hidden).constData(), 02775);
        row.arrange();
        // A new seat per row, so no cache or exe-folder identity carries over from an earlier row.
        Seat& member = AddFleetSeat(QStringLiteral("s%1").arg(seat++));
        const QStringList lines = Check(member, kScheduled);
        EXPECT_TRUE(lines.contains(kCheckEnd)) << lines.join('\n').toStdString();
        // Only when the group cannot write the hidden folder does the identity belong in the
        // member's exe folder as Azonosito.txt.
        const QString kept = row.inExeFolder ? member.exe + "Azonosito.txt" : IdentityPath();
        EXPECT_TRUE(QFileInfo(kept).isFile() && !QFileInfo(kept).isSymLink()) << kept.toStdString();
        EXPECT_TRUE(ReadBytes(kept).startsWith("Azonosito=")) << ReadBytes(kept).toStdString();
        // The identity kept must not be the one the link pointed at.
        EXPECT_NE(ReadBytes(kept), ReadBytes(outside));
        if (row.logged != nullptr) {
            EXPECT_EQ(lines.filter(QString::fromUtf8(row.logged)).size(), 1)
                << lines.join('\n').toStdString();
        }
    }
    // The file outside the folder is unchanged, so nothing was written through the link.
    EXPECT_EQ(ReadBytes(outside), "Azonosito=0123456789abcdef0123456789abcdef\r\n");
}

TEST_F(RolloutFleetTest, ReplayedTamperedOrRemovedRecordIsRefused) {
    PlantIdentity(60);
    Seat& a = AddFleetSeat("a");
    Release({"--percent", "50"});
    // The 50% release made record number 1; the rollout to 60 then makes number 2.
    const QByteArray older = ReadBytes(www_ + kRolloutFileName);
    Rollout(60);
    // The planted place is at or above 60, so the seat is held at 60 and accepts record number 2.
    ASSERT_EQ(Check(a, kScheduled).filter(kLater).size(), 1);
    const QByteArray current = ReadBytes(www_ + kRolloutFileName);
    const struct {
        const char* name;
        std::function<void()> serve;
        const char* refusal;
    } cases[] = {
        {"replayed older record", [&] { WriteBytes(www_ + kRolloutFileName, older); },
         "régebbi (1. bevezetés), mint az itt már elfogadott (2.)"},
        {"tampered percentage",
         [&] {
             WriteBytes(www_ + kRolloutFileName,
                        QByteArray(current).replace("percent=60", "percent=100"));
         },
         "Az aláírás érvénytelen"},
        {"record taken away", [&] { QFile::remove(www_ + kRolloutFileName); },
         "tartozó Verzio.bevezetes.sig, pedig már volt"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        row.serve();
        const QStringList lines = Check(a, kScheduled);
        const QStringList failed = lines.filter(kCheckFailed);
        ASSERT_EQ(failed.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(failed.first().contains(QString::fromUtf8(row.refusal)))
            << failed.first().toStdString();
        // A refused record leaves no descriptor or signature in the seat's cache.
        EXPECT_FALSE(QFileInfo::exists(a.exe + "Verzio.txt")) << "nothing kept";
        EXPECT_FALSE(QFileInfo::exists(a.exe + "Verzio.txt.sig"));
        // Serving the current record again gives each case the same starting point.
        WriteBytes(www_ + kRolloutFileName, current);
    }
}

TEST_F(RolloutFleetTest, HaltStopsAReleaseDownloadedButNotInstalled) {
    Seat& a = AddFleetSeat("a");
    // Without --percent the release reaches everyone, so the first check takes it.
    Release();
    Check(a, kScheduled);
    ASSERT_TRUE(Took(a));
    {
        const auto agent = Start(a);
        // Only the download is asked for here; the install comes after the halt.
        agent->Send(CMD_DOWNLOAD_PRODUCT);
        ASSERT_TRUE(WaitForLine(*agent, "Letöltés sikeresen befejeződött"));
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
    }
    Rollout(0);
    const QMap<QString, QString> before = TreeOf(product_);
    const auto agent = Start(a);
    agent->Send(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(Press(a, *agent)) << Logged(*agent).join('\n').toStdString();
    ASSERT_TRUE(WaitForLine(
        *agent, "A kiadó leállította az új verzió (2.0.0) terjesztését: a telepítés nem indul"));
    agent->Send(CMD_CLOSE);
    EXPECT_TRUE(agent->EndedCleanly());
    // The halt is checked when the install is asked for: the product folder and its Verzio.txt
    // stay at 1.0.0.
    EXPECT_EQ(TreeOf(product_), before);
    EXPECT_EQ(ReadBytes(product_ + "Verzio.txt"), "Kormalva Verzio=_1.0.0\r\n");
}

// What older agents read stays byte for byte what they read before; kmkiado keeps the record
// all or nothing and verify checks it.
class RolloutPublishTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, with keys and one build made there.
    RolloutPublishTest() : work_(Folder(workDir_)) {
        EXPECT_EQ(Kmkiado({"keygen", work_ + "keys"}).exitCode, 0);
        QDir().mkpath(work_ + "builds");
        builds_ = WriteBuilds(work_ + "builds/", kVersion, {{"Kormalva", "program"}});
    }

    // The fixed release number, --now and expiry let two runs with the same arguments write the
    // same descriptor bytes.
    ToolRun Release(const QString& out, const QStringList& extra, const QString& release = "7") {
        return Kmkiado(
            ReleaseArguments(work_ + "keys/KMkiado.key", out, "http://127.0.0.1:1/", builds_)
            << "--release" << release << "--now"
            << "2026-12-17T08:00:00+01:00"
            << "--expires-days"
            << "14" << extra);
    }

    ToolRun Verify(const QString& out) {
        return Kmkiado({"verify", "--pub", work_ + "keys/KMkiado.pub", "--role", "rollout",
                        out + kRolloutFileName});
    }

    TempDir workDir_;
    QString work_;
    ReleaseBuilds builds_;
};

TEST_F(RolloutPublishTest, DescriptorAndItsRecordKeepTheFormOlderAgentsRead) {
    ASSERT_EQ(Release(work_ + "plain/", {}).exitCode, 0);
    ASSERT_EQ(Release(work_ + "staged/", {"--percent", "5"}).exitCode, 0);
    for (const QString& name : {QStringLiteral("Verzio.txt"), QStringLiteral("Verzio.txt.sig")}) {
        // A staged release writes its descriptor and signature exactly as a plain one does; only
        // the rollout record is added.
        EXPECT_EQ(ReadBytes(work_ + "staged/" + name), ReadBytes(work_ + "plain/" + name));
    }
    EXPECT_FALSE(QFileInfo::exists(work_ + "plain/" + kRolloutFileName));
    const ToolRun verified = Verify(work_ + "staged/");
    EXPECT_EQ(verified.exitCode, 0) << verified.output.toStdString();
    EXPECT_TRUE(verified.output.contains("rollout 2.0.0 5 % number 1"))
        << verified.output.toStdString();
    // A release without --percent takes an earlier record away: it reaches everyone.
    ASSERT_EQ(Release(work_ + "staged/", {}, "8").exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(work_ + "staged/" + kRolloutFileName));
}

TEST_F(RolloutPublishTest, RolloutChangesOnlyItsRecordAndRefusesBadInputWhole) {
    const QString out = work_ + "rel/";
    ASSERT_EQ(Release(out, {"--percent", "5"}).exitCode, 0);
    const QMap<QString, QString> released = TreeOf(out);
    const struct {
        const char* name;
        QStringList arguments;
    } refused[] = {
        {"above 100", {"--percent", "101"}},
        {"below 0", {"--percent", "-1"}},
        {"no number", {"--percent", "fele"}},
        {"no percent", {}},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        // Each refused row gets a fresh argument list; "no percent" leaves --percent out entirely.
        QStringList arguments{"rollout", "--key", work_ + "keys/KMkiado.key", "--out",
                              out,       "--now", "2026-12-17T09:00:00+01:00"};
        EXPECT_NE(Kmkiado(arguments + row.arguments).exitCode, 0);
        // After every refusal the whole release folder is as it was, record included.
        EXPECT_EQ(TreeOf(out), released);
    }
    const ToolRun raised = Kmkiado({"rollout", "--key", work_ + "keys/KMkiado.key", "--out", out,
                                    "--percent", "50", "--now", "2026-12-17T09:00:00+01:00"});
    ASSERT_EQ(raised.exitCode, 0) << raised.output.toStdString();
    QMap<QString, QString> changed = TreeOf(out);
    // take() removes the record from changed, so the rest of the tree is compared without it.
    EXPECT_NE(changed.take(kRolloutFileName), released.value(kRolloutFileName));
    QMap<QString, QString> rest = released;
    rest.remove(kRolloutFileName);
    EXPECT_EQ(changed, rest) << "only the rollout record changes";
    const ToolRun verified = Verify(out);
    EXPECT_TRUE(verified.output.contains("rollout 2.0.0 50 % number 2"))
        << verified.output.toStdString();
    // Resigning renews the record too, under a higher number, at the same percentage.
    ASSERT_EQ(Kmkiado({"resign", "--key", work_ + "keys/KMkiado.key", "--out", out,
                       "--expires-days", "14", "--now", "2026-12-18T09:00:00+01:00"})
                  .exitCode,
              0);
    // Resigning raises the number to 3 and keeps the 50% percentage.
    EXPECT_TRUE(Verify(out).output.contains("rollout 2.0.0 50 % number 3"));
    QByteArray tampered = ReadBytes(out + kRolloutFileName);
    WriteBytes(out + kRolloutFileName, tampered.replace("percent=50", "percent=90"));
    // A percentage edited after signing makes verify exit non-zero.
    EXPECT_NE(Verify(out).exitCode, 0);
}

} // namespace
} // namespace km::test
