// The agent's statuses: comparing a fresh descriptor, marking an install, putting a new agent
// in place, handing over to a new watcher, and the plain reports.
#include "watcher_fixture.h"

#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/start_arguments.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>

#include <cstdlib>
#include <string>

namespace km::test {
namespace {

using Kind = ScriptedDialogs::Kind;

// FlagsSet reports set flags in this order, so the expected flag lists in the cases must follow
// it.
const QStringList kFlags{kKeyUjFigyelo, kKeyUjLetolto, kKeyUjUzenet, kKeyUjVerzio};

class StatusTest : public WatcherTest {
protected:
    // A watcher after an ordinary start, a hidden agent running.
    TForm1& StartEstablished(const QString& mode = QStringLiteral("1")) {
        WriteEstablishedSettings();
        WriteSetting(kKeyUzemMod, mode);
        // The hidden start launches the agent. Only afterwards is the fake channel told that the
        // agent window exists, and the records are cleared so that each test sees only what its
        // own status causes.
        TForm1& window = Start(kArgHidden);
        channel.existing.insert(kAgentCaption);
        channel.commands.clear();
        launcher.starts.clear();
        return window;
    }

    // Collects the flags stored as kYes, in kFlags order.
    QStringList FlagsSet() {
        QStringList set;
        for (const QString& flag : kFlags) {
            if (Setting(flag) == kYes) {
                set.append(flag);
            }
        }
        return set;
    }
};

struct NewsCase {
    const char* name;
    QStringList fresh;
    QStringList flags;
    QList<int> commands;
    QString balloonTitle; // empty: no balloon
    QString balloonText;
};

class DescriptorNewsTest : public StatusTest, public ::testing::WithParamInterface<NewsCase> {};

// Each case writes one fresh descriptor and expects the flags it raises and the commands sent:
// close-if-hidden first, then at most one fetch or the no-update command. A warning balloon
// appears only for message or product news.
TEST_P(DescriptorNewsTest, SetsTheFlagsAndTakesUpOnlyTheFirst) {
    const NewsCase& c = GetParam();
    StartEstablished();
    WriteCachedDescriptor(c.fresh);

    Core().HandleStatus(ST_DESCRIPTOR_OK);

    EXPECT_EQ(FlagsSet(), c.flags);
    EXPECT_EQ(channel.commands, c.commands);
    if (c.balloonTitle.isEmpty()) {
        EXPECT_TRUE(tray.balloons.isEmpty());
    } else {
        ASSERT_EQ(tray.balloons.size(), 1);
        EXPECT_EQ(tray.balloons[0].title, c.balloonTitle);
        EXPECT_EQ(tray.balloons[0].text, c.balloonText);
        EXPECT_EQ(tray.balloons[0].icon, BalloonIcon::Warning);
        EXPECT_EQ(tray.balloons[0].timeoutMs, 20000);
    }
    // The tray icon index is 1 while any flag is set and 0 otherwise.
    EXPECT_EQ(tray.iconIndex, c.flags.isEmpty() ? 0 : 1);
    // The fresh descriptor is the next baseline.
    const QString freshVersion = Core().Baseline()->Value(kKeyKormalvaVerzio);
    EXPECT_EQ(Control<QLabel>("ElerhetoVerzioLB")->text(), freshVersion);
    // After the status, the cached file on disk and the baseline hold the same lines.
    EXPECT_EQ(ReadLines(exeFolder() + kDescriptorFileName), Core().Baseline()->Lines());
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

// In "Everything" all four flags are set, yet only the agent fetch is commanded, so the agent is
// taken up before the watcher. For "ProductGreaterInMinorOnly", 2.5.0 against 3.1.0 counts because
// 5 > 1, although 2 < 3.
INSTANTIATE_TEST_SUITE_P(
    Fields, DescriptorNewsTest,
    ::testing::Values(
        NewsCase{"Watcher",
                 {QStringLiteral("Figyelo Verzio=1.0.4")},
                 {kKeyUjFigyelo},
                 {CMD_CLOSE_IF_HIDDEN, CMD_FETCH_WATCHER},
                 {},
                 {}},
        NewsCase{"Agent",
                 {QStringLiteral("Letolto Verzio=v1.1.0")},
                 {kKeyUjLetolto},
                 {CMD_CLOSE_IF_HIDDEN, CMD_FETCH_AGENT},
                 {},
                 {}},
        NewsCase{"Message",
                 {QStringLiteral("Szöveges Üzenet=jó napot!")},
                 {kKeyUjUzenet},
                 {CMD_CLOSE_IF_HIDDEN},
                 QStringLiteral("KorMalva információ"),
                 QStringLiteral("jó napot!")},
        NewsCase{"Product",
                 {QStringLiteral("Kormalva Verzio=3.2.0")},
                 {kKeyUjVerzio},
                 {CMD_CLOSE_IF_HIDDEN},
                 QStringLiteral("KorMalva verzió frissítés 3.2.0"),
                 QStringLiteral("Új KorMalva verzió érkezett nézze meg a http://www.example.hu "
                                "honlapon!")},
        // Any place with a greater number counts, whatever the places before it say.
        NewsCase{"ProductGreaterInMinorOnly",
                 {QStringLiteral("Kormalva Verzio=2.5.0")},
                 {kKeyUjVerzio},
                 {CMD_CLOSE_IF_HIDDEN},
                 QStringLiteral("KorMalva verzió frissítés 2.5.0"),
                 QStringLiteral("Új KorMalva verzió érkezett nézze meg a http://www.example.hu "
                                "honlapon!")},
        NewsCase{"Everything",
                 {QStringLiteral("Figyelo Verzio=1.0.4"), QStringLiteral("Letolto Verzio=1.1.0"),
                  QStringLiteral("Szöveges Üzenet=Más"), QStringLiteral("Kormalva Verzio=3.2.0")},
                 kFlags,
                 {CMD_CLOSE_IF_HIDDEN, CMD_FETCH_AGENT},
                 {},
                 {}},
        NewsCase{"Nothing", {}, {}, {CMD_CLOSE_IF_HIDDEN, CMD_NO_UPDATE}, {}, {}},
        NewsCase{"OlderEverywhere",
                 {QStringLiteral("Kormalva Verzio=3.0.0"), QStringLiteral("Letolto Verzio=0.0.0")},
                 {},
                 {CMD_CLOSE_IF_HIDDEN, CMD_NO_UPDATE},
                 {},
                 {}}),
    [](const auto& info) { return info.param.name; });

// The manual check adds the user-asked argument to the agent's start. The first descriptor without
// news answers with one information balloon and clears ManualCheck, so the second one shows
// nothing.
TEST_F(StatusTest, ManualCheckWithoutNewsSaysSoOnce) {
    TForm1& window = StartEstablished();
    window.Button2Click();
    EXPECT_EQ(launcher.starts,
              (QList<QStringList>{{exeFolder() + kAgentExe, kArgAutomatic, kArgUserAsked}}));
    EXPECT_TRUE(Core().ManualCheck());

    Core().HandleStatus(ST_DESCRIPTOR_OK);
    Core().HandleStatus(ST_DESCRIPTOR_OK);

    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].title, QStringLiteral("KorMalva verzió keresés"));
    EXPECT_EQ(tray.balloons[0].text, QStringLiteral("Nincs új KorMalva verzió"));
    EXPECT_EQ(tray.balloons[0].icon, BalloonIcon::Information);
    EXPECT_FALSE(Core().ManualCheck());
}

// The watcher version 1.0.4 raises its flag before the unreadable agent version stops handling
// with one error. The baseline keeps 1.0.3, and no fetch follows the close-if-hidden command.
TEST_F(StatusTest, FreshDescriptorWithAnUnreadableVersionStopsAfterTheFlagsWritten) {
    StartEstablished();
    WriteCachedDescriptor(
        {QStringLiteral("Figyelo Verzio=1.0.4"), QStringLiteral("Letolto Verzio=1.1.x")});

    Core().HandleStatus(ST_DESCRIPTOR_OK);

    ASSERT_EQ(dialogs.texts(Kind::Error).size(), 1);
    EXPECT_EQ(FlagsSet(), QStringList{kKeyUjFigyelo});
    EXPECT_EQ(Core().Baseline()->Value(kKeyFigyeloVerzio), QStringLiteral("1.0.3"));
    EXPECT_EQ(channel.commands, QList<int>{CMD_CLOSE_IF_HIDDEN});
}

// With the cached file removed, the status gives one error, sets no flag and leaves the baseline
// at 3.1.0.
TEST_F(StatusTest, MissingFreshDescriptorIsAnErrorThatChangesNothing) {
    StartEstablished();
    QFile::remove(exeFolder() + kDescriptorFileName);

    Core().HandleStatus(ST_DESCRIPTOR_OK);

    ASSERT_EQ(dialogs.texts(Kind::Error).size(), 1);
    EXPECT_TRUE(FlagsSet().isEmpty());
    EXPECT_EQ(Core().Baseline()->Value(kKeyKormalvaVerzio), QStringLiteral("3.1.0"));
}

struct InstallCase {
    const char* name;
    QStringList installed; // empty: no installed descriptor
    QStringList expected;
    QString label;
};

class InstalledTest : public StatusTest, public ::testing::WithParamInterface<InstallCase> {};

// The installed version line gets the '_' mark, other lines are kept in order and lines end in
// CRLF. The new-version flag is cleared while the message flag stays, the agent gets
// close-if-hidden then close with one 2000 ms sleep, and the balloon names the baseline version
// 3.1.0.
TEST_P(InstalledTest, MarksTheInstalledDescriptorKeepingItsOtherLines) {
    const InstallCase& c = GetParam();
    const QString root = AddProductDrive(c.installed);
    WriteEstablishedSettings();
    WriteSetting(kKeyKormalvaKonyvtar, root);
    WriteSetting(kKeyUjVerzio, kYes);
    WriteSetting(kKeyUjUzenet, kYes);
    Start(kArgAuto);
    channel.existing.insert(kAgentCaption);
    channel.commands.clear();
    tray.balloons.clear();
    clock.sleeps.clear();

    Core().HandleStatus(ST_INSTALLED);

    const QString path = root + kProductFolderName + u'/' + kDescriptorFileName;
    EXPECT_EQ(ReadLines(path), c.expected);
    EXPECT_TRUE(ReadBytes(path).endsWith("\r\n"));
    EXPECT_EQ(Control<QLabel>("korMalvaVerzioLb")->text(), c.label);
    EXPECT_EQ(Setting(kKeyUjVerzio), kNo);
    EXPECT_EQ(Setting(kKeyUjUzenet), kYes);
    EXPECT_EQ(channel.commands, (QList<int>{CMD_CLOSE_IF_HIDDEN, CMD_CLOSE}));
    EXPECT_EQ(clock.sleeps, QList<int>{2000});
    EXPECT_EQ(tray.iconIndex, 0);
    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].title, QStringLiteral("KorMalva verzió frissítés 3.1.0"));
    EXPECT_EQ(tray.balloons[0].text, QStringLiteral("A Telepítés sikeresen befejeződött"));
    EXPECT_EQ(tray.balloons[0].icon, BalloonIcon::Information);
}

