#include "shared_seats.h"

#include "agent/journal_place.h"
#include "support/network_drive.h"

#include "agent/agent_texts.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

using agent_texts::kDownloadFinished;
using agent_texts::kPreviousVersionRestored;

// What another member puts where the agent reads or writes a file.
enum class Planted { Fifo, LinkToFile, LinkToFolder, Folder };

struct NameRow {
    const char* name;
    // Below the seat's exe folder; "{key}" stands for the partial download's key.
    const char* path;
    Planted kind;
    // The agent's own name: cleared and the work done in the same run. Else the run fails
    // with a line that names the path, and the next one succeeds once the object is gone.
    bool owned;
};

void PrintTo(const NameRow& row, std::ostream* out) {
    *out << row.name;
}

// Replaces what is at the path with the other member's object of the kind; the links point
// to outside/x.dat and to outside itself.
void PlantAt(const QString& path, Planted kind, const QString& outside, const Member& other) {
    QFile::remove(path);
    const std::string native = QFile::encodeName(path).toStdString();
    QDir().mkpath(outside);
    WriteBytes(outside + "x.dat", "outside");
    switch (kind) {
    case Planted::Fifo:
        ASSERT_EQ(::mkfifo(native.c_str(), 0666), 0);
        break;
    case Planted::LinkToFile:
        ASSERT_EQ(::symlink(QFile::encodeName(outside + "x.dat").constData(), native.c_str()), 0);
        break;
    case Planted::LinkToFolder:
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), native.c_str()), 0);
        break;
    case Planted::Folder:
        ASSERT_TRUE(QDir().mkpath(path));
        WriteBytes(path + "/x.dat", "planted");
        break;
    }
    ASSERT_EQ(::lchown(native.c_str(), other.uid, other.shared), 0);
    if (kind == Planted::Folder) {
        // Its content is the other member's alone.
        ASSERT_TRUE(GiveTo(path + "/x.dat", {other.uid, other.shared}, 0644));
        ::chmod(native.c_str(), 0755);
    }
}

// Removes what PlantAt put at the path.
void RemovePlanted(const QString& path) {
    const QFileInfo planted(path);
    if (planted.isDir() && !planted.isSymLink()) {
        QDir(path).removeRecursively();
    } else {
        QFile::remove(path);
    }
}

class ForeignNamesTest : public SharedSeatsTest, public ::testing::WithParamInterface<NameRow> {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        seat_ = &AddSeat("A");
        // The exe folder is the group's, as a machine-wide installation's is.
        const gid_t group = UnusedMember(0).shared;
        ASSERT_TRUE(RunTool("chgrp", {"-R", QString::number(group), seat_->exe}));
        ASSERT_TRUE(RunTool("chmod", {"2775", seat_->exe}));
        Offer(*seat_, "2.0.0");
        // The folders the rows plant into, as the member's agent makes them.
        const QString folder = seat_->exe + "Archiv/KM2.0.0";
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(
            RunTool("chown", {"-R", QStringLiteral("%1:%2").arg(seat_->member.uid).arg(group),
                              seat_->exe + "Archiv"}));
        ASSERT_TRUE(RunTool("chmod", {"2775", seat_->exe + "Archiv", folder}));
        archive_ = folder + "/Kormalva-2.0.0.zip";
        const QString key =
            QString::fromLatin1(DigestFile(web_ + "Kormalva-2.0.0.zip").sha256Hex.left(16));
        path_ = seat_->exe + QString::fromLatin1(GetParam().path).replace("{key}", key);
        product_before_ = TreeOf(product_);
    }

    // Another member's object at path_, in a folder of the group.
    void Plant() {
        if (QFileInfo(path_).isFile()) {
            original_ = ReadBytes(path_);
        }
        PlantAt(path_, GetParam().kind, base_ + "kint/", UnusedMember(1));
        outsideTree_ = TreeOf(base_ + "kint/");
    }

    // Downloads the offered product as the seat's member; the run's last line of its outcome.
    QString RunDownload() {
        const auto agent = Start(*seat_);
        agent->Send(CMD_DOWNLOAD_PRODUCT);
        QString outcome;
        const bool ended = PumpUntil(
            [&] {
                for (const QString& line : Logged(*agent)) {
                    if (line == kDownloadFinished ||
                        line.startsWith(agent_texts::kProductDownloadFailed) ||
                        line.startsWith(agent_texts::kBackupFailed)) {
                        outcome = line;
                        return true;
                    }
                }
                return false;
            },
            20000);
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
        lastLog_ = Logged(*agent);
        EXPECT_TRUE(ended) << lastLog_.join('\n').toStdString();
        return outcome;
    }

    Seat* seat_ = nullptr;
    QString archive_;
    QString path_;
    QMap<QString, QString> product_before_;
    QMap<QString, QString> outsideTree_;
    QStringList lastLog_;
    // What a name not the agent's held before the object took its place.
    std::optional<QByteArray> original_;
};

