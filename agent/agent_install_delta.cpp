#include "agent/agent_install.h"
#include "agent/agent_texts.h"
#include "agent/authenticity.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/protocol.h"

#include <QFileInfo>

namespace km {

using namespace agent_texts;

DeltaInstall AgentInstall::MakeDeltaInstall() {
    QList<QByteArray> keys;
    try {
        keys = MakerPublicKeys(state_.setup.exeFolder, state_.setup.builtInMakerKey);
    } catch (const Error&) {
        // Without a key the delta record fails its check, and the full archive's own check
        // reports the missing key.
    }
    DeltaInstall::Steps steps{
        [this](const QString& line) { report_.Log(line); },
        [this](const QString& url, qsizetype limit) { return downloads_.FetchBounded(url, limit); },
        [this](const QString& url, const QString& path, const QString& version,
               const PublishedFile& expected) {
            downloads_.DownloadDelta(url, path, version, expected);
        },
        // Called once a file is built; a test may stop the run there.
        [this, built = 0](qint64 done, qint64 total) mutable {
            Archive1DecompressFile(done, total);
            if (state_.setup.installStepHook) {
                state_.setup.installStepHook(QStringLiteral("build"), ++built);
            }
        }};
    return DeltaInstall(std::move(steps), state_.setup.exeFolder, keys);
}

bool AgentInstall::PrepareDelta(DeltaInstall& delta, const QString& folder) {
    // Without a product folder or a cached descriptor the full download reports what is missing.
    if (folder == kNoProductFolder || !QFileInfo::exists(state_.DescriptorPath())) {
        return false;
    }
    QString url;
    QString version;
    try {
        const NameValueFile descriptor = NameValueFile::Load(state_.DescriptorPath());
        url = descriptor.Value(kKeyKormalvaCim);
        version = descriptor.Value(kKeyKormalvaVerzio);
    } catch (const Error&) {
        // A descriptor that cannot be read (another member's object at its name) is reported
        // by the full download, with its path.
        return false;
    }
    // Names the full download refuses are reported there.
    if (!IsSingleName(version) || !IsSingleName(UrlFileName(url))) {
        return false;
    }
    QString base;
    try {
        base = state_.settings.UpdateBaseAddress();
    } catch (const Error& e) {
        report_.Log(kDeltaFallback + e.text());
        return false;
    }
    const QString downloads = QFileInfo(downloads_.ProductDownloadPath(version, url)).path() + u'/';
    return delta.Prepare(base, url, version, folder, downloads);
}

bool AgentInstall::InstallFromDelta(DeltaInstall& delta, const QString& folder) {
    if (ProductInUse(folder + kProductExe, true)) {
        report_.FailRun(QString(), ST_INSTALL_FAILED);
        return true;
    }
    view_.SetProgressPosition(0);
    InstallJournal journal(folder, state_.setup.installStepHook);
    try {
        const std::optional<QHash<QString, bool>> kept =
            delta.Build(folder, journal.BeginStaging());
        if (!kept) {
            journal.Recover();
            return false;
        }
        journal.Swap(*kept);
    } catch (const std::exception& e) {
        // Once marked done the new version is whole: what failed after it is only clean-up.
        if (!journal.Done()) {
            UndoFailedInstall(journal, e);
            return true;
        }
    }
    view_.SetProgressPosition(0);
    delta.LogUsed();
    ReportInstalled(folder, journal);
    return true;
}

} // namespace km