// "KeyMissing" appends a marked line with an empty version after the existing lines. "Unreadable"
// starts with no file, and a file holding the baseline version 3.1.0, marked, is written.
INSTANTIATE_TEST_SUITE_P(Cases, InstalledTest,
                         ::testing::Values(InstallCase{"KeepsLines",
                                                       {QStringLiteral("Kormalva Verzio=3.1.0"),
                                                        QStringLiteral("Telepitve=2024-05"),
                                                        QStringLiteral("Megjegyzés=ő")},
                                                       {QStringLiteral("Kormalva Verzio=_3.1.0"),
                                                        QStringLiteral("Telepitve=2024-05"),
                                                        QStringLiteral("Megjegyzés=ő")},
                                                       QStringLiteral("3.1.0 +")},
                                           InstallCase{"KeyMissing",
                                                       {QStringLiteral("Telepitve=2024-05")},
                                                       {QStringLiteral("Telepitve=2024-05"),
                                                        QStringLiteral("Kormalva Verzio=_")},
                                                       QStringLiteral(" +")},
                                           InstallCase{"Unreadable",
                                                       {},
                                                       {QStringLiteral("Kormalva Verzio=_3.1.0")},
                                                       QStringLiteral("3.1.0 +")}),
                         [](const auto& info) { return info.param.name; });