TEST_P(ForeignNamesTest, EndsAtOnceAndTheNextRunSucceeds) {
    Plant();
    const QString outcome = RunDownload();
    if (GetParam().owned) {
        EXPECT_EQ(outcome, kDownloadFinished) << lastLog_.join('\n').toStdString();
        EXPECT_TRUE(lastLog_.contains(agent_texts::kForeignEntryRemoved + path_))
            << lastLog_.join('\n').toStdString();
    } else {
        EXPECT_TRUE(outcome.startsWith(agent_texts::kProductDownloadFailed))
            << outcome.toStdString();
        EXPECT_TRUE(outcome.contains(path_)) << outcome.toStdString();
        RemovePlanted(path_);
        if (original_) {
            WriteBytes(path_, *original_);
            EXPECT_TRUE(GiveTo(path_, {seat_->member.uid, seat_->member.primary}, 0664));
        }
        EXPECT_EQ(RunDownload(), kDownloadFinished) << lastLog_.join('\n').toStdString();
    }
    EXPECT_EQ(ReadBytes(archive_), ReadBytes(web_ + "Kormalva-2.0.0.zip"));
    EXPECT_EQ(TreeOf(product_), product_before_);
    EXPECT_EQ(TreeOf(base_ + "kint/"), outsideTree_);
    // Nothing half-written stays behind under the agent's names.
    for (const QString& left :
         QDir(seat_->exe + "Archiv/KM2.0.0")
             .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        EXPECT_TRUE(left == "Kormalva-2.0.0.zip" || left.contains(".idegen-"))
            << left.toStdString();
    }
}

std::vector<NameRow> Rows() {
    struct Place {
        const char* name;
        const char* path;
        bool owned;
    };
    const Place places[] = {
        {"partial", "Archiv/KM2.0.0/.Kormalva-2.0.0.zip.letoltes-{key}", true},
        {"partial_validators", "Archiv/KM2.0.0/.Kormalva-2.0.0.zip.letoltes-{key}.jel", true},
        {"downloaded_file", "Archiv/KM2.0.0/Kormalva-2.0.0.zip", true},
        {"log", "Archiv/Logolas.log", true},
        {"cached_descriptor", "Verzio.txt", false},
        {"accepted_record", "Verzio.txt.sig", false},
        {"maker_keys", "KMkiado.pub", false},
    };
    const std::pair<const char*, Planted> kinds[] = {{"fifo", Planted::Fifo},
                                                     {"link_to_file", Planted::LinkToFile},
                                                     {"link_to_folder", Planted::LinkToFolder},
                                                     {"folder", Planted::Folder}};
    static std::vector<std::string> names;
    std::vector<NameRow> rows;
    names.reserve(std::size(places) * std::size(kinds));
    for (const Place& place : places) {
        for (const auto& [kindName, kind] : kinds) {
            names.push_back(std::string(place.name) + "_" + kindName);
            rows.push_back({names.back().c_str(), place.path, kind, place.owned});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Names, ForeignNamesTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Another member's object at an installed product file during a full install, the agent run
// by a member of the group or by root: the in-use test and the backup neither block on it nor
// follow it out, the run ends at once with the old version exactly (what a link points to
// untouched), and the next install goes through once the object is gone.
struct ProductRow {
    const char* name;
    // Below the product folder.
    const char* path;
    Planted kind;
    bool asMember;
};

void PrintTo(const ProductRow& row, std::ostream* out) {
    *out << row.name;
}

class ProductObjectsTest : public SharedSeatsTest,
                           public ::testing::WithParamInterface<ProductRow> {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        seat_ = &AddSeat("A");
        path_ = product_ + GetParam().path;
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(path_).constData(), &info), 0);
        originalMode_ = info.st_mode & 07777;
        original_ = ReadBytes(path_);
        PlantAt(path_, GetParam().kind, base_ + "kint/", UnusedMember(1));
        outsideTree_ = TreeOf(base_ + "kint/");
        productBefore_ = TreeOf(product_);
    }

    std::unique_ptr<AgentProgram> StartAgent() {
        if (GetParam().asMember) {
            return Start(*seat_);
        }
        auto agent = std::make_unique<AgentProgram>(seat_->exe);
        agent->SetEnvironment("DISPLAY", seat_->display->Name());
        agent->SetEnvironment("QT_QPA_PLATFORM", "xcb");
        // The display's libraries keep caches the leak check would count.
        agent->SetEnvironment("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0");
        logStart_.insert(agent.get(), agent->LogMessages().size());
        agent->Start({"rejtve2"});
        return agent;
    }

    // Asks for the install of the version and presses the start button where it is enabled;
    // the run's last line of its outcome, or empty when the button stayed disabled.
    QString RunInstall(const QString& version) {
        Offer(*seat_, version);
        const auto agent = StartAgent();
        agent->Send(CMD_REQUEST_INSTALL);
        QString outcome;
        // A button that a product in use keeps disabled is never taken.
        if (Press(*seat_, *agent, 8000)) {
            const QStringList ends = {agent_texts::kInstallFinished, kPreviousVersionRestored,
                                      agent_texts::kRestoreFailed, agent_texts::kBackupFailed,
                                      agent_texts::kProductInUse};
            const bool ended = PumpUntil(
                [&] {
                    for (const QString& line : Logged(*agent)) {
                        for (const QString& end : ends) {
                            if (line.startsWith(end)) {
                                outcome = line;
                                return true;
                            }
                        }
                    }
                    return false;
                },
                20000);
            EXPECT_TRUE(ended) << Logged(*agent).join('\n').toStdString();
        }
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
        lastLog_ = Logged(*agent);
        return outcome;
    }

    Seat* seat_ = nullptr;
    QString path_;
    QByteArray original_;
    unsigned originalMode_ = 0;
    QMap<QString, QString> productBefore_;
    QMap<QString, QString> outsideTree_;
    QStringList lastLog_;
};

