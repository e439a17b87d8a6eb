#pragma once

#include "agent/agent_downloads.h"
#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "agent/agent_view.h"
#include "zip/archive.h"

#include <QString>

namespace km {

// Putting a new product version in place: the install permission, the backup of the product
// folder and the journalled unpack over it, and the recovery of an install an earlier run
// left half done.
class AgentInstall {
public:
    AgentInstall(AgentState& state, AgentReport& report, AgentView& view,
                 AgentDownloads& downloads);

    // Shows whether the install may start now (the product is free) in the window.
    void RefreshInstallPermission();
    // Downloads, recovers, backs up and unpacks; ends with a status to the watcher.
    void InstallUpdate();
    // As InstallUpdate without the unpack: the archive stays in the download folder.
    void DownloadOnly();

    // The product folder on the stored drive, or kNoProductFolder.
    QString FindProductFolder();
    // True when the product's executable at path runs.
    bool ProductInUse(const QString& path, bool withLogLines);
    // Packs the product folder into a new backup when the settings want one; false (logged,
    // status posted) when the run must stop. Throws when the backup fails.
    bool BackupProduct(const QString& folder);
    // Finishes an install that an earlier run left half done, with its log line. False
    // (logged) when that was not possible.
    bool RecoverInterruptedInstall(const QString& folder);

    // Progress of unpacking and packing.
    void Archive1DecompressFile(qint64 current, qint64 total);
    void Archive1CompressFile(qint64 current, qint64 total);

private:
    // The archive part of an install: open, check, in-use test, unpack all or nothing, report.
    void UnpackOverProduct(const QString& archivePath, const QString& folder);
    // Shared by InstallUpdate and DownloadOnly: false when the run must stop here.
    bool BackupOrReport(const QString& folder);

    AgentState& state_;
    AgentReport& report_;
    AgentView& view_;
    AgentDownloads& downloads_;
    TArchive archive1_;
};

} // namespace km