struct RestoredCase {
    const char* name;
    QStringList installed; // empty: no installed descriptor
    QString label;
    QString baseline;
    QString title;
};

class RestoredTest : public StatusTest, public ::testing::WithParamInterface<RestoredCase> {};

// An administrator put a backup back: the installed descriptor is the backup's and is left as
// it is, the label shows it, and the next check offers the newer version again.
TEST_P(RestoredTest, ShowsTheBackupsVersionAndOffersTheNewerOneAgain) {
    const RestoredCase& c = GetParam();
    const QString root = AddProductDrive(c.installed);
    StartEstablished();
    WriteSetting(kKeyKormalvaKonyvtar, root);
    WriteSetting(kKeyUjVerzio, kYes);
    const QString path = root + kProductFolderName + u'/' + kDescriptorFileName;
    // Keeps the installed descriptor's bytes, or none when the file is missing, so the check can
    // show that the restore status writes nothing there.
    const QByteArray installed = QFile::exists(path) ? ReadBytes(path) : QByteArray();

    Core().HandleStatus(ST_RESTORED);

    EXPECT_EQ(QFile::exists(path) ? ReadBytes(path) : QByteArray(), installed);
    EXPECT_EQ(Control<QLabel>("korMalvaVerzioLb")->text(), c.label);
    // The baseline becomes the backup's version, or kVersionZero without a descriptor, so the
    // version restored over can count as news again.
    EXPECT_EQ(Core().Baseline()->Value(kKeyKormalvaVerzio), c.baseline);
    EXPECT_EQ(Setting(kKeyUjVerzio), kNo);
    EXPECT_EQ(channel.commands, QList<int>{CMD_CLOSE_IF_HIDDEN});
    EXPECT_EQ(tray.iconIndex, 0);
    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].title, c.title);
    EXPECT_EQ(tray.balloons[0].text,
              QStringLiteral("A KorMalva előző verziója visszaállítva a mentésből"));
    EXPECT_TRUE(dialogs.texts(Kind::Error).isEmpty());

    // Reporting the default cached descriptor once more raises the new-version flag anew against
    // the lowered baseline.
    WriteCachedDescriptor();
    Core().HandleStatus(ST_DESCRIPTOR_OK);
    EXPECT_EQ(Setting(kKeyUjVerzio), kYes);
}