TEST_P(ProductObjectsTest, TheInstallEndsAtOnceAndTheNextSucceeds) {
    const QString outcome = RunInstall("2.0.0");
    const std::string log = (outcome + "\n---\n" + lastLog_.join('\n')).toStdString();
    // The program counts as in use, so its button stays disabled; or the install is refused
    // with the cause naming the object, and the old version put back.
    if (!outcome.isEmpty() || QString::fromLatin1(GetParam().path) != kProductExe) {
        EXPECT_EQ(outcome, kPreviousVersionRestored) << log;
        const QStringList causes = lastLog_.filter(agent_texts::kFailureCause);
        ASSERT_EQ(causes.size(), 1) << log;
        EXPECT_TRUE(causes.first().contains(path_)) << log;
    }
    EXPECT_EQ(TreeOf(product_), productBefore_) << log;
    EXPECT_EQ(TreeOf(base_ + "kint/"), outsideTree_) << log;

    RemovePlanted(path_);
    if (!QFileInfo::exists(path_)) {
        WriteBytes(path_, original_, originalMode_);
        EXPECT_TRUE(GiveTo(path_, {0, UnusedMember(0).shared}, originalMode_));
    }
    EXPECT_EQ(RunInstall("3.0.0"), agent_texts::kInstallFinished)
        << lastLog_.join('\n').toStdString();
    ExpectProductIs("3.0.0");
    EXPECT_EQ(TreeOf(base_ + "kint/"), outsideTree_);
}

