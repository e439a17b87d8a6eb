#include "agent/install_journal.h"
#include "shared/error.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <sys/stat.h>

namespace km::test {
namespace {

void Write(const QString& path, const QByteArray& bytes) {
    WriteBytes(path, bytes);
}

// Every entry below folder: "name=content" for files, "name/" for folders, "name@" for
// anything else.
QStringList Tree(const QString& folder) {
    QStringList tree;
    for (const QString& name : EntriesBelow(folder)) {
        const QFileInfo info(folder + name);
        if (name.endsWith(u'/')) {
            tree << name;
        } else if (info.isFile() && !info.isSymLink()) {
            tree << name + u'=' + QString::fromUtf8(ReadBytes(folder + name));
        } else {
            tree << name + u'@';
        }
    }
    return tree;
}

// A product folder "Kormalva" of the old version, with its journal's paths beside it.
class InstallJournalTest : public ::testing::Test {
public:
    InstallJournalTest()
        : root_(QString::fromStdString(dir_.folder())), product_(root_ + "Kormalva/"),
          journal_(root_ + ".Kormalva.telepites/") {
        Write(product_ + "a.txt", "old a");
        Write(product_ + "m/b c.txt", "old b");
        Write(product_ + "árvíz.txt", "old árvíz");
    }

    TempDir dir_;
    QString root_;
    QString product_;
    QString journal_;
};

// A new version staged and stopped by the hook before any file took its place: the plan on
// disk names each step, in the order taken, folders before their files, names encoded.
TEST_F(InstallJournalTest, PlanNamesEachStepInOrder) {
    InstallJournal journal(product_, [](const QString& step, int count) {
        if (step == "swap" && count == 0) {
            throw std::runtime_error("stopped");
        }
    });
    const QString staging = journal.BeginStaging();
    EXPECT_EQ(staging, journal_ + "uj/");
    Write(staging + "a.txt", "new a");
    Write(staging + "m/b c.txt", "new b");
    Write(staging + "n/uj/d.txt", "new d");
    Write(staging + "árvíz.txt", "new árvíz");
    ::chmod(QFile::encodeName(staging + "n").constData(), 0750);
    ::chmod(QFile::encodeName(staging + "n/uj").constData(), 0705);
    EXPECT_THROW(journal.Swap({}), std::runtime_error);

    EXPECT_EQ(ReadBytes(journal_ + "naplo"), "r 0 a.txt\n"
                                             "r 0 m%2Fb%20c.txt\n"
                                             "d 750 n\n"
                                             "d 705 n%2Fuj\n"
                                             "n 0 n%2Fuj%2Fd.txt\n"
                                             "r 0 %C3%A1rv%C3%ADz.txt\n"
                                             "vege\n");
    EXPECT_EQ(journal.Recover(), InstallJournal::Recovery::RolledBack);
    EXPECT_EQ(Tree(product_),
              QStringList({"a.txt=old a", "m/", "m/b c.txt=old b", "árvíz.txt=old árvíz"}));
    EXPECT_FALSE(QFileInfo::exists(journal_));
}

// A restore's swap, which also removes what the staged version lacks: here the old folder's
// m/ and árvíz.txt (files set aside, the folder once empty). Stopped at each step, a later
// recovery leaves exactly the old folder; run through, exactly the staged one.
class LeftoversRemovedTest : public InstallJournalTest,
                             public ::testing::WithParamInterface<int> {};

TEST_P(LeftoversRemovedTest, LeaveExactlyTheOldOrTheStagedFolder) {
    const int stopAt = GetParam();
    InstallJournal journal(product_, [stopAt](const QString& step, int count) {
        if (step == "swap" && count == stopAt) {
            throw std::runtime_error("stopped");
        }
    });
    Write(journal.BeginStaging() + "a.txt", "new a");
    if (stopAt < 0) {
        journal.Swap({}, InstallJournal::Leftovers::Removed);
        journal.Finish();
        EXPECT_EQ(Tree(product_), QStringList{"a.txt=new a"});
        EXPECT_FALSE(QFileInfo::exists(journal_));
        return;
    }
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(product_ + "m").constData(), &folder), 0);
    EXPECT_THROW(journal.Swap({}, InstallJournal::Leftovers::Removed), std::runtime_error);
    // Files before the folder that held them, so an undo makes the folder again first.
    const QByteArray folderMode = QByteArray::number(folder.st_mode & 07777, 8);
    EXPECT_EQ(ReadBytes(journal_ + "naplo"),
              "r 0 a.txt\na 0 %C3%A1rv%C3%ADz.txt\na 0 m%2Fb%20c.txt\ng " + folderMode +
                  " m\nvege\n");
    EXPECT_EQ(InstallJournal(product_).Recover(), InstallJournal::Recovery::RolledBack);
    EXPECT_EQ(Tree(product_),
              QStringList({"a.txt=old a", "m/", "m/b c.txt=old b", "árvíz.txt=old árvíz"}));
    EXPECT_FALSE(QFileInfo::exists(journal_));
}

