#include "agent/journal_place.h"
#include "agent_fixture.h"
#include "delta_releases.h"
#include "platform/install_lock.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

namespace km::test {
namespace {

const QString kDeltaName = "KorMalva200-1.0.0.delta";
const QString kDeltaUsed = "Különbségfájl használva (1.0.0 -> 2.0.0): ";
const QString kFallback = "A különbségfájl nem használható, a teljes csomag következik: ";

// 2.0.0 published by kmkiado with a delta from 1.0.0 on the test server; 1.0.0 installed.
class AgentDeltaTest : public AgentFixture {
public:
    AgentDeltaTest() : work_(QString::fromStdString(workDir_.folder())), releases_(work_) {
        releases_.Publish(web_, server_.BaseUrl(), {releases_.OldArchive()});
        QFile::remove(exe_ + "KMkiado.pub");
        QFile::copy(releases_.PublicKeyFile(), exe_ + "KMkiado.pub");
        releases_.InstallOld(product_);
        releases_.InstallOld(work_ + "Kormalva/");
        releases_.InstallNewInFull(work_ + "Kormalva/");
        newTree_ = TreeOf(work_ + "Kormalva/");
    }

    // A version check, the watcher's request and the user's permission.
    void CheckAndInstall() {
        StartAgent("rejtve2");
        agent_->CheckVersion();
        agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
        ASSERT_TRUE(view_.buttonEnabled);
        agent_->Button2Click();
    }

    QStringList Downloads() const {
        return QDir(exe_ + "Archiv/KM2.0.0").entryList(QDir::Files | QDir::Hidden);
    }

    bool Fetched(const QString& name) const {
        return LogMessages().contains("letöltés indul - " + name);
    }

    TempDir workDir_;
    QString work_;
    DeltaReleases releases_;
    QMap<QString, QString> newTree_;
};

TEST_F(AgentDeltaTest, InstallsThroughTheDeltaWhatTheFullArchiveWouldGive) {
    CheckAndInstall();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
    EXPECT_TRUE(TreeOf(product_) == newTree_);
    EXPECT_TRUE(Fetched(kDeltaName));
    EXPECT_FALSE(Fetched("KorMalva200.zip"));
    EXPECT_EQ(Downloads(), QStringList{kDeltaName});
    EXPECT_TRUE(QFileInfo::exists(exe_ + "Archiv/ElozoMentes/ElozoMentes_1.0.0.zip"));
    const QString used = LastLogLine(kDeltaUsed);
    ASSERT_FALSE(used.isEmpty());
    const qint64 full = QFileInfo(web_ + "KorMalva200.zip").size();
    const qint64 delta = QFileInfo(web_ + kDeltaName).size();
    EXPECT_EQ(used, kDeltaUsed + QString("%1 bájt letöltve a teljes csomag %2 bájtja helyett, %3 "
                                         "bájt megtakarítva")
                                     .arg(delta)
                                     .arg(full)
                                     .arg(full - delta));
    EXPECT_EQ(QDir(drive_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Kormalva"});
}

TEST_F(AgentDeltaTest, WhatDoesNotFitFallsBackToTheFullArchive) {
    const struct {
        const char* why;
        std::function<void(AgentDeltaTest&)> arrange;
        QString says;
    } cases[] = {
        {"a file changed locally",
         [](AgentDeltaTest& t) { WriteBytes(t.product_ + "azonos.bin", "saját"); },
         "a telepített fájl helyben módosult: azonos.bin"},
        {"a file missing", [](AgentDeltaTest& t) { QFile::remove(t.product_ + "Kormalva"); },
         "a telepített fájl hiányzik vagy nem olvasható: Kormalva"},
        {"another version installed",
         [](AgentDeltaTest& t) {
             WriteBytes(t.product_ + "Verzio.txt", "Kormalva Verzio=_1.5.0\r\n");
         },
         "nincs különbségfájl a telepített verzióról: 1.5.0"},
        {"a tampered delta",
         [](AgentDeltaTest& t) {
             QByteArray bytes = ReadBytes(t.web_ + kDeltaName);
             bytes.replace("Verzio=2.0.0", "Verzio=6.6.6");
             WriteBytes(t.web_ + kDeltaName, bytes);
         },
         "ellenőrzőösszege eltér az aláírtól"},
        {"no delta record", [](AgentDeltaTest& t) { QFile::remove(t.web_ + "Verzio.delta.sig"); },
         "a kiadás nem kínál különbségfájlt: "},
        {"a record signed by another key",
         [](AgentDeltaTest& t) {
             DeltaReleases other(t.work_ + "other/");
             other.Publish(t.work_ + "other/rel/", t.server_.BaseUrl(), {other.OldArchive()});
             QFile::remove(t.web_ + "Verzio.delta.sig");
             QFile::copy(t.work_ + "other/rel/Verzio.delta.sig", t.web_ + "Verzio.delta.sig");
         },
         "Az aláírás érvénytelen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        QDir(drive_ + "Kormalva").removeRecursively();
        QDir(exe_ + "Archiv").removeRecursively();
        QFile::remove(web_ + "Verzio.delta.sig");
        QFile::remove(web_ + kDeltaName);
        releases_.Publish(web_, server_.BaseUrl(), {releases_.OldArchive()});
        releases_.InstallOld(product_);
        channel_.statuses.clear();
        c.arrange(*this);
        CheckAndInstall();
        EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
        EXPECT_TRUE(TreeOf(product_) == newTree_);
        const QString line = LastLogLine(kFallback);
        EXPECT_TRUE(line.contains(c.says)) << line.toStdString();
        EXPECT_TRUE(LastLogLine(kDeltaUsed).isEmpty());
        EXPECT_TRUE(Fetched("KorMalva200.zip"));
        EXPECT_EQ(Downloads(), QStringList{"KorMalva200.zip"});
    }
}

TEST_F(AgentDeltaTest, TamperedDeltaWithoutTheFullArchiveChangesNothing) {
    QByteArray bytes = ReadBytes(web_ + kDeltaName);
    bytes.replace("Verzio=2.0.0", "Verzio=6.6.6");
    WriteBytes(web_ + kDeltaName, bytes);
    QFile::remove(web_ + "KorMalva200.zip");
    const QMap<QString, QString> before = TreeOf(drive_);
    CheckAndInstall();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALL_FAILED}));
    EXPECT_TRUE(TreeOf(drive_) == before);
    EXPECT_EQ(Downloads(), QStringList());
    EXPECT_FALSE(LastLogLine("Hiba az új verzió letöltése közben: ").isEmpty());
}

// The installed files the delta reads lie behind a link to a copy outside the product
// folder: nothing is read through it, the full archive then refuses the link by name, and
// nothing outside changes.
TEST_F(AgentDeltaTest, ALinkOutIsNeitherReadNorFollowed) {
    const QString outside = work_ + "kint/";
    QDir().mkpath(outside);
    ASSERT_TRUE(QDir().rename(product_ + "adat", outside + "adat"));
    ASSERT_TRUE(QFile::link(outside + "adat", product_ + "adat"));
    const QMap<QString, QString> outsideBefore = TreeOf(outside);
    const QMap<QString, QString> productBefore = TreeOf(product_);
    CheckAndInstall();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALL_FAILED}));
    EXPECT_TRUE(LastLogLine(kFallback).contains("nem olvasható: adat/"))
        << LastLogLine(kFallback).toStdString();
    EXPECT_TRUE(LastLogLine(kDeltaUsed).isEmpty());
    const QString cause = LastLogLine("A hiba oka: ");
    EXPECT_TRUE(cause.contains("hivatkozás (link)") && cause.contains(product_ + "adat"))
        << cause.toStdString();
    EXPECT_TRUE(TreeOf(outside) == outsideBefore);
    EXPECT_TRUE(TreeOf(product_) == productBefore);
}

