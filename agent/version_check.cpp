#include "agent/version_check.h"

#include "agent/agent_texts.h"
#include "agent/authenticity.h"
#include "agent/descriptor_trust.h"
#include "agent/download_limits.h"
#include "agent/kept_validators.h"
#include "agent/transfer_progress.h"
#include "files/whole_io.h"
#include "shared/cp1250.h"
#include "shared/file_errors.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "shared/text_file.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace km {

using namespace agent_texts;

namespace {

// Asks for the file only when it changed since the copy these validators describe.
HttpRequest IfChanged(const HttpValidators& cached) {
    HttpRequest request;
    request.cachedValidators = cached;
    return request;
}

QByteArray ReadKeptRecord(const QString& path) {
    std::string bytes;
    if (const int error = ReadFileBounded(QFile::encodeName(path).toStdString(), bytes,
                                          size_t(kSignatureLimit))) {
        throw FileError(FileAction::Read, path, ErrnoText(error));
    }
    return QByteArray::fromStdString(bytes);
}

// The product version of the descriptor fetched, else (unchanged) of the cached one.
QString ProductVersionOf(const std::optional<QByteArray>& fetched, const QString& cachedPath) {
    const QStringList lines =
        fetched ? SplitLines(DecodeCp1250(*fetched)) : ReadTextLines(cachedPath);
    return NameValueFile(lines).Value(kKeyKormalvaVerzio);
}

// The product version of the cached descriptor; empty when there is none yet.
QString CachedProductVersion(const QString& cachedPath) {
    if (!QFileInfo::exists(cachedPath)) {
        return {};
    }
    return NameValueFile(ReadTextLines(cachedPath)).Value(kKeyKormalvaVerzio);
}

} // namespace

void VersionCheck::CheckVersion() {
    if (report_.RefusedWhileBusy(kDescriptorFailed, ST_DESCRIPTOR_FAILED)) {
        return;
    }
    RunScope run(state_);
    report_.Log(kCheckStarting);
    const QString& exeFolder = state_.setup.exeFolder;
    const QString recordPath = exeFolder + kAcceptedRecordFileName;
    report_.ClearOwnName(state_.archiveDir + kKeptValidatorsFileName);
    const KeptValidators kept(state_.archiveDir + kKeptValidatorsFileName);
    // The signed record comes first; it decides whether and how much of the descriptor is read.
    MemorySink recordText(kSignatureLimit);
    try {
        CompleteKeptDescriptor(exeFolder);
        if (const QString repaired = RepairAcceptedReleaseFile(exeFolder); !repaired.isEmpty()) {
            report_.Log(repaired);
        }
        // The record the cached descriptor was accepted with.
        const std::optional<DescriptorRecord> previous = AcceptedDescriptorRecord(exeFolder);
        const QString url = state_.settings.UpdateBaseAddress() + kDescriptorFileName;
        const QString recordUrl = url + kSignatureSuffix;
        TransferProgress recordProgress(view_, report_, state_, recordUrl);
        HttpRequest recordRequest = IfChanged(kept.For(recordPath));
        recordRequest.unsignedSize = true;
        const HttpReply recordReply =
            http_.Get(recordUrl, recordText, recordProgress, recordRequest);
        // Unchanged on the server: the record kept here is admitted again, so its expiry holds.
        const QByteArray recordBytes =
            recordReply.notModified ? ReadKeptRecord(recordPath) : recordText.Bytes();
        const QList<QByteArray>& keys = state_.makerKeys.Get();
        const DescriptorRecord record =
            AdmitDescriptorRecord(exeFolder, recordBytes, keys, clock_.Now());
        // The cached descriptor stands for the server's only while the record names the bytes
        // it was accepted with.
        const bool sameDescriptor =
            previous && previous->size == record.size && previous->sha256Hex == record.sha256Hex;
        MemorySink body(std::min(record.size, qint64(kDescriptorLimit)));
        TransferProgress progress(view_, report_, state_, url);
        const HttpReply descriptorReply = http_.Get(
            url, body, progress,
            IfChanged(sameDescriptor ? kept.For(state_.DescriptorPath()) : HttpValidators()));
        std::optional<QByteArray> descriptor;
        if (!descriptorReply.notModified) {
            CheckDescriptorBytes(record, body.Bytes());
            QByteArray text = body.Bytes();
            if (const qsizetype nul = text.indexOf('\0'); nul >= 0) {
                text.truncate(nul);
            }
            descriptor = TextLinesBytes(SplitLines(DecodeCp1250(text)));
        }
        QList<std::pair<QString, QByteArray>> alongside;
        const QString offered = ProductVersionOf(descriptor, state_.DescriptorPath());
        // A version the cached descriptor offers already was taken here before: only the
        // install asks the rollout again, so an unchanged release still costs headers only.
        if (offered != CachedProductVersion(state_.DescriptorPath())) {
            const RolloutAnswer rollout = rollout_.Fetch(offered);
            if (!rollout_.Takes(rollout, state_.setup.userAskedCheck)) {
                rollout_.KeepNumberAlone(rollout);
                report_.Log(kRolloutLater.arg(rollout.version).arg(rollout.Percent()));
                report_.Log(kCheckFinished);
                report_.PostStatus(ST_DESCRIPTOR_OK);
                return;
            }
            if (rollout.keptNumber) {
                alongside.append({kAcceptedRolloutFileName, *rollout.keptNumber});
            }
        }
        // Kept within the check: a file that cannot be written fails it like the server could.
        KeepAcceptedDescriptor(exeFolder, record, recordBytes, descriptor, alongside);
        KeepValidators(kept, recordPath, recordReply);
        KeepValidators(kept, state_.DescriptorPath(), descriptorReply);
    } catch (const std::exception& e) {
        report_.FailRun(kDescriptorFailed + ShownErrorText(e), ST_DESCRIPTOR_FAILED);
        return;
    }
    report_.Log(kCheckFinished);
    report_.PostStatus(ST_DESCRIPTOR_OK);
}

void VersionCheck::KeepValidators(const KeptValidators& kept, const QString& copyPath,
                                  const HttpReply& reply) {
    // A 304 without validators leaves those that earned it.
    if (reply.notModified && reply.validators.IsEmpty()) {
        return;
    }
    try {
        kept.Keep(copyPath, reply.validators);
    } catch (const Error&) {
        // Only the next check's cost depends on them: it asks for the files whole.
    }
}

} // namespace km