INSTANTIATE_TEST_SUITE_P(Steps, LeftoversRemovedTest, ::testing::Values(0, 1, 2, 3, 4, -1),
                         [](const auto& info) {
                             return info.param < 0 ? std::string("RunThrough")
                                                   : "StoppedAt" + std::to_string(info.param);
                         });

// A link where only a leftover stands is refused before anything changes.
TEST_F(InstallJournalTest, LeftoverLinkIsRefusedBeforeAnythingChanges) {
    ASSERT_TRUE(QFile::link(root_ + "kint", product_ + "m/hivatkozas"));
    Write(root_ + "kint/x.txt", "outside");
    InstallJournal journal(product_);
    Write(journal.BeginStaging() + "a.txt", "new a");
    EXPECT_THROW(journal.Swap({}, InstallJournal::Leftovers::Removed), Error);
    EXPECT_EQ(journal.Recover(), InstallJournal::Recovery::Nothing);
    EXPECT_EQ(ReadBytes(product_ + "a.txt"), "old a");
    EXPECT_TRUE(QFileInfo(product_ + "m/hivatkozas").isSymLink());
    EXPECT_EQ(ReadBytes(root_ + "kint/x.txt"), "outside");
}

// A state of the journal on disk, left by a run stopped at some point, and what recovery
// makes of it.
struct JournalState {
    const char* name;
    // Files of the journal folder (relative to it) and of the product folder; none: no
    // journal folder at all.
    std::optional<QMap<QString, QByteArray>> journal;
    QMap<QString, QByteArray> productChanges;
    // The outcome; none: recovery throws and the journal stays for the next attempt.
    std::optional<InstallJournal::Recovery> recovery;
    // The product folder afterwards, as Tree gives it.
    QStringList product;
};

const QStringList kOldVersion = {"a.txt=old a", "m/", "m/b c.txt=old b", "árvíz.txt=old árvíz"};
const QStringList kNewVersion = {
    "a.txt=new a", "m/", "m/b c.txt=old b", "n/", "n/d.txt=new d", "árvíz.txt=old árvíz"};

const QByteArray kPlan = "r 0 a.txt\nd 755 n\nn 0 n%2Fd.txt\nvege\n";

class RecoveryTest : public InstallJournalTest,
                     public ::testing::WithParamInterface<JournalState> {};

