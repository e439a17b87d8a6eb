#include "shared_seats.h"

#include "agent/agent_texts.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

using agent_texts::kDownloadFinished;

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
        QFile::remove(path_);
        const std::string native = QFile::encodeName(path_).toStdString();
        const QString outside = base_ + "kint/";
        QDir().mkpath(outside);
        WriteBytes(outside + "x.dat", "outside");
        switch (GetParam().kind) {
        case Planted::Fifo:
            ASSERT_EQ(::mkfifo(native.c_str(), 0666), 0);
            break;
        case Planted::LinkToFile:
            ASSERT_EQ(::symlink(QFile::encodeName(outside + "x.dat").constData(), native.c_str()),
                      0);
            break;
        case Planted::LinkToFolder:
            ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), native.c_str()), 0);
            break;
        case Planted::Folder:
            ASSERT_TRUE(QDir().mkpath(path_));
            WriteBytes(path_ + "/x.dat", "planted");
            break;
        }
        const Member other = UnusedMember(1);
        ASSERT_EQ(::lchown(native.c_str(), other.uid, other.shared), 0);
        if (GetParam().kind == Planted::Folder) {
            // Its content is the other member's alone.
            ASSERT_TRUE(GiveTo(path_ + "/x.dat", {other.uid, other.shared}, 0644));
            ::chmod(native.c_str(), 0755);
        }
        outsideTree_ = TreeOf(outside);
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
        QFileInfo planted(path_);
        if (planted.isDir() && !planted.isSymLink()) {
            QDir(path_).removeRecursively();
        } else {
            QFile::remove(path_);
        }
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

} // namespace
} // namespace km::test
