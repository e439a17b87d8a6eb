/*
 * Builds a DeltaInstall from the agent's own logging, bounded fetching, signed downloading and
 * progress, then uses it to install a delta update instead of the full product archive.
 * PrepareDelta reads the product URL and version from the cached descriptor and the update base
 * address, and hands them to DeltaInstall::Prepare. InstallFromDelta builds the new files into the
 * journal's staging folder and swaps them in. A false result from either means the delta was not
 * used, and the run is left to the full archive.
 */
#include "agent/agent_texts.h"
#include "agent/authenticity.h"
#include "agent/update_agent.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/protocol.h"

#include <QFileInfo>

namespace km {

using namespace agent_texts;

namespace {

constexpr unsigned kFileMode = 0644;

} // namespace

// A key that cannot be loaded leaves keys empty instead of ending the run.
DeltaInstall UpdateAgent::MakeDeltaInstall() {
    QList<QByteArray> keys;
    try {
        keys = MakerPublicKeys(setup_.exeFolder, setup_.builtInMakerKey);
    } catch (const Error&) {
        // Without a key the delta record fails its check and the full archive's own check
        // reports the missing key.
    }
    DeltaInstall::Steps steps{
        [this](const QString& line) { Log(line); },
        [this](const QString& url, qsizetype limit) { return FetchBounded(url, limit); },
        [this](const QString& url, const QString& path, const QString& role, const QString& version,
               const std::function<void(const QString&)>& check) {
            DownloadSigned(url, path, role, version, kFileMode, check);
        },
        // Called once a file is built; a test may stop the run there.
        [this, built = 0](qint64 done, qint64 total) mutable {
            Archive1DecompressFile(done, total);
            if (setup_.installStepHook) {
                setup_.installStepHook(QStringLiteral("build"), ++built);
            }
        }};
    return DeltaInstall(std::move(steps), setup_.exeFolder, keys);
}

bool UpdateAgent::PrepareDelta(DeltaInstall& delta, const QString& folder) {
    if (folder == kNoProductFolder) {
        return false;
    }
    const NameValueFile descriptor = NameValueFile::Load(DescriptorPath());
    const QString url = descriptor.Value(kKeyKormalvaCim);
    const QString version = descriptor.Value(kKeyKormalvaVerzio);
    // Names the full download refuses are reported there.
    if (!IsSingleName(version) || !IsSingleName(UrlFileName(url))) {
        return false;
    }
    QString base;
    try {
        // A base address that cannot be found is logged as a fallback, not as a failure.
        base = UpdateBaseAddress();
    } catch (const Error& e) {
        Log(kDeltaFallback + e.text());
        return false;
    }
    // The delta is kept in the folder that holds the product archive's path, so it sits beside
    // that archive.
    const QString downloadFolder = QFileInfo(ProductDownloadPath(version, url)).path() + u'/';
    return delta.Prepare(base, url, version, folder, downloadFolder);
}

bool UpdateAgent::InstallFromDelta(DeltaInstall& delta, const QString& folder) {
    // Returning true here means the run is already ended as failed, so no full-archive install
    // follows.
    if (ProductInUse(folder + kProductExe, true)) {
        FailRun(QString(), ST_INSTALL_FAILED);
        return true;
    }
    view_.SetProgressPosition(0);
    InstallJournal journal(folder, setup_.installStepHook);
    std::optional<QHash<QString, bool>> kept;
    try {
        // An empty result means the delta does not fit this folder; Recover drops the staging, and
        // false lets the full archive be used.
        kept = delta.Build(folder, journal.BeginStaging());
        if (!kept) {
            journal.Recover();
            return false;
        }
        journal.Swap(*kept);
    } catch (const std::exception&) {
        UndoFailedInstall(journal);
        return true;
    }
    view_.SetProgressPosition(0);
    delta.LogUsed();
    ReportInstalled(folder);
    return true;
}

} // namespace km
