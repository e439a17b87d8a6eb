#include "agent/journal_place.h"
#include "agent_fixture.h"
#include "delta_releases.h"
#include "platform/install_lock.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"
#include "shared/signed_text.h"
#include "support/accounts.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>

namespace km::test {
namespace {

const QString kDeltaName = "KorMalva200-1.0.0.delta";
const QString kDeltaUsed = "Különbségfájl használva (1.0.0 -> 2.0.0): ";
const QString kFallback = "A különbségfájl nem használható, a teljes csomag következik: ";
const QString kIndex = "Verzio.deltaindex.sig";
const QString kRecordName = "KorMalva200-1.0.0.deltarecord.sig";
const QString kTreeChanged =
    "a telepített mappa tartalma eltér attól a verziótól, amelyből a különbségfájl készült";

// An archive as Windows tools write it: names in Windows-1250 without the UTF-8 flag, and DOS
// attributes instead of Unix modes, the read-only bit on the names given.
void MakeWindowsZip(const QString& path, const QMap<QString, QByteArray>& entries,
                    const QStringList& readOnly = {}) {
    QJsonObject json;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        json.insert(it.key(), QJsonObject{{"data", QString::fromLatin1(it.value().toBase64())},
                                          {"readOnly", readOnly.contains(it.key())}});
    }
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c",
                  "import base64, json, sys, zipfile\n"
                  "class WindowsName(zipfile.ZipInfo):\n"
                  "    def _encodeFilenameFlags(self):\n"
                  "        return self.filename.encode('cp1250'), self.flag_bits\n"
                  "entries = json.load(sys.stdin)\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    for name, entry in entries.items():\n"
                  "        info = WindowsName(name, (2024, 3, 5, 14, 7, 8))\n"
                  "        info.create_system = 0\n"
                  "        info.external_attr = 0x21 if entry['readOnly'] else 0x20\n"
                  "        info.compress_type = zipfile.ZIP_DEFLATED\n"
                  "        z.writestr(info, base64.b64decode(entry['data']))\n",
                  path});
    python.write(QJsonDocument(json).toJson());
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(20000) && python.exitCode() == 0)
        << python.readAllStandardError().toStdString();
}

