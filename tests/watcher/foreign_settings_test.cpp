// Another member's FIFO, link or folder where the watcher keeps its settings: the start-up
// refuses it at once with its error box naming the file, neither follows nor replaces it, and
// the next start, once the object is gone, writes the settings as a first start does.
#include "watcher_fixture.h"

#include "files/regular_file.h"
#include "shared/keys.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

using Kind = ScriptedDialogs::Kind;

enum class Planted { Fifo, LinkToFile, LinkToFolder, Folder };

struct PlantedRow {
    const char* name;
    Planted kind;
    EntryKind seen;
};

const PlantedRow kPlantedRows[] = {
    {"fifo", Planted::Fifo, EntryKind::Other},
    {"link_to_file", Planted::LinkToFile, EntryKind::Link},
    {"link_to_folder", Planted::LinkToFolder, EntryKind::Link},
    {"folder", Planted::Folder, EntryKind::Folder},
};

// Whether settings of an earlier start stood at the name before the object took its place.
class ForeignSettingsTest : public WatcherTest,
                            public ::testing::WithParamInterface<std::tuple<PlantedRow, bool>> {
protected:
    void Plant() {
        const std::string native = QFile::encodeName(settingsPath()).toStdString();
        outside_ = QString::fromStdString(drives_.folder()) + QStringLiteral("kint/");
        ASSERT_TRUE(QDir().mkpath(outside_));
        WriteBytes(outside_ + "x.ini", "[KMFIGYELO]\r\nMikor=kint\r\n");
        QFile::remove(settingsPath());
        switch (std::get<0>(GetParam()).kind) {
        case Planted::Fifo:
            ASSERT_EQ(::mkfifo(native.c_str(), 0666), 0);
            break;
        case Planted::LinkToFile:
            ASSERT_EQ(::symlink(QFile::encodeName(outside_ + "x.ini").constData(), native.c_str()),
                      0);
            break;
        case Planted::LinkToFolder:
            ASSERT_EQ(::symlink(QFile::encodeName(outside_).constData(), native.c_str()), 0);
            break;
        case Planted::Folder:
            ASSERT_TRUE(QDir().mkpath(settingsPath()));
            WriteBytes(settingsPath() + "/x.ini", "planted");
            break;
        }
    }

    void RemovePlanted() {
        const QFileInfo planted(settingsPath());
        if (planted.isDir() && !planted.isSymLink()) {
            ASSERT_TRUE(QDir(settingsPath()).removeRecursively());
        } else {
            ASSERT_TRUE(QFile::remove(settingsPath()));
        }
    }

    QString outside_;
};

TEST_P(ForeignSettingsTest, StartRefusesItAtOnceAndTheNextStartWrites) {
    const auto& [row, established] = GetParam();
    if (established) {
        WriteEstablishedSettings();
    }
    Plant();
    Start();

    // The FIFO was never waited on (Start returned); the error names the file.
    const QList<QString> errors = dialogs.texts(Kind::Error);
    ASSERT_EQ(errors.size(), 1) << dialogs.calls().size();
    EXPECT_TRUE(errors[0].contains(settingsPath())) << errors[0].toStdString();
    EXPECT_EQ(EntryKindAt(AT_FDCWD, QFile::encodeName(settingsPath()).toStdString()), row.seen);
    EXPECT_EQ(ReadBytes(outside_ + "x.ini"), "[KMFIGYELO]\r\nMikor=kint\r\n");
    EXPECT_EQ(QDir(outside_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"x.ini"});
    EXPECT_EQ(QDir(exeFolder())
                  .entryList({"." + kSettingsFileName + "*"}, QDir::AllEntries | QDir::Hidden),
              QStringList());

    form.reset();
    core.reset();
    RemovePlanted();
    Start();
    EXPECT_EQ(dialogs.texts(Kind::Error).size(), 1);
    EXPECT_EQ(EntryKindAt(AT_FDCWD, QFile::encodeName(settingsPath()).toStdString()),
              EntryKind::RegularFile);
    EXPECT_NE(Setting(kKeyMikor), kMissing);
}

INSTANTIATE_TEST_SUITE_P(Rows, ForeignSettingsTest,
                         ::testing::Combine(::testing::ValuesIn(kPlantedRows), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_established" : "_first_start");
                         });

} // namespace
} // namespace km::test
