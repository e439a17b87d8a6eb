#include "platform/autostart.h"
#include "shared/error.h"
#include "shared/protocol.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QSettings>
#include <gtest/gtest.h>

namespace km {
namespace {

using Kind = test::ScriptedDialogs::Kind;

const QString kFolderMissing = QStringLiteral("nem sikerült megtaláni a registry Run bejegyzését");

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

class AutostartTest : public testing::Test {
protected:
    QString Folder() const { return QString::fromStdString(dir_.folder()); }
    QString EntryPath() const { return Folder() + kWatcherAppTitle + QStringLiteral(".desktop"); }

    test::TempDir dir_;
    test::ScriptedDialogs dialogs_;
};

TEST_F(AutostartTest, AddsChecksAndRemovesTheEntry) {
    AutostartEntries entries(dialogs_, Folder());
    EXPECT_FALSE(entries.HasRunEntry(kWatcherAppTitle));

    entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/opt/Kor Malva/KMfigyelo"));
    EXPECT_TRUE(entries.HasRunEntry(kWatcherAppTitle));
    EXPECT_EQ(ReadAll(EntryPath()), QByteArray("[Desktop Entry]\n"
                                               "Type=Application\n"
                                               "Name=KorMalvaFigyelo\n"
                                               "Exec=\"/opt/Kor Malva/KMfigyelo\" auto\n"
                                               "Terminal=false\n"));

    // An existing entry is left as it is, whatever it says.
    entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/elsewhere/KMfigyelo"));
    EXPECT_TRUE(ReadAll(EntryPath()).contains("/opt/Kor Malva/KMfigyelo"));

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
        ReadAll(EntryPath())
            .contains(
                QStringLiteral("Exec=\"/opt/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f ő/KMfigyelo\" auto\n")
                    .toUtf8()))
        << ReadAll(EntryPath()).toStdString();
    EXPECT_THROW(entries.AddRunEntry(QStringLiteral("Other"), QStringLiteral("/opt/a\nb")), Error);
}

TEST_F(AutostartTest, FolderThatCannotBeOpenedShowsTheMessageEachTime) {
    AutostartEntries entries(dialogs_, Folder() + QStringLiteral("missing"));
    EXPECT_TRUE(entries.HasRunEntry(kWatcherAppTitle));
    entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/opt/KMfigyelo"));
    entries.RemoveRunEntry(kWatcherAppTitle);
    EXPECT_EQ(dialogs_.texts(Kind::Message), QList<QString>(3, kFolderMissing));
    EXPECT_EQ(dialogs_.calls().size(), 3);
}

TEST_F(AutostartTest, FailedWriteIsAnError) {
    // Not writable even for root.
    AutostartEntries entries(dialogs_, QStringLiteral("/proc"));
    EXPECT_FALSE(entries.HasRunEntry(kWatcherAppTitle));
    EXPECT_THROW(entries.AddRunEntry(kWatcherAppTitle, QStringLiteral("/opt/KMfigyelo")), Error);
    entries.RemoveRunEntry(kWatcherAppTitle);
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

} // namespace
} // namespace km