// The group of each entry of a folder's tree as TreeOf lists it.
QMap<QString, gid_t> GroupsOf(const QString& folder, const QMap<QString, QString>& tree) {
    QMap<QString, gid_t> groups;
    for (auto it = tree.keyBegin(); it != tree.keyEnd(); ++it) {
        struct stat info {};
        ::lstat(QFile::encodeName(folder + *it).constData(), &info);
        groups.insert(*it, info.st_gid);
    }
    return groups;
}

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

    // 1.0.0 installed afresh, nothing downloaded yet; the delta index is served, or kept
    // aside so that the full archive serves.
    void ReinstallOld(bool deltaOffered) {
        QDir(product_).removeRecursively();
        QDir(exe_ + "Archiv/KM2.0.0").removeRecursively();
        releases_.InstallOld(product_);
        channel_.statuses.clear();
        const QString index = web_ + kIndex;
        if (deltaOffered && !QFileInfo::exists(index)) {
            QFile::rename(work_ + kIndex, index);
        } else if (!deltaOffered && QFileInfo::exists(index)) {
            QFile::rename(index, work_ + kIndex);
        }
    }

    // The bytes of the delta files (index, record, delta and its .sig) that the log says were
    // fetched from its line numbered from on, as the server holds them.
    qint64 DeltaBytesFetched(qsizetype from) const {
        const QString starting = "letöltés indul - ";
        qint64 bytes = 0;
        for (const QString& line : LogMessages().mid(from)) {
            if (line.startsWith(starting) && line.contains("delta")) {
                bytes += QFileInfo(web_ + line.mid(starting.size())).size();
            }
        }
        return bytes;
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
    // A published file with one text in it changed, as a server or a proxy may serve it.
    const auto tampered = [](const QString& name, const char* from, const char* to) {
        return [=](AgentDeltaTest& t) {
            QByteArray bytes = ReadBytes(t.web_ + name);
            bytes.replace(from, to);
            WriteBytes(t.web_ + name, bytes);
        };
    };
    // The published file replaced by that of another release, signed by another key.
    const auto fromAnother = [](const char* folder, const QString& name) {
        return [=](AgentDeltaTest& t) {
            DeltaReleases other(t.work_ + folder);
            other.Publish(t.work_ + folder + "rel/", t.server_.BaseUrl(), {other.OldArchive()});
            QFile::remove(t.web_ + name);
            QFile::copy(t.work_ + folder + "rel/" + name, t.web_ + name);
        };
    };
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
        {"a tampered delta", tampered(kDeltaName, "Verzio=2.0.0", "Verzio=6.6.6"),
         "ellenőrzőösszege eltér az aláírtól"},
        {"an index signed by another key", fromAnother("other/", kIndex), "Az aláírás érvénytelen"},
        {"a tampered index", tampered(kIndex, "from=1.0.0 ", "from=1.5.0 "),
         "Az aláírás érvénytelen"},
        {"a tampered record", tampered(kRecordName, "removed=torlendo.txt", "removed=torlendo.txx"),
         "a különbségfájl jegyzéke eltér attól, amit az aláírt index megnevez"},
        {"a record of another release", fromAnother("another/", kRecordName),
         "a különbségfájl jegyzéke eltér attól, amit az aláírt index megnevez"},
        // The delta never reads a file the old tree lacks: only the tree's digest sees it.
        {"an extra file where the new tree has one",
         [](AgentDeltaTest& t) {
             QDir().mkpath(t.product_ + "uj/mely");
             WriteBytes(t.product_ + "uj/mely/fájl.txt", "saját");
         },
         kTreeChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        QDir(drive_ + "Kormalva").removeRecursively();
        QDir(exe_ + "Archiv").removeRecursively();
        QFile::remove(web_ + kIndex);
        QFile::remove(web_ + kRecordName);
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
// download-only run still fetches the archive and the delta and finishes, without a backup,
// and leaves that journal alone.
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
    EXPECT_EQ(Downloads(), QStringList({kDeltaName, "KorMalva200.zip"}));
    EXPECT_FALSE(LastLogLine("Egy másik helyről éppen KorMalva telepítés folyik").isEmpty());
    EXPECT_TRUE(LogMessages().contains("Letöltés sikeresen befejeződött"));
    EXPECT_FALSE(QFileInfo::exists(exe_ + "Archiv/ElozoMentes/ElozoMentes_1.0.0.zip"));
    EXPECT_TRUE(TreeOf(place.Beside()) == journal);
    other.Release();
}

// The user is told of the archive itself, which the watcher's news is about; the delta kept
// beside it serves the install.
TEST_F(AgentDeltaTest, DownloadOnlyNamesTheArchiveAndKeepsTheDeltaForTheInstall) {
    StartAgent("rejtve2");
    agent_->CheckVersion();
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_PRODUCT_DOWNLOADED}));
    EXPECT_EQ(Downloads(), QStringList({kDeltaName, "KorMalva200.zip"}));
    const QString archive = exe_ + "Archiv/KM2.0.0/KorMalva200.zip";
    EXPECT_TRUE(view_.label.contains("'" + archive + "' néven")) << view_.label.toStdString();
    EXPECT_FALSE(view_.label.contains(kDeltaName));
    EXPECT_EQ(ReadBytes(archive), ReadBytes(web_ + "KorMalva200.zip"));
    // The archive named installs as it stands: unpacked by Info-ZIP it is the new version.
    const QString unpacked = work_ + "unpacked/";
    ASSERT_TRUE(RunTool("unzip", {"-q", archive, "-d", unpacked}));
    for (const QString& name : releases_.NewFiles()) {
        EXPECT_EQ(ReadBytes(unpacked + name), ReadBytes(work_ + "Kormalva/" + name))
            << name.toStdString();
    }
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

// Archives as Windows tools write them, with names that differ only in letter case (files and
// folders) and 8-bit names: the delta reaches the same tree as the full archive, modes taken
// from the DOS attributes and the replaced files included.
TEST_F(AgentDeltaTest, WindowsArchivesWithCaseTwinsAndEightBitNames) {
    const QString eightBit = "Súgó/Árvíztűrő tükörfúrógép.txt";
    const QByteArray help = Noise(20000, 3);
    const QByteArray table = Noise(3000, 4);
    const QMap<QString, QByteArray> v1{{"Kormalva", Noise(40000, 5)},
                                       {"Verzio.txt", "Kormalva Verzio=1.0.0\r\n"},
                                       {"Leiras.txt", "Leírás"},
                                       {"leiras.txt", "leírás"},
                                       {"Adat/tabla.dat", Noise(3000, 6)},
                                       {"adat/tabla.dat", table},
                                       {eightBit, help}};
    // The twin in lower case and the 8-bit name are patched against their installed files.
    QMap<QString, QByteArray> v2 = v1;
    v2["Kormalva"] = Noise(40000, 5) + "2.0.0";
    v2["Verzio.txt"] = "Kormalva Verzio=2.0.0\r\n";
    v2["leiras.txt"] = "leírás, új";
    v2["adat/tabla.dat"] = QByteArray(table).replace(100, 4, "2.0.");
    v2[eightBit] = QByteArray(help).replace(5000, 4, "2.0.");
    v2["Súgó/Őrző.txt"] = "csak olvasható";
    ASSERT_NO_FATAL_FAILURE(MakeWindowsZip(releases_.OldArchive(), v1));
    ASSERT_NO_FATAL_FAILURE(MakeWindowsZip(releases_.NewArchive(), v2, {"Súgó/Őrző.txt"}));
    releases_.Publish(web_, server_.BaseUrl(), {releases_.OldArchive()});

    ReinstallOld(false);
    CheckAndInstall();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
    const QMap<QString, QString> full = TreeOf(product_);
    for (const QString& name : {eightBit, QString("leiras.txt"), QString("adat/tabla.dat")}) {
        EXPECT_EQ(ReadBytes(product_ + name), v2[name]) << name.toStdString();
    }
    EXPECT_EQ(ReadBytes(product_ + "Leiras.txt"), v2["Leiras.txt"]);
    EXPECT_TRUE(full.value("Súgó/Őrző.txt").startsWith("file 444 "));

    ReinstallOld(true);
    CheckAndInstall();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
    EXPECT_FALSE(LastLogLine(kDeltaUsed).isEmpty()) << LastLogLine(kFallback).toStdString();
    EXPECT_EQ(TreeOf(product_), full);
}