TEST_P(RecoveryTest, LeavesTheOldOrTheNewVersion) {
    const JournalState& state = GetParam();
    if (state.journal) {
        QDir().mkpath(journal_);
        for (auto it = state.journal->begin(); it != state.journal->end(); ++it) {
            if (it.key().endsWith(u'/')) {
                QDir().mkpath(journal_ + it.key());
            } else {
                Write(journal_ + it.key(), it.value());
            }
        }
    }
    for (auto it = state.productChanges.begin(); it != state.productChanges.end(); ++it) {
        if (it.value().isNull()) {
            QFile::remove(product_ + it.key());
        } else {
            Write(product_ + it.key(), it.value());
        }
    }
    const QStringList journalBefore = Tree(journal_);

    InstallJournal journal(product_);
    if (state.recovery) {
        EXPECT_EQ(journal.Recover(), *state.recovery);
        EXPECT_FALSE(QFileInfo::exists(journal_));
    } else {
        EXPECT_THROW(journal.Recover(), Error);
        EXPECT_EQ(Tree(journal_), journalBefore);
    }
    EXPECT_EQ(Tree(product_), state.product);
    // Recovery never reaches outside the product folder and its journal.
    EXPECT_EQ(QDir(root_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              state.recovery ? QStringList{"Kormalva"}
                             : QStringList({".Kormalva.telepites", "Kormalva"}));
}

// The steps of kPlan taken so far: a.txt set aside and replaced, folder n made, n/d.txt put.
const QMap<QString, QByteArray> kSwappedJournal = {
    {"naplo", kPlan}, {"regi/a.txt", "old a"}, {"uj/", {}}};
const QMap<QString, QByteArray> kSwappedProduct = {{"a.txt", "new a"}, {"n/d.txt", "new d"}};

INSTANTIATE_TEST_SUITE_P(
    States, RecoveryTest,
    ::testing::Values(
        JournalState{"NoJournal", std::nullopt, {}, InstallJournal::Recovery::Nothing, kOldVersion},
        JournalState{"OnlyStaged",
                     QMap<QString, QByteArray>{{"uj/a.txt", "new a"}},
                     {},
                     InstallJournal::Recovery::Nothing,
                     kOldVersion},
        JournalState{"PartialPlanNotYetNamed",
                     QMap<QString, QByteArray>{{"uj/a.txt", "new a"}, {".naplo.uj-AbC123", "r 0"}},
                     {},
                     InstallJournal::Recovery::Nothing,
                     kOldVersion},
        JournalState{"PlanWrittenNothingTaken",
                     QMap<QString, QByteArray>{
                         {"naplo", kPlan}, {"uj/a.txt", "new a"}, {"uj/n/d.txt", "new d"}},
                     {},
                     InstallJournal::Recovery::RolledBack,
                     kOldVersion},
        JournalState{"OldFileSetAsideOnly",
                     QMap<QString, QByteArray>{
                         {"naplo", kPlan}, {"regi/a.txt", "old a"}, {"uj/a.txt", "new a"}},
                     {{"a.txt", QByteArray()}},
                     InstallJournal::Recovery::RolledBack,
                     kOldVersion},
        JournalState{"AllTakenNotMarked", kSwappedJournal, kSwappedProduct,
                     InstallJournal::Recovery::RolledBack, kOldVersion},
        JournalState{
            "MarkedWhole",
            QMap<QString, QByteArray>{{"naplo", kPlan}, {"kesz", ""}, {"regi/a.txt", "old a"}},
            kSwappedProduct, InstallJournal::Recovery::Completed, kNewVersion},
        JournalState{"MarkedCleanupHalfDone", QMap<QString, QByteArray>{{"kesz", ""}},
                     kSwappedProduct, InstallJournal::Recovery::Completed, kNewVersion},
        JournalState{"EmptyPlan",
                     QMap<QString, QByteArray>{{"naplo", "vege\n"}},
                     {},
                     InstallJournal::Recovery::RolledBack,
                     kOldVersion},
        JournalState{"EncodedNames",
                     QMap<QString, QByteArray>{
                         {"naplo", "r 0 m%2Fb%20c.txt\nr 0 %C3%A1rv%C3%ADz.txt\nvege\n"},
                         {"regi/m/b c.txt", "old b"},
                         {"regi/árvíz.txt", "old árvíz"}},
                     {{"m/b c.txt", "new b"}, {"árvíz.txt", QByteArray()}},
                     InstallJournal::Recovery::RolledBack,
                     kOldVersion},
        JournalState{"PlanWithoutEnd",
                     QMap<QString, QByteArray>{{"naplo", "r 0 a.txt\n"}, {"regi/a.txt", "old a"}},
                     {{"a.txt", QByteArray()}},
                     std::nullopt,
                     {"m/", "m/b c.txt=old b", "árvíz.txt=old árvíz"}},
        JournalState{"PlanLeavingTheFolder",
                     QMap<QString, QByteArray>{{"naplo", "n 0 ..%2Fkivul.txt\nvege\n"}},
                     {},
                     std::nullopt,
                     kOldVersion},
        JournalState{"PlanWithAbsolutePath",
                     QMap<QString, QByteArray>{{"naplo", "n 0 %2Fetc%2Fx\nvege\n"}},
                     {},
                     std::nullopt,
                     kOldVersion},
        JournalState{"PlanWithUnknownStep",
                     QMap<QString, QByteArray>{{"naplo", "x 0 a.txt\nvege\n"}},
                     {},
                     std::nullopt,
                     kOldVersion},
        JournalState{"PlanWithBadMode",
                     QMap<QString, QByteArray>{{"naplo", "d 7z5 n\nvege\n"}},
                     {},
                     std::nullopt,
                     kOldVersion},
        JournalState{"PlanWithMissingField",
                     QMap<QString, QByteArray>{{"naplo", "n a.txt\nvege\n"}},
                     {},
                     std::nullopt,
                     kOldVersion}),
    [](const ::testing::TestParamInfo<JournalState>& info) { return info.param.name; });

// Another account's object at one of the journal's own names: never followed or waited on,
// cleared (the owner told the path) or refused, and the product ends as the old version or
// the new one; the next install succeeds.
struct ForeignJournalRow {
    const char* name;
    // Relative to the folder that holds the product folder.
    const char* at;
    Planted kind;
};

void PrintTo(const ForeignJournalRow& row, std::ostream* out) {
    *out << row.name;
}

class ForeignJournalTest : public InstallJournalTest,
                           public ::testing::WithParamInterface<ForeignJournalRow> {
protected:
    void SetUp() override {
        Write(root_ + "kint.txt", "outside");
        Write(root_ + "kint/x.txt", "outside");
        owner_.generation = 7;
        owner_.stillHeld = [] { return true; };
        owner_.cleared = [this](const QString& path) { cleared_ << path; };
    }

    void PlantHere() {
        Plant(root_ + GetParam().at, GetParam().kind, root_ + "kint.txt", root_ + "kint");
    }

    // A whole install of the new version, which takes its places.
    void InstallNew(const InstallJournal::StepHook& hook = {}) {
        InstallJournal journal(product_, hook, owner_);
        const QString staging = journal.BeginStaging();
        Write(staging + "a.txt", "new a");
        Write(staging + "n/d.txt", "new d");
        journal.Swap({});
        journal.Finish();
    }

    void TearDown() override {
        EXPECT_EQ(Tree(root_ + "kint/"), QStringList{"x.txt=outside"});
        EXPECT_EQ(ReadBytes(root_ + "kint.txt"), "outside");
    }

    InstallJournal::Owner owner_;
    QStringList cleared_;
};

TEST_P(ForeignJournalTest, RecoveryClearsItAndTheInstallSucceeds) {
    const QString at = root_ + GetParam().at;
    const bool markOrGeneration = at.startsWith(journal_);
    if (markOrGeneration) {
        // A run stopped after its first file was set aside, before it took its place.
        Write(journal_ + "naplo", kPlan);
        Write(journal_ + "regi/a.txt", "old a");
        Write(journal_ + "uj/a.txt", "new a");
        QFile::remove(product_ + "a.txt");
    }
    PlantHere();
    EXPECT_EQ(InstallJournal(product_, {}, owner_).Recover(),
              markOrGeneration ? InstallJournal::Recovery::RolledBack
                               : InstallJournal::Recovery::Nothing);
    EXPECT_EQ(Tree(product_), kOldVersion);
    EXPECT_FALSE(QFileInfo(journal_.chopped(1)).exists() ||
                 QFileInfo(journal_.chopped(1)).isSymLink());
    // The mark is only ever removed; the generation and the journal folder are names the
    // owner takes back.
    if (!at.endsWith("kesz")) {
        EXPECT_EQ(cleared_, QStringList{at});
    }
    InstallNew();
    EXPECT_EQ(Tree(product_), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ForeignJournalTest,
    ::testing::Values(
        ForeignJournalRow{"JournalFolderFifo", ".Kormalva.telepites", Planted::Fifo},
        ForeignJournalRow{"JournalFolderLinkToFile", ".Kormalva.telepites", Planted::LinkToFile},
        ForeignJournalRow{"JournalFolderLinkToFolder", ".Kormalva.telepites",
                          Planted::LinkToFolder},
        ForeignJournalRow{"GenerationFifo", ".Kormalva.telepites/generacio", Planted::Fifo},
        ForeignJournalRow{"GenerationLinkToFile", ".Kormalva.telepites/generacio",
                          Planted::LinkToFile},
        ForeignJournalRow{"GenerationFolder", ".Kormalva.telepites/generacio", Planted::Folder},
        ForeignJournalRow{"DoneMarkFifo", ".Kormalva.telepites/kesz", Planted::Fifo},
        ForeignJournalRow{"DoneMarkLinkToFile", ".Kormalva.telepites/kesz", Planted::LinkToFile},
        ForeignJournalRow{"DoneMarkFolder", ".Kormalva.telepites/kesz", Planted::Folder}),
    [](const auto& info) { return std::string(info.param.name); });

// A link planted at a kept folder once the swap began (such a folder is made only where it is
// missing): the file that would go aside through it is refused naming the link, nothing
// outside is touched, the run rolls back and the next install succeeds.
TEST_F(ForeignJournalTest, LinkAtAKeptFolderIsRefused) {
    const auto linkKeptFolder = [this](const QString& step, int count) {
        if (step == "swap" && count == 0) {
            ASSERT_TRUE(QDir().mkpath(journal_ + "regi"));
            ASSERT_TRUE(QFile::link(root_ + "kint", journal_ + "regi/m"));
        }
    };
    InstallJournal journal(product_, linkKeptFolder, owner_);
    Write(journal.BeginStaging() + "m/b c.txt", "new b");
    try {
        journal.Swap({});
        ADD_FAILURE() << "a file went aside through a link";
    } catch (const Error& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(journal_ + "regi/m")) << e.what();
    }
    EXPECT_EQ(journal.Recover(), InstallJournal::Recovery::RolledBack);
    EXPECT_EQ(Tree(product_), kOldVersion);
    InstallNew();
    EXPECT_EQ(Tree(product_), kNewVersion);
}

// Planted while the files take their places: the generation is taken back and the swap goes
// on; a staged entry that the unpack never makes stops the install before anything changed.
class ForeignDuringSwapTest : public ForeignJournalTest {};

TEST_P(ForeignDuringSwapTest, TheProductIsOldOrNew) {
    const QString at = root_ + GetParam().at;
    const bool staged = at.startsWith(journal_ + "uj/");
    bool planted = false;
    const auto plantOnce = [&](const QString& step, int count) {
        if (step == "swap" && count == 0 && !planted) {
            planted = true;
            // In place of the generation the run wrote.
            QFile::remove(at);
            PlantHere();
        }
    };
    if (staged) {
        InstallJournal journal(product_, {}, owner_);
        const QString staging = journal.BeginStaging();
        Write(staging + "a.txt", "new a");
        PlantHere();
        try {
            journal.Swap({});
            ADD_FAILURE() << "a staged " << GetParam().name << " was taken";
        } catch (const Error& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(at)) << e.what();
        }
        EXPECT_EQ(journal.Recover(), InstallJournal::Recovery::Nothing);
        EXPECT_EQ(Tree(product_), kOldVersion);
        InstallNew();
    } else {
        InstallNew(plantOnce);
        EXPECT_EQ(cleared_, QStringList{at});
    }
    EXPECT_EQ(Tree(product_), kNewVersion);
    EXPECT_FALSE(QFileInfo::exists(journal_));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ForeignDuringSwapTest,
    ::testing::Values(
        ForeignJournalRow{"GenerationFifo", ".Kormalva.telepites/generacio", Planted::Fifo},
        ForeignJournalRow{"GenerationLinkToFile", ".Kormalva.telepites/generacio",
                          Planted::LinkToFile},
        ForeignJournalRow{"GenerationFolder", ".Kormalva.telepites/generacio", Planted::Folder},
        ForeignJournalRow{"StagedFifo", ".Kormalva.telepites/uj/x.dat", Planted::Fifo},
        ForeignJournalRow{"StagedLinkToFile", ".Kormalva.telepites/uj/x.dat", Planted::LinkToFile},
        ForeignJournalRow{"StagedLinkToFolder", ".Kormalva.telepites/uj/x.dat",
                          Planted::LinkToFolder}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