// The title carries the restored version when one is known. Without a descriptor it is the bare
// title.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoredTest,
    ::testing::Values(RestoredCase{"Marked",
                                   {QStringLiteral("Kormalva Verzio=_3.0.9")},
                                   QStringLiteral("3.0.9 +"),
                                   QStringLiteral("3.0.9"),
                                   QStringLiteral("KorMalva visszaállítás 3.0.9")},
                      RestoredCase{"Unmarked",
                                   {QStringLiteral("Kormalva Verzio=3.0.9"),
                                    QStringLiteral("Megjegyzés=kézi")},
                                   QStringLiteral("3.0.9"),
                                   QStringLiteral("3.0.9"),
                                   QStringLiteral("KorMalva visszaállítás 3.0.9")},
                      RestoredCase{"EarlyProduct",
                                   {},
                                   kEarlyProductText,
                                   kVersionZero,
                                   QStringLiteral("KorMalva visszaállítás")}),
    [](const auto& info) { return std::string(info.param.name); });

struct HandEditedCase {
    const char* name;
    bool trailingSlash;
    const char* descriptorName;
};

class HandEditedInstallTest : public StatusTest,
                              public ::testing::WithParamInterface<HandEditedCase> {};

// A drive edited by hand without its '/' and an installed descriptor spelt in other letters
// are found alike: the drive is the chosen one, the version is shown, and the descriptor that
// is there gets the mark.
TEST_P(HandEditedInstallTest, FindsTheDriveAndMarksTheDescriptorThatIsThere) {
    const HandEditedCase& c = GetParam();
    const QString root = AddProductDrive({QStringLiteral("Kormalva Verzio=3.0.0")});
    const QString folder = root + kProductFolderName + u'/';
    const QString name = QString::fromLatin1(c.descriptorName);
    // The descriptor is renamed only when the case spells it differently from the default name.
    if (name != kDescriptorFileName) {
        ASSERT_TRUE(QFile::rename(folder + kDescriptorFileName, folder + name));
    }
    WriteEstablishedSettings();
    // chopped(1) drops the root's trailing '/'.
    WriteSetting(kKeyKormalvaKonyvtar, c.trailingSlash ? root : root.chopped(1));
    WriteSetting(kKeyUjVerzio, kYes);
    Start(kArgAuto);
    // Index 0 is the mounted product drive, so the stored path without '/' still matches it.
    EXPECT_EQ(Control<QComboBox>("MeghajtokCB")->currentIndex(), 0);
    EXPECT_EQ(Control<QLabel>("korMalvaVerzioLb")->text(), QStringLiteral("3.0.0"));
    channel.existing.insert(kAgentCaption);

    Core().HandleStatus(ST_INSTALLED);

    EXPECT_TRUE(dialogs.texts(Kind::Error).isEmpty())
        << dialogs.texts(Kind::Error).value(0).toStdString();
    // Exactly one file remains, under the case's spelling, so the mark went into the existing file
    // and no file with the default name was added.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{name});
    EXPECT_EQ(ReadLines(folder + name), QStringList{QStringLiteral("Kormalva Verzio=_3.0.0")});
    EXPECT_EQ(Control<QLabel>("korMalvaVerzioLb")->text(), QStringLiteral("3.0.0 +"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HandEditedInstallTest,
                         ::testing::Values(HandEditedCase{"DriveWithoutSlash", false, "Verzio.txt"},
                                           HandEditedCase{"DescriptorInCapitals", true,
                                                          "VERZIO.TXT"},
                                           HandEditedCase{"Both", false, "verzio.TXT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty product folder setting turns the install status into one error with no balloon. No
// folder of the product's name appears in the working directory either.
TEST_F(StatusTest, InstalledWithoutProductFolderIsAnErrorWithoutNotification) {
    StartEstablished();
    WriteSetting(kKeyKormalvaKonyvtar, QString());

    Core().HandleStatus(ST_INSTALLED);

    ASSERT_EQ(dialogs.texts(Kind::Error).size(), 1);
    EXPECT_TRUE(tray.balloons.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(kProductFolderName));
}

class AgentFetchedTest : public StatusTest {
protected:
    // Each test here has a cached descriptor naming agent version 1.1.0 and an old agent file
    // beside the executable. The new agent sits under Archiv/LE1.1.0/, the folder the copy is
    // expected to come from for that version.
    void SetUp() override {
        WriteCachedDescriptor({QStringLiteral("Letolto Verzio=1.1.0")});
        target = exeFolder() + kAgentExe;
        WriteFile(target, "old agent");
        source = exeFolder() + QStringLiteral("Archiv/LE1.1.0/") + kAgentExe;
        QDir().mkpath(QFileInfo(source).path());
        WriteFile(source, "#!/bin/sh\necho new agent\n");
    }

    // A failed ASSERT_TRUE here marks the test failed but returns only from this helper, so SetUp
    // keeps running.
    static void WriteFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QString source;
    QString target;
};

// The target matches the source byte for byte, is executable and leaves no kAgentExe.* file beside
// it. The agent flag is cleared, and the next pending item, product news, is taken up with its
// balloon.
TEST_F(AgentFetchedTest, CopiesTheNewAgentAndTakesUpTheNextItem) {
    StartEstablished();
    WriteSetting(kKeyUjLetolto, kYes);
    WriteSetting(kKeyUjVerzio, kYes);
    channel.looksUntilGoneAfterClose = 2;

    Core().HandleStatus(ST_AGENT_FETCHED);

    EXPECT_EQ(ReadBytes(target), ReadBytes(source));
    EXPECT_TRUE(QFileInfo(target).isExecutable());
    EXPECT_EQ(QDir(exeFolder()).entryList({kAgentExe + QStringLiteral(".*")}), QStringList());
    EXPECT_EQ(Setting(kKeyUjLetolto), kNo);
    EXPECT_EQ(channel.commands, QList<int>{CMD_CLOSE});
    // The agent's window went away after two polls; the target was free at once.
    EXPECT_EQ(clock.sleeps, (QList<int>{300, 300}));
    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].title, QStringLiteral("KorMalva verzió frissítés 3.1.0"));
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

// Since the agent never ends, the watcher gives up after 67 sleeps and shows one message. The old
// file and the agent flag both stay.
TEST_F(AgentFetchedTest, AgentThatDoesNotEndKeepsTheOldFile) {
    StartEstablished();
    WriteSetting(kKeyUjLetolto, kYes);
    channel.agentEndsOnClose = false;

    Core().HandleStatus(ST_AGENT_FETCHED);

    EXPECT_EQ(dialogs.texts(Kind::Message),
              QList<QString>{QStringLiteral("Nem sikerult a letöltő program frissítése. A letöltő "
                                            "program nem lépett ki.")});
    EXPECT_EQ(clock.sleeps.size(), 67);
    EXPECT_EQ(ReadBytes(target), QByteArray("old agent"));
    EXPECT_EQ(Setting(kKeyUjLetolto), kYes);
}

// The holder keeps the target open as its standard input. The watcher sleeps ten times for 1000 ms
// and then replaces the file and clears the flag.
TEST_F(AgentFetchedTest, TargetHeldOpenIsWaitedForTenTimesThenReplaced) {
    StartEstablished();
    WriteSetting(kKeyUjLetolto, kYes);
    // Another process holds the old agent's file open all along.
    QProcess holder;
    holder.setStandardInputFile(target);
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(holder.waitForStarted());

    Core().HandleStatus(ST_AGENT_FETCHED);
    holder.kill();
    holder.waitForFinished();

    EXPECT_EQ(clock.sleeps, QList<int>(10, 1000));
    EXPECT_EQ(ReadBytes(target), ReadBytes(source));
    EXPECT_EQ(Setting(kKeyUjLetolto), kNo);
}

struct BadCopyCase {
    const char* name;
    QStringList descriptor;
};

class AgentCopyFailsTest : public AgentFetchedTest,
                           public ::testing::WithParamInterface<BadCopyCase> {};

// None of these descriptors leads to a new agent to copy. 1.2.0 has nothing under its archive
// folder, and the others carry an address ending in '/' or "..", or a version containing '/'. In
// each case the old file and the flag stay.
TEST_P(AgentCopyFailsTest, SaysSoAndKeepsTheFlag) {
    WriteCachedDescriptor(GetParam().descriptor);
    StartEstablished();
    WriteSetting(kKeyUjLetolto, kYes);

    Core().HandleStatus(ST_AGENT_FETCHED);

    EXPECT_EQ(dialogs.texts(Kind::Message),
              QList<QString>{QStringLiteral("nem sikerult a letöltő program frissítése")});
    EXPECT_EQ(ReadBytes(target), QByteArray("old agent"));
    EXPECT_EQ(Setting(kKeyUjLetolto), kYes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentCopyFailsTest,
    ::testing::Values(BadCopyCase{"NoDownload", {QStringLiteral("Letolto Verzio=1.2.0")}},
                      BadCopyCase{"AddressEndsInSlash",
                                  {QStringLiteral("Letolto Verzio=1.1.0"),
                                   QStringLiteral("Letolto Cim=http://127.0.0.1/kormalva/")}},
                      BadCopyCase{"AddressEndsInDotDot",
                                  {QStringLiteral("Letolto Verzio=1.1.0"),
                                   QStringLiteral("Letolto Cim=http://127.0.0.1/kormalva/..")}},
                      BadCopyCase{
                          "VersionWithSlash",
                          {QStringLiteral("Letolto Verzio=1.1.0/../../x"),
                           QStringLiteral("Letolto Cim=http://127.0.0.1/kormalva/KMletolto")}}),
    [](const auto& info) { return info.param.name; });

class WatcherFetchedTest : public StatusTest, public ::testing::WithParamInterface<bool> {};

// A shown window sends the plain swap command and a hidden one sends the hidden variant. The
// watcher then quits and frees the instance lock.
TEST_P(WatcherFetchedTest, HandsOverToTheAgentAndEnds) {
    const bool shown = GetParam();
    TForm1& window = StartEstablished();
    WriteSetting(kKeyUjFigyelo, kYes);
    if (shown) {
        window.show();
    }

    Core().HandleStatus(ST_WATCHER_FETCHED);

    EXPECT_EQ(Setting(kKeyUjFigyelo), kNo);
    EXPECT_EQ(channel.commands, QList<int>{shown ? CMD_SWAP_WATCHER : CMD_SWAP_WATCHER_HIDDEN});
    EXPECT_TRUE(Core().Quitting());
    EXPECT_NE(InstanceLock::TryAcquire(kWatcherInstanceName), nullptr);
    // Nothing is handled any more.
    Core().HandleStatus(ST_DESCRIPTOR_FAILED);
    EXPECT_TRUE(tray.balloons.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Window, WatcherFetchedTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shown" : "Hidden"; });

struct ReportCase {
    int code;
    QString title; // empty: nothing shown
    QString text;
    BalloonIcon icon;
    QList<int> commands;
    QList<int> sleeps;
    // Stored value expected for the new-version flag after the status. The tray icon must follow
    // it.
    QString newVersionAfter;
};

class ReportTest : public StatusTest, public ::testing::WithParamInterface<ReportCase> {};

// Before the status the new-version flag is set and the icon shows news. Failures keep both, while
// the two product reports clear the flag and the icon.
TEST_P(ReportTest, ShowsTheReportAndAnswersTheAgent) {
    const ReportCase& c = GetParam();
    StartEstablished();
    WriteSetting(kKeyUjVerzio, kYes);
    tray.iconIndex = 1;
    clock.sleeps.clear();

    Core().HandleStatus(c.code);

    if (c.title.isEmpty()) {
        EXPECT_TRUE(tray.balloons.isEmpty());
    } else {
        ASSERT_EQ(tray.balloons.size(), 1);
        EXPECT_EQ(tray.balloons[0].title, c.title);
        EXPECT_EQ(tray.balloons[0].text, c.text);
        EXPECT_EQ(tray.balloons[0].icon, c.icon);
    }
    EXPECT_EQ(channel.commands, c.commands);
    EXPECT_EQ(clock.sleeps, c.sleeps);
    EXPECT_EQ(Setting(kKeyUjVerzio), c.newVersionAfter);
    EXPECT_EQ(tray.iconIndex, c.newVersionAfter == kYes ? 1 : 0);
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

const QString kErrorTitle = QStringLiteral("KorMalva frissítő hiba");

// The product download also closes the agent after one 2000 ms sleep. The codes without a title
// draw no balloon, command or flag change. Test names use the absolute code, so -1 runs as "1".
INSTANTIATE_TEST_SUITE_P(
    Codes, ReportTest,
    ::testing::Values(
        ReportCase{ST_INSTALL_FAILED,
                   kErrorTitle,
                   QStringLiteral("Nem sikerült a Kormalva telepítése"),
                   BalloonIcon::Critical,
                   {CMD_CLOSE_IF_HIDDEN},
                   {},
                   kYes},
        ReportCase{ST_AGENT_FETCH_FAILED,
                   kErrorTitle,
                   QStringLiteral("Nem sikerült a letöltő program frissítése"),
                   BalloonIcon::Critical,
                   {CMD_CLOSE_IF_HIDDEN},
                   {},
                   kYes},
        ReportCase{ST_WATCHER_FETCH_FAILED,
                   kErrorTitle,
                   QStringLiteral("Nem sikerült a figyelő program letöltése"),
                   BalloonIcon::Critical,
                   {CMD_CLOSE_IF_HIDDEN},
                   {},
                   kYes},
        ReportCase{ST_DESCRIPTOR_FAILED,
                   kErrorTitle,
                   QStringLiteral("Nem sikerült a Kormalva frissítés leíró letöltése"),
                   BalloonIcon::Critical,
                   {CMD_CLOSE_IF_HIDDEN},
                   {},
                   kYes},
        ReportCase{ST_NO_PRODUCT_FOLDER,
                   QStringLiteral("KorMalva verzió frissítés 3.1.0"),
                   QStringLiteral("A letöltés sikeresen befejeződött, a telepítés kihajva."),
                   BalloonIcon::Information,
                   {CMD_CLOSE_IF_HIDDEN},
                   {},
                   kNo},
        ReportCase{ST_PRODUCT_DOWNLOADED,
                   QStringLiteral("KorMalva verzió Letöltése 3.1.0"),
                   QStringLiteral("A letöltés sikeresen befejeződött"),
                   BalloonIcon::Information,
                   {CMD_CLOSE_IF_HIDDEN, CMD_CLOSE},
                   {2000},
                   kNo},
        ReportCase{205, {}, {}, {}, {}, {}, kYes}, ReportCase{209, {}, {}, {}, {}, {}, kYes},
        ReportCase{203, {}, {}, {}, {}, {}, kYes}, ReportCase{219, {}, {}, {}, {}, {}, kYes},
        ReportCase{-1, {}, {}, {}, {}, {}, kYes}, ReportCase{104, {}, {}, {}, {}, {}, kYes}),
    [](const auto& info) { return std::to_string(std::abs(info.param.code)); });

// Floods the real channel with 600 status codes the watcher does not act on, under kMessageParam
// or an arbitrary parameter, plus one known code sent as an agent command. Only the final real
// status with parameter 12345 may show a balloon and draw an answer.
TEST_F(StatusTest, ReportsArriveThroughTheChannelWhateverTheirParameter) {
    StartEstablished();
    Channel& real = SystemChannel();
    ASSERT_TRUE(real.WindowExists(kWatcherCaption));
    // 205 + i % 5 cycles through 205 to 209, and 1000 + i runs from 1000 to 1299.
    for (int i = 0; i < 300; ++i) {
        real.Post(kWatcherCaption, WM_WATCHER_STATUS, 205 + i % 5, kMessageParam);
        real.Post(kWatcherCaption, WM_WATCHER_STATUS, 1000 + i, i);
    }
    real.Post(kWatcherCaption, WM_AGENT_COMMAND, ST_DESCRIPTOR_FAILED, kMessageParam);
    real.Post(kWatcherCaption, WM_WATCHER_STATUS, ST_DESCRIPTOR_FAILED, 12345);

    // Processes events until the balloon appears or 200 rounds pass. The extra round lets a second
    // balloon or command show up if one were queued.
    for (int i = 0; i < 200 && tray.balloons.isEmpty(); ++i) {
        ProcessEvents();
    }
    ProcessEvents();

    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].text,
              QStringLiteral("Nem sikerült a Kormalva frissítés leíró letöltése"));
    // A single command shows that neither the flood nor the agent-command message drew an answer.
    EXPECT_EQ(channel.commands, QList<int>{CMD_CLOSE_IF_HIDDEN});
}

} // namespace
} // namespace km::test