// A shared installation run by an ordinary account: the drive and the product folder belong to
// another account and are writable through their group (folders set-group-ID), the account's
// umask keeps what it makes group-writable. Through the delta the account makes the tree,
// modes and groups that the full archive makes.
TEST_F(AgentDeltaTest, OrdinaryAccountOnAGroupFolderGetsWhatTheFullArchiveGives) {
    const QString why = WhyAccountsCannotSwitch();
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const Account user = UnusedAccount(0);
    const Account owner = UnusedAccount(1);
    const auto giveAll = [](const QString& folder, const Account& account, mode_t addFile,
                            mode_t addFolder) {
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            struct stat status {};
            ::lstat(QFile::encodeName(path).constData(), &status);
            ASSERT_TRUE(
                GiveTo(path, account,
                       (status.st_mode & 07777) | (S_ISDIR(status.st_mode) ? addFolder : addFile)));
        }
    };
    // The full archive first, then the delta, each over 1.0.0 as the shared install holds it.
    QMap<QString, QString> trees[2];
    QMap<QString, gid_t> groups[2];
    for (const bool delta : {false, true}) {
        SCOPED_TRACE(delta ? "delta" : "full archive");
        ReinstallOld(delta);
        ASSERT_TRUE(GiveTo(drive_, owner, 02775));
        ASSERT_TRUE(GiveTo(product_, owner, 02775));
        giveAll(product_, owner, 0020, 02020);
        StartAgent("rejtve2");
        agent_->CheckVersion();
        ASSERT_TRUE(GiveTo(exe_, user, 0755));
        giveAll(exe_, user, 0, 0);
        const mode_t umask = ::umask(002);
        bool acted = false;
        {
            ActingAs ordinary(user);
            acted = ordinary.ok();
            if (acted) {
                agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
                agent_->Button2Click();
            }
        }
        ::umask(umask);
        ASSERT_TRUE(acted);
        EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
        EXPECT_EQ(LastLogLine(kDeltaUsed).isEmpty(), !delta);
        EXPECT_EQ(QDir(drive_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Kormalva"});
        trees[delta] = TreeOf(product_);
        groups[delta] = GroupsOf(product_, trees[delta]);
        agent_.reset();
    }
    EXPECT_EQ(trees[1], trees[0]);
    EXPECT_EQ(groups[1], groups[0]);
}

// A release without deltas: the agent says so in a line that reads as no error, and takes the
// full archive.
TEST_F(AgentDeltaTest, AReleaseWithoutDeltasLogsNoError) {
    QFile::remove(web_ + kIndex);
    CheckAndInstall();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
    EXPECT_TRUE(TreeOf(product_) == newTree_);
    EXPECT_TRUE(
        LogMessages().contains("A kiadás nem kínál különbségfájlt, a teljes csomag töltődik le"));
    EXPECT_TRUE(LastLogLine(kFallback).isEmpty());
    for (const QString& line : LogMessages()) {
        EXPECT_FALSE(line.contains("404") || line.contains("Hiba")) << line.toStdString();
    }
}

// The two forms of delta records meet. A release made before the index (only the record in the
// former form, naming this very archive) reaches this agent, which takes the full archive; and
// where agents that know only the former form look, this release answers "not found", which
// sends them to the full archive.
TEST_F(AgentDeltaTest, FormerAndNewRecordFormsMeetOnlyInTheFullArchive) {
    const QString archive = web_ + "KorMalva200.zip";
    const QByteArray former =
        SignFields({"role=deltas", "version=2.0.0",
                    "product=KorMalva200.zip " + QByteArray::number(QFileInfo(archive).size()) +
                        ' ' + DigestFile(archive).sha256Hex,
                    "delta=1.0.0 " + kDeltaName.toUtf8() + ' ' +
                        QByteArray::number(QFileInfo(web_ + kDeltaName).size()) + ' ' +
                        DigestFile(web_ + kDeltaName).sha256Hex},
                   ParseSecretKey(ReadBytes(work_ + "keys/KMkiado.key")));

    QProcess curl;
    curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                        server_.BaseUrl() + "Verzio.delta.sig"});
    ASSERT_TRUE(curl.waitForFinished(20000));
    EXPECT_EQ(curl.readAllStandardOutput(), "404");

    QFile::remove(web_ + kIndex);
    WriteBytes(web_ + "Verzio.delta.sig", former);
    CheckAndInstall();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_INSTALLED}));
    EXPECT_TRUE(TreeOf(product_) == newTree_);
    EXPECT_TRUE(Fetched("KorMalva200.zip"));
    EXPECT_FALSE(Fetched("Verzio.delta.sig"));
    EXPECT_TRUE(LastLogLine(kDeltaUsed).isEmpty());
}