// Another agent installs (its lock held, its journal beside the product folder): a
// download-only run still fetches the delta and finishes, without a backup, and leaves that
// journal alone.
TEST_F(AgentDeltaTest, DownloadOnlyIsNotBlockedByAnotherAgentsInstall) {
    const JournalPlace place(product_);
    QDir().mkpath(place.HiddenFolder());
    InstallLock other(place.LockFile());
    ASSERT_TRUE(other.TryTake());
    QDir().mkpath(place.Beside() + "uj");
    WriteBytes(place.Beside() + "uj/Kormalva", "half unpacked");
    const QMap<QString, QString> journal = TreeOf(place.Beside());
    StartAgent("rejtve2");
    agent_->CheckVersion();
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_PRODUCT_DOWNLOADED}));
    EXPECT_EQ(Downloads(), QStringList{kDeltaName});
    EXPECT_FALSE(LastLogLine("Egy másik helyről éppen KorMalva telepítés folyik").isEmpty());
    EXPECT_TRUE(LogMessages().contains("Letöltés sikeresen befejeződött"));
    EXPECT_FALSE(QFileInfo::exists(exe_ + "Archiv/ElozoMentes/ElozoMentes_1.0.0.zip"));
    EXPECT_TRUE(TreeOf(place.Beside()) == journal);
    other.Release();
}

TEST_F(AgentDeltaTest, DownloadOnlyKeepsTheDeltaForTheInstall) {
    StartAgent("rejtve2");
    agent_->CheckVersion();
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_PRODUCT_DOWNLOADED}));
    EXPECT_EQ(Downloads(), QStringList{kDeltaName});
    EXPECT_TRUE(view_.label.contains(kDeltaName));
    // The install needs nothing more from the server.
    for (const QString& name : {kDeltaName, kDeltaName + ".sig", QString("KorMalva200.zip")}) {
        QFile::remove(web_ + name);
    }
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(view_.buttonEnabled);
    agent_->Button2Click();
    EXPECT_EQ(channel_.statuses.last(), ST_INSTALLED);
    EXPECT_TRUE(TreeOf(product_) == newTree_);
    EXPECT_FALSE(LastLogLine(kDeltaUsed).isEmpty());
}

} // namespace
} // namespace km::test
