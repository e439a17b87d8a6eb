#include "agent/delta_build.h"
#include "agent/install_journal.h"
#include "agent_test_support.h"
#include "shared/delta_record.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "zip/archive.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

QByteArray Noise(qsizetype size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

void Chmod(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// Info-ZIP packs a folder with its Unix modes, as a maker's archive would.
void ZipFolder(const QString& folder, const QString& archive) {
    QProcess zip;
    zip.setWorkingDirectory(folder);
    zip.start("zip", {"-q", "-r", "-X", archive, "."});
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().toStdString();
}

void Unpack(const QString& archive, const QString& folder) {
    QDir().mkpath(folder);
    TArchive unpacker;
    unpacker.OpenArchive(archive.toStdString());
    unpacker.ExtractAllTo(folder.toStdString());
    unpacker.CloseArchive();
}

// Versions 1.0.0 and 2.0.0 of a small product, published by kmkiado with a delta from 1.0.0;
// 1.0.0 is installed in two product folders, one for the full archive, one for the delta.
class DeltaBuildTest : public ::testing::Test {
protected:
    DeltaBuildTest() : work_(QString::fromStdString(dir_.folder())) {
        const QString v1 = work_ + "v1/";
        const QString v2 = work_ + "v2/";
        const QByteArray program = Noise(300000, 1);
        QByteArray program2 = program;
        program2.replace(1000, 8, "2.0.0-uj");
        for (const auto& [folder, files] :
             {std::pair{v1, QMap<QString, QByteArray>{{"Kormalva", program},
                                                      {"Verzio.txt", "Kormalva Verzio=1.0.0\r\n"},
                                                      {"adat/lista.txt", "egy\r\nketto\r\n"},
                                                      {"adat/csak olvas.txt", "fix"},
                                                      {"azonos.bin", Noise(5000, 2)},
                                                      {"torlendo.txt", "regi"}}},
              std::pair{v2,
                        QMap<QString, QByteArray>{{"Kormalva", program2},
                                                  {"Verzio.txt", "Kormalva Verzio=2.0.0\r\n"},
                                                  {"adat/lista.txt", "egy\r\nketto\r\nharom\r\n"},
                                                  {"adat/csak olvas.txt", "fix"},
                                                  {"azonos.bin", Noise(5000, 2)},
                                                  {"uj/mely/fájl.txt", "új"}}}}) {
            for (auto it = files.begin(); it != files.end(); ++it) {
                QDir().mkpath(QFileInfo(folder + it.key()).absolutePath());
                WriteBytes(folder + it.key(), it.value());
            }
            Chmod(folder + "Kormalva", 0755);
        }
        // The same bytes, read-only from now on.
        Chmod(v2 + "adat/csak olvas.txt", 0444);
        QDir().mkpath(v2 + "ures");
        Chmod(v2 + "azonos.bin", 0600);
        ZipFolder(v1, work_ + "KorMalva100.zip");
        ZipFolder(v2, work_ + "KorMalva200.zip");
        Release(work_ + "KorMalva100.zip");
        Unpack(work_ + "KorMalva100.zip", full_);
        Unpack(work_ + "KorMalva100.zip", delta_);
        WriteBytes(delta_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n");
        WriteBytes(full_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n");
    }

    void Release(const QString& previous) {
        QProcess kmkiado;
        kmkiado.setProcessChannelMode(QProcess::MergedChannels);
        kmkiado.start(KM_BIN_DIR "/kmkiado", {"keygen", work_ + "keys"});
        kmkiado.waitForFinished(60000);
        kmkiado.start(KM_BIN_DIR "/kmkiado", {"release",
                                              "--key",
                                              work_ + "keys/KMkiado.key",
                                              "--out",
                                              rel_,
                                              "--base-url",
                                              "http://h/k/",
                                              "--product-version",
                                              "2.0.0",
                                              "--product",
                                              work_ + "KorMalva200.zip",
                                              "--agent-version",
                                              "1.0.0",
                                              "--agent",
                                              work_ + "KorMalva100.zip",
                                              "--watcher-version",
                                              "1.0.0",
                                              "--watcher",
                                              work_ + "KorMalva100.zip",
                                              "--previous",
                                              previous});
        kmkiado.waitForFinished(120000);
        ASSERT_EQ(kmkiado.exitCode(), 0) << kmkiado.readAll().toStdString();
        record_ = OpenDeltaRecord(ReadBytes(rel_ + "Verzio.delta.sig"),
                                  ParsePublicKeyList(ReadBytes(work_ + "keys/KMkiado.pub")));
    }

    const OfferedDelta& Offered() const { return *record_.DeltaFrom("1.0.0"); }

    // The full archive over the folder, as the agent installs it.
    void InstallFull(const QString& folder) {
        InstallJournal journal(folder);
        Unpack(work_ + "KorMalva200.zip", journal.BeginStaging());
        journal.Swap({});
    }

    // The delta over the folder; a mismatch leaves the folder as it was.
    void InstallDelta(const QString& folder, const QString& deltaPath) {
        InstallJournal journal(folder);
        try {
            CheckInstalledFiles(Offered(), folder);
            const QHash<QString, bool> kept =
                BuildFromDelta(record_, Offered(), deltaPath, folder, journal.BeginStaging(),
                               [](qint64, qint64) {});
            journal.Swap(kept);
        } catch (...) {
            journal.Recover();
            throw;
        }
    }

    QString DeltaPath() const { return rel_ + Offered().fileName; }

    TempDir dir_;
    QString work_;
    QString rel_ = work_ + "rel/";
    QString full_ = work_ + "full/Kormalva/";
    QString delta_ = work_ + "delta/Kormalva/";
    DeltaRecord record_;
};

TEST_F(DeltaBuildTest, DeltaGivesWhatTheFullArchiveGives) {
    ASSERT_NE(record_.DeltaFrom("1.0.0"), nullptr);
    EXPECT_LT(Offered().size, 3000) << "the program's patch carries only its change";
    InstallFull(full_);
    InstallDelta(delta_, DeltaPath());
    EXPECT_TRUE(TreeOf(delta_) == TreeOf(full_));
    EXPECT_TRUE(QFileInfo::exists(delta_ + "torlendo.txt")) << "the full archive leaves it too";
    EXPECT_FALSE(QFileInfo::exists(work_ + "delta/.Kormalva.telepites"));
}

TEST_F(DeltaBuildTest, DeltaFromAnInstalledFolderGivesTheSame) {
    QDir(rel_).removeRecursively();
    Release(delta_);
    InstallFull(full_);
    InstallDelta(delta_, DeltaPath());
    EXPECT_TRUE(TreeOf(delta_) == TreeOf(full_));
}

TEST_F(DeltaBuildTest, ChangedMissingOrLinkedInstalledFilesAreMismatches) {
    const struct {
        const char* why;
        std::function<void(const QString& folder)> change;
        const char* named;
    } cases[] = {
        {"changed locally", [](const QString& f) { WriteBytes(f + "azonos.bin", "saját"); },
         "azonos.bin"},
        {"missing", [](const QString& f) { QFile::remove(f + "adat/lista.txt"); },
         "adat/lista.txt"},
        {"a link to the same bytes",
         [this](const QString& f) {
             QFile::rename(f + "azonos.bin", work_ + "kint.bin");
             QFile::link(work_ + "kint.bin", f + "azonos.bin");
         },
         "azonos.bin"},
        {"a folder linked",
         [this](const QString& f) {
             QFile::rename(f + "adat", work_ + "adat");
             QFile::link(work_ + "adat", f + "adat");
         },
         "adat/"},
    };
    for (const auto& c : cases) {
        const QString folder = work_ + c.why + "/Kormalva/";
        Unpack(work_ + "KorMalva100.zip", folder);
        c.change(folder);
        const QStringList before = FilesBelow(work_ + c.why);
        try {
            InstallDelta(folder, DeltaPath());
            ADD_FAILURE() << c.why;
        } catch (const DeltaMismatch& e) {
            EXPECT_TRUE(e.text().contains(c.named)) << c.why << ": " << e.what();
        }
        EXPECT_EQ(FilesBelow(work_ + c.why), before) << c.why;
    }
}

TEST_F(DeltaBuildTest, DeltaThatBuildsOtherBytesChangesNothing) {
    // zstd keeps short literals as they are: the new descriptor's text lies in the delta.
    QByteArray bytes = ReadBytes(DeltaPath());
    ASSERT_EQ(bytes.count("Verzio=2.0.0"), 1);
    bytes.replace("Verzio=2.0.0", "Verzio=2.0.1");
    WriteBytes(work_ + "tampered.delta", bytes);
    const QMap<QString, QString> before = TreeOf(work_ + "delta");
    EXPECT_THROW(InstallDelta(delta_, work_ + "tampered.delta"), DeltaMismatch);
    EXPECT_TRUE(TreeOf(work_ + "delta") == before);

    // A record of another tree: every built file is checked against the manifest.
    for (ManifestFile& file : record_.files) {
        if (file.path == "azonos.bin") {
            file.sha256Hex = QByteArray(64, '0');
        }
    }
    EXPECT_THROW(InstallDelta(delta_, DeltaPath()), DeltaMismatch);
    EXPECT_TRUE(TreeOf(work_ + "delta") == before);
}

} // namespace
} // namespace km::test