// Counting bytes, not time: on a product of 2,000 small files with 20 changed, what a delta
// install fetches (index, record, delta) is a small part of the full archive, and a client
// without a fitting delta pays at most 2 KB of delta metadata before the full archive. (The
// benchmark counts the same on 5,000 and 70,000 files.)
TEST_F(AgentDeltaTest, WhatADeltaInstallFetchesGrowsWithTheChange) {
    const QString v1 = work_ + "many1/";
    const QString v2 = work_ + "many2/";
    for (int i = 0; i < 2000; ++i) {
        const QString path = QString("adat/%1/fajl%2.txt").arg(i / 100).arg(i);
        QDir().mkpath(v1 + QFileInfo(path).path());
        QDir().mkpath(v2 + QFileInfo(path).path());
        const QByteArray bytes = Noise(1024, quint32(100 + i));
        WriteBytes(v1 + path, bytes);
        WriteBytes(v2 + path, i % 100 == 0 ? bytes + "2.0.0" : bytes);
    }
    WriteBytes(v1 + "Kormalva", Noise(100000, 9));
    WriteBytes(v2 + "Kormalva", Noise(100000, 9));
    WriteBytes(v1 + "Verzio.txt", "Kormalva Verzio=1.0.0\r\n");
    WriteBytes(v2 + "Verzio.txt", "Kormalva Verzio=2.0.0\r\n");
    for (const auto& [folder, archive] :
         {std::pair{v1, releases_.OldArchive()}, std::pair{v2, releases_.NewArchive()}}) {
        QFile::remove(archive);
        QProcess zip;
        zip.setWorkingDirectory(folder);
        zip.start("zip", {"-q", "-r", "-X", archive, "."});
        ASSERT_TRUE(zip.waitForFinished(120000) && zip.exitCode() == 0);
    }
    QFile::remove(web_ + kRecordName);
    releases_.Publish(web_, server_.BaseUrl(), {releases_.OldArchive()});
    const qint64 fullSize = QFileInfo(web_ + "KorMalva200.zip").size();

    // Download-only runs fetch the delta an install would use, without the time of unpacking,
    // beside the full archive that the window names.
    ReinstallOld(true);
    StartAgent("rejtve2");
    agent_->CheckVersion();
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>({ST_DESCRIPTOR_OK, ST_PRODUCT_DOWNLOADED}));
    EXPECT_EQ(Downloads(), QStringList({kDeltaName, "KorMalva200.zip"}));
    const qint64 fetched = DeltaBytesFetched(0);
    EXPECT_LE(fetched * 100, fullSize * 3) << fetched << " of " << fullSize;
    const qint64 record = QFileInfo(web_ + kRecordName).size();
    EXPECT_LE(record, 20 * 300 + 1000) << "the record grows with the 20 changes only";
    std::printf("2,000 files, 20 changed: fetched %lld delta bytes (record %lld) against %lld of "
                "the full archive: %.2f %%\n",
                static_cast<long long>(fetched), static_cast<long long>(record),
                static_cast<long long>(fullSize), 100.0 * double(fetched) / double(fullSize));

    ReinstallOld(true);
    WriteBytes(product_ + "Verzio.txt", "Kormalva Verzio=_1.5.0\r\n");
    const qsizetype from = LogMessages().size();
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>({ST_PRODUCT_DOWNLOADED}));
    EXPECT_EQ(Downloads(), QStringList{"KorMalva200.zip"});
    EXPECT_TRUE(LastLogLine(kFallback).contains("nincs különbségfájl a telepített verzióról"));
    EXPECT_LE(DeltaBytesFetched(from), 2048);
    EXPECT_GT(DeltaBytesFetched(from), 0);
}

} // namespace
} // namespace km::test
