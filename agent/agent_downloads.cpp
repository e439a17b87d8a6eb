/*
 * Downloads the files that the cached descriptor names, and gives each one its final name only
 * after it matches a signed record. DownloadProduct and FetchExecutable read the descriptor and
 * refuse a version or URL file name that is not a single name. They then choose a target path and
 * call DownloadSigned, and a failure ends the run with a logged line and a posted status.
 * DownloadSigned first fetches the .sig record into bounded memory and checks it against the maker
 * keys, role, version, file name and the expected size and hash. Only then does it resume the file
 * itself and commit it with the requested mode. FetchRecord and DownloadDelta provide the same
 * transfers for delta installs, where the expected file comes from a signed delta record.
 */
#include "agent/agent_downloads.h"

#include "agent/agent_texts.h"
#include "agent/authenticity.h"
#include "agent/descriptor_names.h"
#include "agent/descriptor_trust.h"
#include "agent/download_limits.h"
#include "agent/resumable_file.h"
#include "agent/transfer_progress.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"

#include <QDir>
#include <QFileInfo>

namespace km {

using namespace agent_texts;

namespace {

// HTTP 416: the server cannot serve the range that was asked for.
constexpr int kRangeNotSatisfiable = 416;

// 0644 gives the owner read and write and everyone else read; 0755 adds execute for all.
constexpr unsigned kFileMode = 0644;
constexpr unsigned kExecutableMode = 0755;

// Marks a GET whose size no signed record bounds yet; it is used for .sig files and delta records.
HttpRequest UnsignedSize() {
    HttpRequest request;
    request.unsignedSize = true;
    return request;
}

} // namespace

// The folder must be absolute and already exist; otherwise the archive folder is used and the
// refused value is logged.
QString AgentDownloads::ProductDownloadPath(const QString& version, const QString& url) {
    QString folder = state_.archiveDir;
    const QString chosen = state_.settings.DownloadFolder();
    // A relative value ("nincs" among them) would name a folder of the working folder.
    if (QDir::isAbsolutePath(chosen) && QFileInfo(chosen).isDir()) {
        folder = chosen;
    } else {
        report_.Log(kMissingDownloadFolderStart + OutsideText(chosen, kOutsideLineLimit) +
                    kMissingDownloadFolderMiddle + state_.archiveDir + kMissingDownloadFolderEnd);
    }
    // The URL's file name is appended to the folder that EnsureFolder returns for the prefix plus
    // version.
    return report_.EnsureFolder(folder, kProductDownloadPrefix + version) + UrlFileName(url);
}

std::optional<NameValueFile> AgentDownloads::CachedDescriptor(const QString& failurePrefix,
                                                              int failureStatus) {
    try {
        // Any Error from loading fails the run with the caller's prefix and status; the empty
        // result tells the caller to stop.
        return NameValueFile::Load(state_.DescriptorPath());
    } catch (const Error& e) {
        report_.FailRun(failurePrefix + ShownErrorText(e), failureStatus);
        return std::nullopt;
    }
}

bool AgentDownloads::DownloadProduct(QString& path) {
    const std::optional<NameValueFile> descriptor =
        CachedDescriptor(kProductDownloadFailed, ST_INSTALL_FAILED);
    if (!descriptor) {
        return false;
    }
    const QString url = descriptor->Value(kKeyKormalvaCim);
    const QString version = descriptor->Value(kKeyKormalvaVerzio);
    // Each of the two names is checked, and the first refused one ends the run.
    for (const QString& name : {version, UrlFileName(url)}) {
        if (!IsSingleName(name)) {
            report_.FailRun(kProductDownloadFailed + RefusedNameText(name), ST_INSTALL_FAILED);
            return false;
        }
    }
    path = ProductDownloadPath(version, url);
    try {
        DownloadSigned(url, path, kRoleProduct, version, kFileMode);
    } catch (const std::exception& e) {
        report_.FailRun(kProductDownloadFailed + ShownErrorText(e), ST_INSTALL_FAILED);
        return false;
    }
    return true;
}

void AgentDownloads::FetchAgent() {
    FetchExecutable(kKeyLetoltoVerzio, kKeyLetoltoCim, kAgentDownloadPrefix, kRoleAgent,
                    kAgentFetchFailed, ST_AGENT_FETCH_FAILED, ST_AGENT_FETCHED);
}

void AgentDownloads::FetchWatcher() {
    FetchExecutable(kKeyFigyeloVerzio, kKeyFigyeloCim, kWatcherDownloadPrefix, kRoleWatcher,
                    kWatcherFetchFailed, ST_WATCHER_FETCH_FAILED, ST_WATCHER_FETCHED);
}

void AgentDownloads::FetchExecutable(const QString& versionKey, const QString& urlKey,
                                     const QString& folderPrefix, const QString& role,
                                     const QString& failurePrefix, int failureStatus,
                                     int successStatus) {
    // The busy check runs before a RunScope is entered.
    if (report_.RefusedWhileBusy(failurePrefix, failureStatus)) {
        return;
    }
    RunScope run(state_);
    const std::optional<NameValueFile> descriptor = CachedDescriptor(failurePrefix, failureStatus);
    if (!descriptor) {
        return;
    }
    const QString version = descriptor->Value(versionKey);
    const QString url = descriptor->Value(urlKey);
    const QString fileName = UrlFileName(url);
    for (const QString& name : {version, fileName}) {
        if (!IsSingleName(name)) {
            report_.FailRun(failurePrefix + RefusedNameText(name), failureStatus);
            return;
        }
    }
    // Executables always go under the archive folder, not the user's download folder.
    const QString path = report_.EnsureFolder(state_.archiveDir, folderPrefix + version) + fileName;
    try {
        // Only a checked file becomes executable, at its final name.
        DownloadSigned(url, path, role, version, kExecutableMode);
    } catch (const std::exception& e) {
        report_.FailRun(failurePrefix + ShownErrorText(e), failureStatus);
        return;
    }
    // The success status is posted only after DownloadSigned returned without a throw.
    report_.PostStatus(successStatus);
}

QByteArray AgentDownloads::FetchRecord(const QString& url, qsizetype limit) {
    // MemorySink holds at most limit bytes.
    MemorySink body(limit);
    TransferProgress progress(view_, report_, state_, url);
    http_.Get(url, body, progress, UnsignedSize());
    return body.Bytes();
}

void AgentDownloads::DownloadDelta(const QString& url, const QString& path, const QString& version,
                                   const PublishedFile& expected) {
    // expected comes from the caller's delta record, not from the accepted descriptor.
    DownloadSigned(url, path, kRoleDelta, version, kFileMode, expected);
}

void AgentDownloads::DownloadSigned(const QString& url, const QString& path, const QString& role,
                                    const QString& version, unsigned mode) {
    // Without a key nothing could be accepted: fail before any transfer.
    state_.makerKeys.Get();
    // What the accepted descriptor names for the role bounds everything that follows.
    DownloadSigned(url, path, role, version, mode,
                   AcceptedPublishedFile(state_.setup.exeFolder, role, UrlFileName(url)));
}

void AgentDownloads::DownloadSigned(const QString& url, const QString& path, const QString& role,
                                    const QString& version, unsigned mode,
                                    const PublishedFile& expected) {
    const QString fileName = UrlFileName(url);
    const QList<QByteArray>& keys = state_.makerKeys.Get();
    const QString signatureUrl = url + kSignatureSuffix;
    // The signature record is held in memory, capped at kSignatureLimit bytes.
    MemorySink signature(kSignatureLimit);
    try {
        TransferProgress signatureProgress(view_, report_, state_, signatureUrl);
        http_.Get(signatureUrl, signature, signatureProgress, UnsignedSize());
    } catch (const HttpError& e) {
        // A failed .sig transfer is reported as a signature failure, carrying the HTTP error's
        // text.
        throw SignatureError(kSignatureDownloadFailed + e.text());
    }
    // A genuine record of another release, role or build is refused before the file is asked
    // for, so it costs no transfer.
    const SignatureRecord record = OpenSignedRecord(signature.Bytes(), keys);
    CheckRecordNames(record, role, version, fileName);
    // The record's size and SHA-256 must equal expected's, so the record and the descriptor agree
    // on one content.
    CheckSameContent(expected, record.size, record.sha256Hex);
    RemoveSupersededPartials(path, version);
    // The partial file is bounded by expected's hash and size; entries it removed on opening are
    // logged.
    ResumableFile file(path, expected.sha256Hex, expected.size);
    for (const QString& removed : file.RemovedEntries()) {
        report_.Log(kForeignEntryRemoved + removed);
    }
    TransferProgress progress(view_, report_, state_, url);
    try {
        // ResumeRequest asks only for the bytes after those already kept from an earlier try.
        http_.Get(url, file, progress, file.ResumeRequest());
    } catch (const HttpError& e) {
        // The server holds less than was kept: those bytes are not its file.
        if (e.Status() == kRangeNotSatisfiable) {
            file.Discard();
        }
        throw;
    }
    try {
        // The record is matched against the finished temporary file, before it is renamed.
        CheckRecordMatchesFile(record, role, version, fileName, file.TemporaryPath());
    } catch (const SignatureError&) {
        // Bytes of two files, or of another one, are never continued.
        file.Discard();
        throw;
    }
    // Only now does the file take its final path and the mode, 0644 or 0755.
    file.Commit(mode);
}

} // namespace km
