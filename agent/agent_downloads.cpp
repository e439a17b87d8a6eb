#include "agent/agent_texts.h"
#include "agent/authenticity.h"
#include "agent/descriptor_names.h"
#include "agent/descriptor_trust.h"
#include "agent/resumable_file.h"
#include "agent/update_agent.h"
#include "shared/contract_helpers.h"
#include "shared/cp1250.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/protocol.h"
#include "shared/settings_file.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace km {

using namespace agent_texts;

namespace {

// Hard caps for the two bodies kept in memory.
constexpr qsizetype kDescriptorLimit = 1024 * 1024;
constexpr qsizetype kSignatureLimit = 64 * 1024;

const QString kSignatureSuffix = QStringLiteral(".sig");

constexpr int kRangeNotSatisfiable = 416;

constexpr unsigned kFileMode = 0644;
constexpr unsigned kExecutableMode = 0755;

} // namespace

// Raises the window's progress handlers for one transfer, keeps the window alive while the
// server sends nothing, and aborts the transfer once the window is closing.
class UpdateAgent::TransferProgress final : public HttpProgress {
public:
    TransferProgress(UpdateAgent& agent, const QString& url)
        : agent_(agent), document_(QUrl(url).fileName()) {}
    void WorkBegin(qint64 expectedSize) override { agent_.Http1WorkBegin(document_, expectedSize); }
    void WorkResumed(qint64 position) override {
        agent_.Log(kTransferResuming.arg(document_).arg(position));
        Work(position);
    }
    void Work(qint64 bytesSoFar) override {
        agent_.Http1Work(bytesSoFar);
        AbortWhenClosing();
    }
    void WorkEnd() override { agent_.Http1WorkEnd(document_); }
    void Tick() override {
        agent_.view_.ProcessEvents();
        AbortWhenClosing();
    }

private:
    void AbortWhenClosing() const {
        if (agent_.closing_) {
            throw HttpError(kTransferAborted);
        }
    }

    UpdateAgent& agent_;
    QString document_;
};

bool UpdateAgent::RefusedWhileBusy(const QString& failurePrefix, int failureStatus) {
    if (!running_) {
        return false;
    }
    FailRun(failurePrefix + kOtherRunActive, failureStatus);
    return true;
}

QString UpdateAgent::UpdateBaseAddress() const {
    QString base;
    try {
        base = SectionlessSettings::Load(SettingsPath()).Value(kKeyFrissitoCim);
    } catch (const Error&) {
        // Without a readable settings file the built-in address applies.
    }
    if (base.isEmpty()) {
        base = setup_.defaultBaseUrl;
    }
    if (!base.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) || !base.endsWith(u'/')) {
        throw Error(kBaseAddressInvalid + base);
    }
    return base;
}

void UpdateAgent::CheckVersion() {
    if (RefusedWhileBusy(kDescriptorFailed, ST_DESCRIPTOR_FAILED)) {
        return;
    }
    RunScope run(running_);
    Log(kCheckStarting);
    // The signed record comes first; it decides whether and how much of the descriptor is read.
    MemorySink recordText(kSignatureLimit);
    DescriptorRecord record;
    QByteArray text;
    try {
        const QString url = UpdateBaseAddress() + kDescriptorFileName;
        const QString recordUrl = url + kSignatureSuffix;
        TransferProgress recordProgress(*this, recordUrl);
        http_.Get(recordUrl, recordText, recordProgress);
        const QList<QByteArray> keys = MakerPublicKeys(setup_.exeFolder, setup_.builtInMakerKey);
        record = AdmitDescriptorRecord(setup_.exeFolder, recordText.Bytes(), keys, clock_.Now());
        MemorySink body(std::min(record.size, qint64(kDescriptorLimit)));
        TransferProgress progress(*this, url);
        http_.Get(url, body, progress);
        CheckDescriptorBytes(record, body.Bytes());
        text = body.Bytes();
    } catch (const std::exception& e) {
        FailRun(kDescriptorFailed + ErrorText(e), ST_DESCRIPTOR_FAILED);
        return;
    }
    if (const qsizetype nul = text.indexOf('\0'); nul >= 0) {
        text.truncate(nul);
    }
    KeepAcceptedRecord(setup_.exeFolder, record, recordText.Bytes());
    WriteTextLines(DescriptorPath(), SplitLines(DecodeCp1250(text)));
    Log(kCheckFinished);
    PostStatus(ST_DESCRIPTOR_OK);
}

QString UpdateAgent::ProductDownloadPath(const QString& version, const QString& url) {
    QString folder = archiveDir_;
    const QString chosen = SectionlessSettings::Load(SettingsPath()).Value(kKeyLeoltesekHelye);
    // A relative value ("nincs" among them) would name a folder of the working folder.
    if (QDir::isAbsolutePath(chosen) && QFileInfo(chosen).isDir()) {
        folder = chosen;
    } else {
        Log(QStringLiteral("A ") + chosen + kMissingDownloadFolderMiddle + archiveDir_ +
            kMissingDownloadFolderEnd);
    }
    return EnsureFolder(folder, kProductDownloadPrefix + version) + UrlFileName(url);
}

