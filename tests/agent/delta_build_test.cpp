/*
 * Checks that installing through a delta gives exactly the tree the full archive gives, and that
 * any mismatch leaves the folder as it was. The fixture publishes releases with DeltaReleases,
 * opens the signed delta index and record using the published public keys, and installs 1.0.0 into
 * two folders. InstallDelta follows the install's order: open the journal, read and check the
 * installed tree, build into staging, swap, finish. On any exception it recovers before
 * rethrowing, so the tests see DeltaMismatch and an unchanged folder.
 */
#include "agent/delta_build.h"
#include "agent/install_journal.h"
#include "agent_test_support.h"
#include "delta_releases.h"
#include "shared/delta_record.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace km::test {
namespace {

// Version 1.0.0 installed twice: once for the full archive of 2.0.0, once for the delta.
class DeltaBuildTest : public ::testing::Test {
protected:
    // The members are declared in an order that makes dir_ exist before work_, and work_ exist
    // before releases_ and the paths built from it.
    DeltaBuildTest() : work_(QString::fromStdString(dir_.folder())), releases_(work_) {
        Release(releases_.OldArchive());
        releases_.InstallOld(full_);
        releases_.InstallOld(delta_);
    }

    // Publishes into rel_ with the given previous release. It then reads the delta for 1.0.0 from
    // the signed index and stores its record in record_.
    void Release(const QString& previous) {
        releases_.Publish(rel_, "http://h/k/", {previous});
        const QList<QByteArray> keys = ParsePublicKeyList(ReadBytes(releases_.PublicKeyFile()));
        const DeltaIndex index = OpenDeltaIndex(ReadBytes(rel_ + kDeltaIndexFileName), keys);
        ASSERT_NE(index.DeltaFrom("1.0.0"), nullptr);
        record_ =
            OpenDeltaRecord(ReadBytes(rel_ + index.DeltaFrom("1.0.0")->record.fileName), keys);
    }

    // The delta over the folder; a mismatch leaves the folder as it was.
    void InstallDelta(const QString& folder, const QString& deltaPath) {
        InstallJournal journal(folder);
        try {
            const QList<TreeFile> installed = InstalledTree(folder);
            // The check runs before staging, so a mismatched tree throws before anything is
            // written.
            CheckInstalledTree(record_, installed);
            // The returned map is what Swap is given as kept.
            const QHash<QString, bool> kept =
                BuildFromDelta(record_, installed, deltaPath, folder, journal.BeginStaging(),
                               [](qint64, qint64) {});
            journal.Swap(kept);
            journal.Finish();
        } catch (...) {
            // Restores the folder from the journal and rethrows, so the caller still sees the
            // original exception.
            journal.Recover();
            throw;
        }
    }

    QString DeltaPath() const { return rel_ + record_.delta.fileName; }

    TempDir dir_;
    QString work_;
    DeltaReleases releases_;
    QString rel_ = work_ + "rel/";
    QString full_ = work_ + "full/Kormalva/";
    QString delta_ = work_ + "delta/Kormalva/";
    DeltaRecord record_;
};

TEST_F(DeltaBuildTest, DeltaGivesWhatTheFullArchiveGives) {
    // The signed delta must stay under 3000 bytes.
    EXPECT_LT(record_.delta.size, 3000) << "the program's patch carries only its change";
    releases_.InstallNewInFull(full_);
    InstallDelta(delta_, DeltaPath());
    EXPECT_TRUE(TreeOf(delta_) == TreeOf(full_));
    EXPECT_TRUE(QFileInfo::exists(delta_ + "torlendo.txt")) << "the full archive leaves it too";
    // Finish removes the hidden journal beside the product folder.
    EXPECT_FALSE(QFileInfo::exists(work_ + "delta/.Kormalva.telepites"));
}

TEST_F(DeltaBuildTest, DeltaFromAnInstalledFolderGivesTheSame) {
    // Republishes with the installed folder itself as the previous release, instead of the old
    // archive.
    QDir(rel_).removeRecursively();
    Release(delta_);
    releases_.InstallNewInFull(full_);
    InstallDelta(delta_, DeltaPath());
    EXPECT_TRUE(TreeOf(delta_) == TreeOf(full_));
}

TEST_F(DeltaBuildTest, ChangedMissingOrLinkedInstalledFilesAreMismatches) {
    // Each case gets its own folder named after why. named is text the DeltaMismatch message must
    // contain: a path for files the delta reads, or the whole-tree message for everything else.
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
        {"a FIFO where a file it reads was",
         [](const QString& f) {
             QFile::remove(f + "azonos.bin");
             ::mkfifo(QFile::encodeName(f + "azonos.bin").constData(), 0644);
         },
         "azonos.bin"},
        // Files the delta does not read: the digest of the whole tree sees them.
        {"a local change elsewhere", [](const QString& f) { WriteBytes(f + "torlendo.txt", "x"); },
         "eltér attól a verziótól"},
        {"a file missing elsewhere", [](const QString& f) { QFile::remove(f + "torlendo.txt"); },
         "eltér attól a verziótól"},
        {"an extra file where the new tree has none",
         [](const QString& f) { WriteBytes(f + "adat/sajat.txt", "saját"); },
         "eltér attól a verziótól"},
        {"a FIFO where a file was",
         [](const QString& f) {
             QFile::remove(f + "torlendo.txt");
             ::mkfifo(QFile::encodeName(f + "torlendo.txt").constData(), 0644);
         },
         "eltér attól a verziótól"},
    };
    for (const auto& c : cases) {
        const QString folder = work_ + c.why + "/Kormalva/";
        releases_.InstallOld(folder);
        c.change(folder);
        const QStringList before = FilesBelow(work_ + c.why);
        try {
            InstallDelta(folder, DeltaPath());
            ADD_FAILURE() << c.why;
        } catch (const DeltaMismatch& e) {
            EXPECT_TRUE(e.text().contains(c.named)) << c.why << ": " << e.what();
        }
        // Every file below the case's folder, including the local change, is as before, so no
        // staging or journal is left.
        EXPECT_EQ(FilesBelow(work_ + c.why), before) << c.why;
    }
}

TEST_F(DeltaBuildTest, DeltaThatBuildsOtherBytesChangesNothing) {
    // zstd keeps short literals as they are: the new descriptor's text lies in the delta.
    QByteArray bytes = ReadBytes(DeltaPath());
    // Exactly one match, so the replacement below changes one place only.
    ASSERT_EQ(bytes.count("Verzio=2.0.0"), 1);
    bytes.replace("Verzio=2.0.0", "Verzio=2.0.1");
    WriteBytes(work_ + "tampered.delta", bytes);
    const QMap<QString, QString> before = TreeOf(work_ + "delta");
    // The tampered delta builds different bytes, which must be refused with the tree untouched.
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