std::vector<ProductRow> ProductRows() {
    const std::pair<const char*, const char*> places[] = {{"program", "Kormalva"},
                                                          {"data_file", "adat/a.dat"}};
    const std::pair<const char*, Planted> kinds[] = {{"fifo", Planted::Fifo},
                                                     {"link_to_file", Planted::LinkToFile},
                                                     {"link_to_folder", Planted::LinkToFolder},
                                                     {"folder", Planted::Folder}};
    static std::vector<std::string> names;
    std::vector<ProductRow> rows;
    names.reserve(std::size(places) * std::size(kinds) * 2);
    for (const bool asMember : {true, false}) {
        for (const auto& [placeName, place] : places) {
            for (const auto& [kindName, kind] : kinds) {
                names.push_back(std::string(placeName) + "_" + kindName +
                                (asMember ? "_member" : "_root"));
                rows.push_back({names.back().c_str(), place, kind, asMember});
            }
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Installed, ProductObjectsTest, ::testing::ValuesIn(ProductRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same objects at the agent's own names on a network drive (sshfs over a loopback sshd,
// mounted with the member's login): the product folder's install journal and, in a downloads
// folder on that drive, the partial download. Cleared, and the work done in the same run.
struct NetworkRow {
    const char* name;
    // Below the drive as this machine holds it; "{key}" stands for the partial's key.
    const char* path;
    Planted kind;
    bool install;
};

void PrintTo(const NetworkRow& row, std::ostream* out) {
    *out << row.name;
}

class NetworkNamesTest : public SharedSeatsTest, public ::testing::WithParamInterface<NetworkRow> {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const Member member = UnusedMember(0);
        const gid_t group = member.shared;
        // The hidden folder and a downloads folder of the group, as earlier runs left them.
        for (const QString& folder :
             {product_ + JournalPlace::kHiddenFolder, drive_ + "letoltes/KM2.0.0"}) {
            ASSERT_TRUE(QDir().mkpath(folder));
        }
        ASSERT_TRUE(RunTool("chgrp", {"-R", QString::number(group), drive_ + "letoltes",
                                      product_ + JournalPlace::kHiddenFolder}));
        ASSERT_TRUE(RunTool(
            "chmod", {"-R", "2775", drive_ + "letoltes", product_ + JournalPlace::kHiddenFolder}));
        mount_ = base_ + "hálózatA/";
        network_ = std::make_unique<SshfsDrive>(drive_, base_ + "ssh/",
                                                QStringList{QStringLiteral("%1=%2:%3:%4")
                                                                .arg(mount_)
                                                                .arg(member.uid)
                                                                .arg(member.primary)
                                                                .arg(group)});
        if (!network_->Refusal().isEmpty()) {
            GTEST_SKIP() << network_->Refusal().toStdString();
        }
        ASSERT_TRUE(network_->Mounted());
        seat_ = &AddSeat("A", {"LeoltesekHelye=" + mount_ + "letoltes/"}, mount_);
        const QString key =
            QString::fromLatin1(DigestFile(web_ + "Kormalva-2.0.0.zip").sha256Hex.left(16));
        const QString path = QString::fromLatin1(GetParam().path).replace("{key}", key);
        PlantAt(drive_ + path, GetParam().kind, base_ + "kint/", UnusedMember(1));
        seen_ = mount_ + path;
        outsideTree_ = TreeOf(base_ + "kint/");
    }

    Seat* seat_ = nullptr;
    QString mount_;
    QString seen_;
    QMap<QString, QString> outsideTree_;
    std::unique_ptr<SshfsDrive> network_;
};

TEST_P(NetworkNamesTest, ClearedAndTheWorkDoneInTheSameRun) {
    Offer(*seat_, "2.0.0");
    const auto agent = Start(*seat_);
    if (GetParam().install) {
        agent->Send(CMD_REQUEST_INSTALL);
        ASSERT_TRUE(Press(*seat_, *agent)) << Logged(*agent).join('\n').toStdString();
        EXPECT_TRUE(WaitForLine(*agent, agent_texts::kInstallFinished, 20000));
    } else {
        agent->Send(CMD_DOWNLOAD_PRODUCT);
        EXPECT_TRUE(WaitForLine(*agent, kDownloadFinished, 20000));
    }
    agent->Send(CMD_CLOSE);
    EXPECT_TRUE(agent->EndedCleanly());
    const QStringList log = Logged(*agent);
    EXPECT_TRUE(log.contains(agent_texts::kForeignEntryRemoved + seen_))
        << log.join('\n').toStdString();
    EXPECT_EQ(TreeOf(base_ + "kint/"), outsideTree_);
    if (GetParam().install) {
        ExpectProductIs("2.0.0");
    } else {
        EXPECT_EQ(ReadBytes(drive_ + "letoltes/KM2.0.0/Kormalva-2.0.0.zip"),
                  ReadBytes(web_ + "Kormalva-2.0.0.zip"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sshfs, NetworkNamesTest,
    ::testing::Values(
        NetworkRow{"journal_fifo", "Kormalva/.telepites/naplo", Planted::Fifo, true},
        NetworkRow{"journal_link", "Kormalva/.telepites/naplo", Planted::LinkToFolder, true},
        NetworkRow{"partial_fifo", "letoltes/KM2.0.0/.Kormalva-2.0.0.zip.letoltes-{key}",
                   Planted::Fifo, false},
        NetworkRow{"partial_link", "letoltes/KM2.0.0/.Kormalva-2.0.0.zip.letoltes-{key}",
                   Planted::LinkToFile, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The downloads and the backups on an exFAT stick (no owners, modes or hard links) that the
// account running the agent does not own: half of the archive is there from a cut transfer,
// the rest is asked for, and the backup is written beside it.
class ExfatDownloadsTest : public SharedSeatsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (!MountStick()) {
            return;
        }
        seat_ = &AddSeat("A", {"LeoltesekHelye=" + stickFolder_, "MentesekHelye=" + stickFolder_});
    }

    // Offers the version through the test server's fixed-validator ranges, so that kept
    // bytes are continued.
    void OfferResumable(const QString& version) {
        Offer(*seat_, version);
        const QString archive = web_ + "Kormalva-" + version + ".zip";
        WriteTextLines(
            seat_->exe + "Verzio.txt",
            {"Kormalva Verzio=" + version,
             "kormalva Cim=" + server_->BaseUrl() + "anyrange/" + QFileInfo(archive).fileName()});
        WriteBytes(seat_->exe + "Verzio.txt.sig",
                   maker_.DescriptorRecordText(ReadBytes(seat_->exe + "Verzio.txt"),
                                               releases_.value(version), {{"product", archive}}));
        ASSERT_TRUE(RunTool(
            "chown",
            {"-R", QStringLiteral("%1:%2").arg(seat_->member.uid).arg(seat_->member.primary),
             seat_->exe}));
    }

    Seat* seat_ = nullptr;
};

TEST_P(ExfatDownloadsTest, AResumedDownloadAndABackupSucceed) {
    const bool asMember = GetParam();
    OfferResumable("2.0.0");
    const QByteArray archive = ReadBytes(web_ + "Kormalva-2.0.0.zip");
    const QString folder = stickFolder_ + "KM2.0.0/";
    const QString partial =
        folder + ".Kormalva-2.0.0.zip.letoltes-" +
        QString::fromLatin1(DigestFile(web_ + "Kormalva-2.0.0.zip").sha256Hex.left(16));
    QDir().mkpath(folder);
    WriteBytes(partial, archive.left(archive.size() / 2));
    WriteBytes(partial + ".jel", "ETag: \"fixed\"\nLast-Modified: \n");

    QStringList log;
    if (asMember) {
        const auto agent = Start(*seat_);
        agent->Send(CMD_DOWNLOAD_PRODUCT);
        EXPECT_TRUE(WaitForLine(*agent, kDownloadFinished, 20000));
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
        log = Logged(*agent);
    } else {
        AgentProgram agent(seat_->exe);
        agent.SetEnvironment("QT_QPA_PLATFORM", "offscreen");
        agent.Start({"rejtve2"});
        agent.Send(CMD_DOWNLOAD_PRODUCT);
        EXPECT_TRUE(
            PumpUntil([&] { return agent.LogMessages().contains(kDownloadFinished); }, 20000))
            << agent.LogMessages().join('\n').toStdString();
        agent.Send(CMD_CLOSE);
        EXPECT_TRUE(agent.EndedCleanly());
        log = agent.LogMessages();
    }
    EXPECT_EQ(log.filter("letöltés folytatódik - ").size(), 1) << log.join('\n').toStdString();
    EXPECT_EQ(ReadBytes(folder + "Kormalva-2.0.0.zip"), archive);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Kormalva-2.0.0.zip"});
    const QStringList backups =
        QDir(stickFolder_).entryList({kBackupFolderName + "*.zip"}, QDir::Files);
    ASSERT_EQ(backups.size(), 1) << backups.join(' ').toStdString();
    const QStringList names = ArchiveNames(stickFolder_ + backups.first());
    EXPECT_TRUE(names.contains("Kormalva") && names.contains("adat/a.dat"))
        << names.join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Accounts, ExfatDownloadsTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "member" : "root");
                         });

// The exe folder itself on the exFAT stick, run by a member who does not own the mount and by
// root: a check that accepts a new release (a new key too, so every kept file changes) keeps
// all of them, and the download-only run after it downloads and backs up on the stick.
class ExfatExeFolderTest : public SharedSeatsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Room for the program, built with the sanitizers.
        if (!MountStick(qint64(256) << 20)) {
            return;
        }
        seat_ = &AddSeat("A");
        const QString exe = stickFolder_ + "exe/";
        ASSERT_TRUE(QDir().mkpath(exe));
        for (const char* name : {"KMkiado.pub", "KMfigyelo.ini"}) {
            ASSERT_TRUE(QFile::copy(seat_->exe + name, exe + name));
        }
        // Copied as an installer would; the test's own copy keeps to local folders.
        ASSERT_TRUE(RunTool("cp", {BinFile("KMletolto"), exe}));
        seat_->exe = exe;
        // Release 1 offering 2.0.0 accepted here before.
        WriteTextLines(
            exe + "Verzio.txt",
            {"Kormalva Verzio=2.0.0", "kormalva Cim=" + server_->BaseUrl() + "Kormalva-2.0.0.zip"});
        WriteBytes(exe + "Verzio.txt.sig",
                   maker_.DescriptorRecordText(ReadBytes(exe + "Verzio.txt"), 1,
                                               {{"product", web_ + "Kormalva-2.0.0.zip"}}));
        WriteBytes(exe + "Kiadasszam.txt", "Kiadasszam=1\r\n");
        // Release 2 offers 3.0.0 and adds a key.
        WriteTextLines(
            web_ + "Verzio.txt",
            {"Kormalva Verzio=3.0.0", "kormalva Cim=" + server_->BaseUrl() + "Kormalva-3.0.0.zip"});
        WriteBytes(web_ + "Verzio.txt.sig",
                   maker_.DescriptorRecordText(ReadBytes(web_ + "Verzio.txt"), 2,
                                               {{"product", web_ + "Kormalva-3.0.0.zip"}}, {},
                                               {maker_.PublicKey(), next_.PublicKey()}));
    }

    std::unique_ptr<AgentProgram> StartChecking() {
        if (GetParam()) {
            return Start(*seat_, {}, {"Kézzel"});
        }
        auto agent = std::make_unique<AgentProgram>(seat_->exe);
        logStart_.insert(agent.get(), 0);
        agent->Start({"Kézzel"});
        return agent;
    }

    Seat* seat_ = nullptr;
    const TestMaker next_;
};

TEST_P(ExfatExeFolderTest, TheCheckKeepsEveryFileAndTheDownloadFollows) {
    const QString exe = seat_->exe;
    const auto agent = StartChecking();
    ASSERT_TRUE(WaitForLine(*agent, agent_texts::kCheckFinished, 20000));
    EXPECT_EQ(Logged(*agent).filter(agent_texts::kDescriptorFailed), QStringList());
    EXPECT_EQ(ReadBytes(exe + "Verzio.txt"), ReadBytes(web_ + "Verzio.txt"));
    EXPECT_EQ(ReadBytes(exe + "Verzio.txt.sig"), ReadBytes(web_ + "Verzio.txt.sig"));
    EXPECT_EQ(ReadBytes(exe + "KMkiado.pub").count('\n'), 2);
    EXPECT_EQ(ReadBytes(exe + "Kiadasszam.txt"), "Kiadasszam=2\r\n");

    agent->Send(CMD_DOWNLOAD_PRODUCT);
    EXPECT_TRUE(WaitForLine(*agent, kDownloadFinished, 20000));
    agent->Send(CMD_CLOSE);
    EXPECT_TRUE(agent->EndedCleanly());
    EXPECT_EQ(ReadBytes(exe + "Archiv/KM3.0.0/Kormalva-3.0.0.zip"),
              ReadBytes(web_ + "Kormalva-3.0.0.zip"));
    const QStringList backups =
        QDir(exe + kBackupFolderPath).entryList({kBackupFolderName + "*.zip"}, QDir::Files);
    ASSERT_EQ(backups.size(), 1) << backups.join(' ').toStdString();
    EXPECT_TRUE(ArchiveNames(exe + kBackupFolderPath + "/" + backups.first()).contains("Kormalva"));
    // No temporary name left anywhere in the exe folder.
    QDirIterator it(exe, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        EXPECT_FALSE(name.startsWith('.')) << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, ExfatExeFolderTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "member" : "root");
                         });

} // namespace
} // namespace km::test
