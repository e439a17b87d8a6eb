#include "agent/agent_texts.h"
#include "agent/update_agent.h"
#include "platform/file_in_use.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/settings_file.h"

#include <QDir>
#include <QFileInfo>

namespace km {

using namespace agent_texts;

namespace {

const QString kBackupExtension = QStringLiteral(".zip");

QString WithoutTrailingSlash(const QString& folder) {
    return folder.endsWith(u'/') ? folder.chopped(1) : folder;
}

// The first backup name of this version that no file has taken yet.
QString FirstFreeBackupName(const QString& backupFolder, const QString& version) {
    const QString stem = backupFolder + kBackupFolderName + version;
    QString name = stem + kBackupExtension;
    for (int n = 1; QFileInfo::exists(name); ++n) {
        name = stem + u'_' + QString::number(n) + kBackupExtension;
    }
    return name;
}

} // namespace

void UpdateAgent::InstallUpdate() {
    if (RefusedWhileBusy(kProductDownloadFailed, ST_INSTALL_FAILED)) {
        return;
    }
    RunScope run(running_);
    QString archivePath;
    if (!DownloadProduct(archivePath)) {
        return;
    }
    const QString folder = FindProductFolder();
    if (!BackupOrReport(folder)) {
        return;
    }
    if (folder == kNoProductFolder) {
        Log(kNoProductFolderLine);
        archive1_.CloseArchive();
        PostStatus(ST_NO_PRODUCT_FOLDER);
        return;
    }
    UnpackOverProduct(archivePath, folder);
}

void UpdateAgent::DownloadOnly() {
    if (RefusedWhileBusy(kProductDownloadFailed, ST_INSTALL_FAILED)) {
        return;
    }
    RunScope run(running_);
    view_.SetButtonVisible(false);
    view_.SetLabelText(kDownloadOnlyLabel);
    view_.ShowWindow();
    QString archivePath;
    if (!DownloadProduct(archivePath)) {
        return;
    }
    view_.SetLabelText(view_.LabelText() + kDownloadOnlyWhere + QStringLiteral("\n\r'") +
                       archivePath + kDownloadOnlyNameEnd);
    view_.ShowWindow();
    const QString folder = FindProductFolder();
    if (!BackupOrReport(folder)) {
        return;
    }
    Log(kDownloadFinished);
    PostStatus(ST_PRODUCT_DOWNLOADED);
}

QString UpdateAgent::FindProductFolder() {
    const QString drive = SectionlessSettings::Load(SettingsPath()).Value(kKeyKormalvaKonyvtar);
    // "nincs", an empty value or any other relative text names no drive.
    if (!QDir::isAbsolutePath(drive)) {
        return kNoProductFolder;
    }
    const QString folder = ProductFolderOnDrive(drive);
    return folder.isEmpty() ? kNoProductFolder : folder;
}

bool UpdateAgent::ProductInUse(const QString& path, bool withLogLines) {
    if (!QFileInfo::exists(path)) {
        if (withLogLines) {
            Log(kProductMissing);
        }
        return false;
    }
    if (FileInUse(path)) {
        if (withLogLines) {
            Log(kProductInUse);
        }
        return true;
    }
    return false;
}

bool UpdateAgent::BackupOrReport(const QString& folder) {
    try {
        return BackupProduct(folder);
    } catch (const std::exception& e) {
        Log(kBackupFailed + ErrorText(e));
        archive1_.CloseArchive();
        PostStatus(ST_INSTALL_FAILED);
        return false;
    }
}

bool UpdateAgent::BackupProduct(const QString& folder) {
    archive1_.CloseArchive();
    const SectionlessSettings settings = SectionlessSettings::Load(SettingsPath());
    if (settings.Value(kKeyElozoVerzioMentese) != kYes) {
        Log(kNoBackup);
        return true;
    }
    Log(kBackingUp);
    if (folder == kNoProductFolder) {
        Log(kNoProductFolderLine);
        archive1_.CloseArchive();
        PostStatus(ST_NO_PRODUCT_FOLDER);
        return false;
    }
    const QString chosen = settings.Value(kKeyMentesekHelye);
    const QString backupFolder = QDir::isAbsolutePath(chosen) && QFileInfo(chosen).isDir()
                                     ? chosen
                                     : EnsureFolder(setup_.exeFolder, kBackupFolderPath);
    const QString backupPath = FirstFreeBackupName(backupFolder, InstalledVersion(folder));
    TArchive::CreateEmptyArchive(backupPath.toStdString());
    archive1_.OpenArchive(backupPath.toStdString());
    const std::string productFolder = WithoutTrailingSlash(folder).toStdString();
    try {
        // The mask "*.*" of AddPaths takes only paths holding a '.', which would leave out the
        // product's executable and every other file without an extension on this platform.
        archive1_.AddFolder(productFolder, productFolder, true, "*");
    } catch (...) {
        archive1_.CloseArchive();
        throw;
    }
    archive1_.CloseArchive();
    return true;
}

void UpdateAgent::UnpackOverProduct(const QString& archivePath, const QString& folder) {
    const auto fail = [this](const QString& line) {
        if (!line.isEmpty()) {
            Log(line);
        }
        archive1_.CloseArchive();
        PostStatus(ST_INSTALL_FAILED);
    };
    try {
        archive1_.OpenArchive(archivePath.toStdString());
    } catch (const std::exception& e) {
        fail(kZipOpenFailed + ErrorText(e));
        return;
    }
    // A file that is no ZIP archive at all opens without an error; it is as damaged as one
    // with bad entries and must not end as a successful install.
    if (!archive1_.IsZipFile() || archive1_.BadEntriesFound()) {
        fail(kZipDamaged);
        return;
    }
    if (ProductInUse(folder + kProductExe, true)) {
        fail(QString());
        return;
    }
    view_.SetProgressPosition(0);
    try {
        archive1_.ExtractAllTo(folder.toStdString());
    } catch (const std::exception&) {
        fail(kUnpackFailed);
        return;
    }
    view_.SetProgressPosition(0);
    archive1_.CloseArchive();
    Log(kUnpacked + folder);
    Log(kInstallFinished);
    PostStatus(ST_INSTALLED);
}

void UpdateAgent::Archive1DecompressFile(qint64 current, qint64 total) {
    if (total != view_.ProgressMaximum()) {
        view_.SetProgressPosition(0);
        view_.SetProgressMaximum(total);
    }
    view_.SetProgressPosition(current);
    view_.ProcessEvents();
}

void UpdateAgent::Archive1CompressFile(qint64 current, qint64 total) {
    Archive1DecompressFile(current, total);
}

} // namespace km
