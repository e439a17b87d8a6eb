// Times an install of a product tree by the agent, from "Telepítés indítása" (Button2Click)
// to the end of the run: the agent as it is ("shared": the install lock, the journal, the
// flush of the new files before the old ones go), the journal as it ran before the lock and
// the flush ("today"), and without the journal ("direct": the archive unpacked straight over
// the product folder). Backups are off, so the unpack is the largest share of the run.
//   km_bench_install ARCHIVE PRODUCT_TEMPLATE WORK BASE_URL RUNS
// ARCHIVE lies in the folder that BASE_URL serves; PRODUCT_TEMPLATE is the installed version,
// copied to WORK/drive/Kormalva before each run. Prints one line per run:
//   shared|today|direct SECONDS_TO_THE_REPORT SECONDS_TO_THE_END
#include "agent/install_journal.h"
#include "agent/update_agent.h"
#include "bench/agent/quiet_agent.h"
#include "shared/descriptor_record.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <string_view>

namespace {

using namespace km;
using namespace km::bench;

// The install recipe as it ran before the journal: the agent's own steps, the archive
// unpacked straight over the product folder.
void InstallDirectly(UpdateAgent& agent) {
    QString archivePath;
    if (!agent.DownloadProduct(archivePath)) {
        return;
    }
    const ProductFolder folder = agent.FindProductFolder();
    if (!folder || !agent.BackupProduct(folder) ||
        agent.ProductInUse(*folder + kProductExe, true)) {
        return;
    }
    TArchive archive;
    archive.SetOverwriteAction(oaOverwriteAll);
    archive.SetApplyAtributes(true);
    archive.OnDecompressFile = [&agent](TArchive&, int32_t current, int32_t total) {
        agent.Archive1DecompressFile(current, total);
    };
    archive.OpenArchive(archivePath.toStdString());
    archive.ExtractAllTo(folder->toStdString());
    archive.CloseArchive();
    agent.PostStatus(ST_INSTALLED);
}

// The journalled install as it ran before the install lock and the flush of the new files:
// the agent's own steps, the journal's swap and its clean-up without the flush.
void InstallAsBefore(UpdateAgent& agent) {
    QString archivePath;
    if (!agent.DownloadProduct(archivePath)) {
        return;
    }
    const ProductFolder folder = agent.FindProductFolder();
    if (!folder || !agent.BackupProduct(folder) ||
        agent.ProductInUse(*folder + kProductExe, true)) {
        return;
    }
    TArchive archive;
    archive.SetOverwriteAction(oaOverwriteAll);
    archive.SetApplyAtributes(true);
    archive.OnDecompressFile = [&agent](TArchive&, int32_t current, int32_t total) {
        agent.Archive1DecompressFile(current, total);
    };
    archive.OpenArchive(archivePath.toStdString());
    InstallJournal journal(*folder);
    archive.ExtractAllTo(journal.BeginStaging().toStdString());
    journal.Swap({});
    archive.CloseArchive();
    agent.PostStatus(ST_INSTALLED);
    journal.CleanUp();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: km_bench_install ARCHIVE PRODUCT_TEMPLATE WORK BASE_URL RUNS\n");
        return 2;
    }
    const QString archive = QString::fromLocal8Bit(argv[1]);
    const QString templateFolder = QString::fromLocal8Bit(argv[2]);
    const QString work = QDir(QString::fromLocal8Bit(argv[3])).absolutePath() + u'/';
    const QString baseUrl = QString::fromLocal8Bit(argv[4]);
    const int runs = QString::fromLocal8Bit(argv[5]).toInt();
    const QString exe = work + "exe/";
    const QString drive = work + "drive/";
    QDir().mkpath(exe);
    QDir().mkpath(drive);

    const MakerKeyPair keys = GenerateMakerKeys();
    const FileDigest digest = DigestFile(archive);
    const QString name = QFileInfo(archive).fileName();
    QFile signature(archive + ".sig");
    if (!signature.open(QIODevice::WriteOnly) ||
        signature.write(SignRecord({"product", "2.0.0", name, digest.size, digest.sha256Hex},
                                   keys.secretKey)) < 0) {
        std::fprintf(stderr, "cannot sign the archive\n");
        return 1;
    }
    signature.close();
    QFile key(exe + "KMkiado.pub");
    key.open(QIODevice::WriteOnly);
    key.write(keys.publicKey.toBase64());
    key.close();
    // The signed descriptor on the server, as the maker publishes it; the agent checks it
    // before it downloads anything it names.
    const QString www = QFileInfo(archive).absolutePath() + u'/';
    WriteTextLines(www + "Verzio.txt", {"Kormalva Verzio=2.0.0", "kormalva Cim=" + baseUrl + name});
    DescriptorRecord descriptor;
    descriptor.release = 1;
    descriptor.fileName = QStringLiteral("Verzio.txt");
    const FileDigest descriptorDigest = DigestFile(www + "Verzio.txt");
    descriptor.size = descriptorDigest.size;
    descriptor.sha256Hex = descriptorDigest.sha256Hex;
    descriptor.files.append({"product", name, digest.size, digest.sha256Hex});
    QFile descriptorSignature(www + "Verzio.txt.sig");
    if (!descriptorSignature.open(QIODevice::WriteOnly) ||
        descriptorSignature.write(SignDescriptorRecord(descriptor, keys.secretKey)) < 0) {
        std::fprintf(stderr, "cannot sign the descriptor\n");
        return 1;
    }
    descriptorSignature.close();
    QuietAgent quiet(exe, drive, baseUrl);
    if (!quiet.StartAndCheck()) {
        return 1;
    }
    UpdateAgent& agent = quiet.Agent();
    StatusRecorder& channel = quiet.channel;
    for (int run = 0; run < runs; ++run) {
        for (const char* mode : {"shared", "today", "direct"}) {
            if (!Run("rm", {"-rf", drive + "Kormalva", exe + "Archiv/KM2.0.0"}) ||
                !Run("cp", {"-a", templateFolder, drive + "Kormalva"}) || !Run("sync", {})) {
                return 1;
            }
            channel.last = 0;
            channel.clock.start();
            if (mode == std::string_view("shared")) {
                agent.Button2Click();
            } else if (mode == std::string_view("today")) {
                InstallAsBefore(agent);
            } else {
                InstallDirectly(agent);
            }
            const double seconds = double(channel.clock.nsecsElapsed()) / 1e9;
            if (channel.last != ST_INSTALLED) {
                std::fprintf(stderr, "the install failed (status %d)\n", channel.last);
                return 1;
            }
            // The user waits until the success is reported; the flush and the clean-up follow.
            std::printf("%s %.3f %.3f\n", mode, double(channel.reportedAfter) / 1e9, seconds);
            std::fflush(stdout);
        }
    }
    agent.FormDestroy();
    return 0;
}