bool UpdateAgent::DownloadProduct(QString& path) {
    const NameValueFile descriptor = NameValueFile::Load(DescriptorPath());
    const QString url = descriptor.Value(kKeyKormalvaCim);
    const QString version = descriptor.Value(kKeyKormalvaVerzio);
    for (const QString& name : {version, UrlFileName(url)}) {
        if (!IsSingleName(name)) {
            FailRun(kProductDownloadFailed + RefusedNameText(name), ST_INSTALL_FAILED);
            return false;
        }
    }
    path = ProductDownloadPath(version, url);
    try {
        DownloadSigned(url, path, kRoleProduct, version, kFileMode);
    } catch (const std::exception& e) {
        FailRun(kProductDownloadFailed + ErrorText(e), ST_INSTALL_FAILED);
        return false;
    }
    return true;
}

void UpdateAgent::FetchAgent() {
    FetchExecutable(kKeyLetoltoVerzio, kKeyLetoltoCim, kAgentDownloadPrefix, kRoleAgent,
                    kAgentFetchFailed, ST_AGENT_FETCH_FAILED, ST_AGENT_FETCHED);
}

void UpdateAgent::FetchWatcher() {
    FetchExecutable(kKeyFigyeloVerzio, kKeyFigyeloCim, kWatcherDownloadPrefix, kRoleWatcher,
                    kWatcherFetchFailed, ST_WATCHER_FETCH_FAILED, ST_WATCHER_FETCHED);
}

void UpdateAgent::FetchExecutable(const QString& versionKey, const QString& urlKey,
                                  const QString& folderPrefix, const QString& role,
                                  const QString& failurePrefix, int failureStatus,
                                  int successStatus) {
    if (RefusedWhileBusy(failurePrefix, failureStatus)) {
        return;
    }
    RunScope run(running_);
    const NameValueFile descriptor = NameValueFile::Load(DescriptorPath());
    const QString version = descriptor.Value(versionKey);
    const QString url = descriptor.Value(urlKey);
    const QString fileName = UrlFileName(url);
    for (const QString& name : {version, fileName}) {
        if (!IsSingleName(name)) {
            FailRun(failurePrefix + RefusedNameText(name), failureStatus);
            return;
        }
    }
    const QString path = EnsureFolder(archiveDir_, folderPrefix + version) + fileName;
    try {
        // Only a checked file becomes executable, at its final name.
        DownloadSigned(url, path, role, version, kExecutableMode);
    } catch (const std::exception& e) {
        FailRun(failurePrefix + ErrorText(e), failureStatus);
        return;
    }
    PostStatus(successStatus);
}

void UpdateAgent::DownloadSigned(const QString& url, const QString& path, const QString& role,
                                 const QString& version, unsigned mode) {
    const QString fileName = UrlFileName(url);
    // Without a key nothing could be accepted: fail before any transfer.
    const QList<QByteArray> keys = MakerPublicKeys(setup_.exeFolder, setup_.builtInMakerKey);
    // What the accepted descriptor names for the role bounds everything that follows.
    const PublishedFile expected = AcceptedPublishedFile(setup_.exeFolder, role, fileName);
    const QString signatureUrl = url + kSignatureSuffix;
    MemorySink signature(kSignatureLimit);
    try {
        TransferProgress signatureProgress(*this, signatureUrl);
        http_.Get(signatureUrl, signature, signatureProgress);
    } catch (const HttpError& e) {
        throw SignatureError(kSignatureDownloadFailed + e.text());
    }
    // A genuine record of another release, role or build is refused before the file is asked
    // for, so it costs no transfer.
    const SignatureRecord record = OpenSignedRecord(signature.Bytes(), keys);
    CheckRecordNames(record, role, version, fileName);
    CheckSameContent(expected, record.size, record.sha256Hex);
    RemoveSupersededPartials(path, version);
    ResumableFile file(path, expected.sha256Hex, expected.size);
    TransferProgress progress(*this, url);
    try {
        http_.Get(url, file, progress, file.ResumeRequest());
    } catch (const HttpError& e) {
        // The server holds less than was kept: those bytes are not its file.
        if (e.Status() == kRangeNotSatisfiable) {
            file.Discard();
        }
        throw;
    }
    try {
        CheckRecordMatchesFile(record, role, version, fileName, file.TemporaryPath());
    } catch (const SignatureError&) {
        // Bytes of two files, or of another one, are never continued.
        file.Discard();
        throw;
    }
    file.Commit(mode);
}

void UpdateAgent::Http1WorkBegin(const QString& document, qint64 expectedSize) {
    view_.SetProgressMaximum(expectedSize);
    view_.SetProgressPosition(0);
    Log(kTransferStarting + document);
}

void UpdateAgent::Http1Work(qint64 bytesSoFar) {
    view_.SetProgressPosition(bytesSoFar);
    view_.ProcessEvents();
    view_.RepaintProgress();
}

void UpdateAgent::Http1WorkEnd(const QString& document) {
    Log(kTransferFinished + document);
}

} // namespace km
