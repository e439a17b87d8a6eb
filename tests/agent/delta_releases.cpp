/*
 * Builds versions 1.0.0 and 2.0.0 of a small product tree in a work folder, zips each with the zip
 * tool and makes a kmkiado key pair, all inside the constructor, so every other method relies on
 * those archives and work/keys already existing. Publish runs kmkiado's release command over the
 * two archives. InstallOld unpacks the older archive with the project's archive class.
 * InstallNewInFull unpacks the newer one into a journal's staging folder and swaps it in. Run and
 * Chmod record non-fatal test failures instead of stopping the caller.
 */
#include "delta_releases.h"

#include "agent/install_journal.h"
#include "support/test_files.h"
#include "zip/archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace km::test {
namespace {

// A failing chmod is reported with its path, but the caller carries on.
void Chmod(const QString& path, mode_t mode) {
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// Waits up to 120000 ms. Stdout and stderr are merged, so both the returned text and the failure
// message show both streams. An empty folder keeps the caller's working directory.
QString Run(const QString& program, const QStringList& arguments, const QString& folder = {}) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(120000));
    const QString output = QString::fromUtf8(process.readAll());
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << output.toStdString();
    return output;
}

// Makes the target folder first, then extracts every entry of the archive into it.
void Unpack(const QString& archive, const QString& folder) {
    QDir().mkpath(folder);
    TArchive unpacker;
    unpacker.OpenArchive(archive.toStdString());
    unpacker.ExtractAllTo(folder.toStdString());
    unpacker.CloseArchive();
}

} // namespace

// Fills size / 4 32-bit words from a generator seeded with seed, so equal seeds give equal bytes;
// for example, 300000 bytes take 75000 words.
QByteArray Noise(qsizetype size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

DeltaReleases::DeltaReleases(const QString& work) : work_(work) {
    // The program is 300000 bytes of seed-1 noise, and the new program differs from it only in the
    // 8 bytes at offset 1000: a small change inside a large file that does not compress.
    const QByteArray program = Noise(300000, 1);
    QByteArray newProgram = program;
    // The replacement text is exactly 8 bytes, so the size of the program stays the same.
    newProgram.replace(1000, 8, "2.0.0-uj");
    // Verzio.txt and lista.txt change, while csak olvas.txt and azonos.bin keep their bytes.
    // torlendo.txt exists only in v1, and the nested non-ASCII path exists only in v2.
    const QMap<QString, QByteArray> v1{{"Kormalva", program},
                                       {"Verzio.txt", "Kormalva Verzio=1.0.0\r\n"},
                                       {"adat/lista.txt", "egy\r\nketto\r\n"},
                                       {"adat/csak olvas.txt", "fix"},
                                       {"azonos.bin", Noise(5000, 2)},
                                       {"torlendo.txt", "regi"}};
    const QMap<QString, QByteArray> v2{{"Kormalva", newProgram},
                                       {"Verzio.txt", "Kormalva Verzio=2.0.0\r\n"},
                                       {"adat/lista.txt", "egy\r\nketto\r\nharom\r\n"},
                                       {"adat/csak olvas.txt", "fix"},
                                       {"azonos.bin", Noise(5000, 2)},
                                       {"uj/mely/fájl.txt", "új"}};
    // work_ must end with a separator, since the folder paths are built by concatenation. Parent
    // folders are created first so that nested keys such as uj/mely/ can be written.
    for (const auto& [folder, files] :
         {std::pair{work_ + "v1/", v1}, std::pair{work_ + "v2/", v2}}) {
        for (auto it = files.begin(); it != files.end(); ++it) {
            QDir().mkpath(QFileInfo(folder + it.key()).absolutePath());
            WriteBytes(folder + it.key(), it.value());
        }
        Chmod(folder + "Kormalva", 0755);
    }
    // These modes are set only in the v2 tree, and this happens before zipping so that the archive
    // records them.
    Chmod(work_ + "v2/adat/csak olvas.txt", 0444);
    Chmod(work_ + "v2/azonos.bin", 0600);
    // An empty folder exists only in v2, and zip -r stores it as an entry of its own.
    QDir().mkpath(work_ + "v2/ures");
    // Zipping "." from inside each version folder keeps entry names relative. -X leaves out extra
    // file attributes.
    Run("zip", {"-q", "-r", "-X", OldArchive(), "."}, work_ + "v1");
    Run("zip", {"-q", "-r", "-X", NewArchive(), "."}, work_ + "v2");
    // Publish and PublicKeyFile rely on the key files that keygen writes into work/keys.
    Run(KM_BIN_DIR "/kmkiado", {"keygen", work_ + "keys"});
}

QString DeltaReleases::Publish(const QString& out, const QString& base,
                               const QStringList& previous) const {
    // The agent and watcher are given the old archive at version 1.0.0, so only the product moves
    // to 2.0.0.
    QStringList arguments{"release",
                          "--key",
                          work_ + "keys/KMkiado.key",
                          "--out",
                          out,
                          "--base-url",
                          base,
                          "--product-version",
                          "2.0.0",
                          "--product",
                          NewArchive(),
                          "--agent-version",
                          "1.0.0",
                          "--agent",
                          OldArchive(),
                          "--watcher-version",
                          "1.0.0",
                          "--watcher",
                          OldArchive()};
    // Each earlier version gets its own --previous pair.
    for (const QString& earlier : previous) {
        arguments << "--previous" << earlier;
    }
    return Run(KM_BIN_DIR "/kmkiado", arguments);
}

QStringList DeltaReleases::NewFiles() const {
    return FilesBelow(work_ + "v2/");
}

void DeltaReleases::InstallOld(const QString& productFolder) const {
    // Overwrites the unpacked descriptor, so that its bytes no longer match the copy inside the
    // old archive.
    Unpack(OldArchive(), productFolder);
    WriteBytes(productFolder + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n");
}

void DeltaReleases::InstallNewInFull(const QString& productFolder) const {
    // The order is required: BeginStaging names the folder to unpack into, Swap (given an empty
    // argument) puts it in place, and Finish ends the journal.
    InstallJournal journal(productFolder);
    Unpack(NewArchive(), journal.BeginStaging());
    journal.Swap({});
    journal.Finish();
}

} // namespace km::test
