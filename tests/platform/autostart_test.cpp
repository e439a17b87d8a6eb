/*
 * Tests two pieces of autostart handling: AutostartEntries, which adds, checks and removes a
 * desktop entry file named after the watcher title in one folder and reports a folder it cannot
 * open through the dialogs object, and AutostartFolderFor, which picks the user's own or the
 * machine-wide autostart folder from the exe folder and the environment. Each entries test runs
 * has, add and remove in turn and then counts the dialog calls that the run caused.
 */
#include "platform/autostart.h"
#include "platform/autostart_place.h"
#include "shared/error.h"
#include "shared/protocol.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

namespace km {
namespace {

using test::ReadBytes;

using Kind = test::ScriptedDialogs::Kind;

// The exact message text expected each time the entries object cannot open its folder.
const QString kFolderMissing = QStringLiteral("nem sikerült megtaláni a registry Run bejegyzését");

// Each test gets a fresh temporary folder and a dialogs recorder; the entry file is the folder
// plus the watcher title plus ".desktop".
class AutostartTest : public testing::Test {
protected:
    QString Folder() const { return QString::fromStdString(dir_.folder()); }
    QString EntryPath() const { return Folder() + kWatcherAppTitle + QStringLiteral(".desktop"); }

    test::TempDir dir_;
    test::ScriptedDialogs dialogs_;
};

// One full round with no dialog shown: a second add keeps the first path, and removing an entry
// that is already gone is no error.
TEST_F(AutostartTest, AddsChecksAndRemovesTheEntry) {
    AutostartEntries entries(dialogs_, Folder());
    EXPECT_FALSE(entries.HasRunEntry(kWatcherAppTitle));

    entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/opt/Kor Malva/KMfigyelo"));
    EXPECT_TRUE(entries.HasRunEntry(kWatcherAppTitle));
    EXPECT_EQ(ReadBytes(EntryPath()), QByteArray("[Desktop Entry]\n"
                                                 "Type=Application\n"
                                                 "Name=KorMalvaFigyelo\n"
                                                 "Exec=\"/opt/Kor Malva/KMfigyelo\" auto\n"
                                                 "Terminal=false\n"));

    // An existing entry is left as it is, whatever it says.
    entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/elsewhere/KMfigyelo"));
    EXPECT_TRUE(ReadBytes(EntryPath()).contains("/opt/Kor Malva/KMfigyelo"));

    entries.RemoveRunEntry(kWatcherAppTitle);
    EXPECT_FALSE(entries.HasRunEntry(kWatcherAppTitle));
    entries.RemoveRunEntry(kWatcherAppTitle);
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

TEST_F(AutostartTest, QuotesReservedCharactersOfThePath) {
    AutostartEntries entries(dialogs_, Folder());
    entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/opt/a\"b`c$d\\e%f ő/KMfigyelo"));
    // Quoting first (\" \` \$ \\), then the value's own backslash escape, and %% for '%'.
    EXPECT_TRUE(
        ReadBytes(EntryPath())
            .contains(
                QStringLiteral("Exec=\"/opt/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f ő/KMfigyelo\" auto\n")
                    .toUtf8()))
        << ReadBytes(EntryPath()).toStdString();
    // A newline cannot be written into a one-line Exec value, so the add throws Error.
    EXPECT_THROW(entries.AddRunEntry(QStringLiteral("Other"), QStringLiteral("/opt/a\nb")), Error);
}

// Each of the three calls shows the message once, so there are exactly three calls; HasRunEntry
// answers true when the folder cannot be opened.
TEST_F(AutostartTest, FolderThatCannotBeOpenedShowsTheMessageEachTime) {
    AutostartEntries entries(dialogs_, Folder() + QStringLiteral("missing"));
    EXPECT_TRUE(entries.HasRunEntry(kWatcherAppTitle));
    entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/opt/KMfigyelo"));
    entries.RemoveRunEntry(kWatcherAppTitle);
    EXPECT_EQ(dialogs_.texts(Kind::Message), QList<QString>(3, kFolderMissing));
    EXPECT_EQ(dialogs_.calls().size(), 3);
}

// Here the folder opens but cannot be written: the check finds no entry, the add throws Error, the
// remove passes quietly, and no message is shown.
TEST_F(AutostartTest, FailedWriteIsAnError) {
    // Not writable even for root.
    AutostartEntries entries(dialogs_, QStringLiteral("/proc"));
    EXPECT_FALSE(entries.HasRunEntry(kWatcherAppTitle));
    EXPECT_THROW(entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/opt/KMfigyelo")), Error);
    entries.RemoveRunEntry(kWatcherAppTitle);
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

// The second argument marks the folder as the user's own; it is only created by the first add, so
// a check or a remove before that leaves it absent.
TEST_F(AutostartTest, UsersOwnFolderIsMadeWithTheFirstEntry) {
    const QString folder = Folder() + QStringLiteral("config/autostart");
    AutostartEntries entries(dialogs_, AutostartFolder(folder, true));
    // A fresh account has no autostart folder: no entry, and nothing to complain about.
    EXPECT_FALSE(entries.HasRunEntry(kWatcherAppTitle));
    entries.RemoveRunEntry(kWatcherAppTitle);
    EXPECT_FALSE(QFileInfo::exists(folder));

    entries.AddRunEntry(kWatcherAppTitle,
                        QStringLiteral("/home/anna/.local/share/kormalva/KMfigyelo"));
    EXPECT_TRUE(entries.HasRunEntry(kWatcherAppTitle));
    EXPECT_TRUE(ReadBytes(folder + QStringLiteral("/KorMalvaFigyelo.desktop"))
                    .contains("Exec=\"/home/anna/.local/share/kormalva/KMfigyelo\" auto\n"));
    entries.RemoveRunEntry(kWatcherAppTitle);
    EXPECT_FALSE(entries.HasRunEntry(kWatcherAppTitle));
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

// One row: the exe folder and the environment variables given, and the expected user's folder.
struct PlaceCase {
    const char* what;
    const char* exeFolder;
    QList<std::pair<const char*, const char*>> environment;
    // Empty: the machine's folder.
    const char* usersFolder;
};

TEST(AutostartPlaceTest, OneUserInstallationsUseTheUsersOwnFolder) {
    // The neighbour case shows that the home path must match up to a folder boundary, not merely
    // as a text prefix.
    const QList<PlaceCase> cases = {
        {"default data folder",
         "/home/anna/.local/share/kormalva/",
         {{"HOME", "/home/anna"}},
         "/home/anna/.config/autostart"},
        {"own data folder",
         "/srv/anna-data/kormalva/",
         {{"HOME", "/home/anna"}, {"XDG_DATA_HOME", "/srv/anna-data"}},
         "/home/anna/.config/autostart"},
        {"own config folder",
         "/home/anna/.local/share/kormalva/",
         {{"HOME", "/home/anna"}, {"XDG_CONFIG_HOME", "/home/anna/beallitasok/"}},
         "/home/anna/beallitasok/autostart"},
        {"anywhere in the home folder",
         "/home/anna/Programok/KorMalva/",
         {{"HOME", "/home/anna"}},
         "/home/anna/.config/autostart"},
        {"relative variables count as unset",
         "/home/anna/.local/share/kormalva/",
         {{"HOME", "/home/anna"}, {"XDG_DATA_HOME", "adat"}, {"XDG_CONFIG_HOME", "cfg"}},
         "/home/anna/.config/autostart"},
        {"machine-wide folder", "/var/lib/kormalva/", {{"HOME", "/home/anna"}}, ""},
        {"a neighbour's home that merely starts alike",
         "/home/annabella/kormalva/",
         {{"HOME", "/home/anna"}},
         ""},
        {"no home folder", "/home/anna/.local/share/kormalva/", {}, ""},
        {"the root folder as home", "/var/lib/kormalva/", {{"HOME", "/"}}, ""},
    };
    // Each case starts from an empty environment, so any variable it does not name counts as
    // unset.
    for (const PlaceCase& c : cases) {
        QProcessEnvironment env;
        for (const auto& [name, value] : c.environment) {
            env.insert(QString::fromUtf8(name), QString::fromUtf8(value));
        }
        const AutostartFolder folder = AutostartFolderFor(QString::fromUtf8(c.exeFolder), env);
        const QString expected = QString::fromUtf8(c.usersFolder);
        // usersOwn must be true exactly when the row gives a folder; otherwise the path is the
        // machine-wide /etc/xdg/autostart.
        EXPECT_EQ(folder.usersOwn, !expected.isEmpty()) << c.what;
        EXPECT_EQ(folder.path, expected.isEmpty() ? QStringLiteral("/etc/xdg/autostart") : expected)
            << c.what;
    }
}

// HOME names a link to the real folder while the exe folder is given through the real path; the
// two must still match.
TEST(AutostartPlaceTest, LinkedHomeFolderStillCounts) {
    test::TempDir dir;
    const QString real = QString::fromStdString(dir.folder()) + QStringLiteral("valodi");
    const QString link = QString::fromStdString(dir.folder()) + QStringLiteral("otthon");
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/.local/share/kormalva")));
    ASSERT_TRUE(QFile::link(real, link));
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), link);
    EXPECT_TRUE(AutostartFolderFor(real + QStringLiteral("/.local/share/kormalva/"), env).usersOwn);
}

} // namespace
} // namespace km
