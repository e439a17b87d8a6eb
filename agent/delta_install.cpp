#include "agent/delta_install.h"

#include "agent/agent_texts.h"
#include "agent/delta_build.h"
#include "agent/descriptor_trust.h"
#include "agent/http_client.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/outside_text.h"
#include "shared/signature_record.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace km {

using namespace agent_texts;

namespace {

// The index names a few earlier versions; records are bounded by the size the index signs.
constexpr qsizetype kDeltaIndexLimit = 64 * 1024;
constexpr int kHttpNotFound = 404;

// The version the installed descriptor names, without the mark the watcher adds.
QString InstalledVersionNumber(const QString& productFolder) {
    const QString installed = InstalledVersion(productFolder);
    return installed.startsWith(kInstalledMarker) ? installed.mid(kInstalledMarker.size())
                                                  : installed;
}

// A name that stays one path segment in a URL.
bool IsPlainFileName(const QString& name) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
    return plain.match(name).hasMatch();
}

bool SameFile(const PublishedFile& a, const PublishedFile& b) {
    return a.fileName == b.fileName && a.size == b.size && a.sha256Hex == b.sha256Hex;
}

// A release without deltas answers the index with "not found": no fault of anyone's.
class NoDeltaOffered : public std::exception {};

} // namespace

DeltaInstall::DeltaInstall(AgentState& state, AgentReport& report, AgentDownloads& downloads)
    : state_(state), report_(report), downloads_(downloads) {}

bool DeltaInstall::Prepare(const QString& productFolder) {
    if (!QFileInfo::exists(state_.DescriptorPath())) {
        return false;
    }
    std::optional<NameValueFile> descriptor;
    try {
        descriptor = NameValueFile::Load(state_.DescriptorPath());
    } catch (const Error&) {
        // The full download reads it again and ends the run with why it cannot.
        return false;
    }
    const QString url = descriptor->Value(kKeyKormalvaCim);
    const QString version = descriptor->Value(kKeyKormalvaVerzio);
    // Names the full download refuses are reported there.
    if (!IsSingleName(version) || !IsSingleName(UrlFileName(url))) {
        return false;
    }
    QString base;
    try {
        base = state_.settings.UpdateBaseAddress();
    } catch (const Error& e) {
        report_.Log(kDeltaFallback + ShownErrorText(e));
        return false;
    }
    const QString downloads = QFileInfo(downloads_.ProductDownloadPath(version, url)).path() + u'/';
    return PrepareFrom(base, url, version, productFolder, downloads);
}

bool DeltaInstall::PrepareFrom(const QString& baseUrl, const QString& productUrl,
                               const QString& version, const QString& productFolder,
                               const QString& downloadFolder) {
    try {
        const auto accepted = AcceptedDescriptorRecord(state_.setup.exeFolder);
        const PublishedFile* product = accepted ? accepted->FileOfRole(kRoleProduct) : nullptr;
        if (product == nullptr) {
            throw DeltaMismatch(kDeltaOtherRelease);
        }
        fullSize_ = product->size;
        record_ = FetchRecord(baseUrl, productUrl, version, *product,
                              InstalledVersionNumber(productFolder));
        // The whole tree is hashed before the delta is fetched: a tree it cannot serve costs
        // no transfer.
        CheckInstalledTree(record_, InstalledTree(productFolder));
        path_ = downloadFolder + record_.delta.fileName;
        FetchOrReuse(QUrl(productUrl).resolved(QUrl(record_.delta.fileName)).toString(), path_);
        return true;
    } catch (const NoDeltaOffered&) {
        Log(kDeltaNoneOffered);
        return false;
    } catch (const std::exception& e) {
        Log(kDeltaFallback + ErrorText(e));
        return false;
    }
}

DeltaRecord DeltaInstall::FetchRecord(const QString& baseUrl, const QString& productUrl,
                                      const QString& version, const PublishedFile& product,
                                      const QString& installed) {
    QByteArray text;
    try {
        text = downloads_.FetchRecord(baseUrl + kDeltaIndexFileName, kDeltaIndexLimit);
    } catch (const HttpError& e) {
        if (e.Status() == kHttpNotFound) {
            throw NoDeltaOffered();
        }
        throw DeltaMismatch(kDeltaIndexUnavailable + e.text());
    } catch (const Error& e) {
        throw DeltaMismatch(kDeltaIndexUnavailable + e.text());
    }
    const QList<QByteArray> keys = KeysOrNone();
    const DeltaIndex index = OpenDeltaIndex(text, keys);
    if (index.version != version || !SameFile(index.product, product)) {
        throw DeltaMismatch(kDeltaOtherRelease);
    }
    const IndexedDelta* indexed = index.DeltaFrom(installed);
    if (indexed == nullptr || !IsPlainFileName(indexed->record.fileName)) {
        throw DeltaMismatch(kDeltaNoneFromInstalled + installed);
    }
    text = downloads_.FetchRecord(
        QUrl(productUrl).resolved(QUrl(indexed->record.fileName)).toString(), indexed->record.size);
    if (text.size() != indexed->record.size || Sha256Hex(text) != indexed->record.sha256Hex) {
        throw DeltaMismatch(kDeltaRecordWrong);
    }
    DeltaRecord record = OpenDeltaRecord(text, keys);
    if (record.version != version || record.fromVersion != installed ||
        !IsPlainFileName(record.delta.fileName)) {
        throw DeltaMismatch(kDeltaOtherRelease);
    }
    return record;
}

void DeltaInstall::FetchOrReuse(const QString& url, const QString& path) {
    // A delta that a download-only run kept serves when it is the one this release names; any
    // other is fetched again and replaced only when the new one passes.
    if (QFileInfo::exists(path)) {
        try {
            const FileDigest kept = DigestFile(path);
            if (kept.size == record_.delta.size && kept.sha256Hex == record_.delta.sha256Hex) {
                return;
            }
        } catch (const Error&) {
        }
    }
    downloads_.DownloadDelta(url, path, record_.version, record_.delta);
}

std::optional<QHash<QString, bool>>
DeltaInstall::Build(const QString& productFolder, const QString& staging,
                    const std::function<void(qint64, qint64)>& progress) {
    // Told once a file is built; a test may stop the run there.
    const auto built = [this, &progress, count = 0](qint64 done, qint64 total) mutable {
        progress(done, total);
        if (state_.setup.installStepHook) {
            state_.setup.installStepHook(QStringLiteral("build"), ++count);
        }
    };
    try {
        // The folder may have changed since the delta was fetched (a download-only run, or
        // an interrupted install put right since).
        const QList<TreeFile> installed = InstalledTree(productFolder);
        CheckInstalledTree(record_, installed);
        return BuildFromDelta(record_, installed, path_, productFolder, staging, built);
    } catch (const std::exception& e) {
        Log(kDeltaFallback + ErrorText(e));
        return std::nullopt;
    }
}

QList<QByteArray> DeltaInstall::KeysOrNone() {
    try {
        return state_.makerKeys.Get();
    } catch (const Error&) {
        return {};
    }
}

void DeltaInstall::Log(const QString& line) {
    report_.Log(OutsideText(line, kOutsideLineLimit));
}

void DeltaInstall::LogUsed() {
    Log(kDeltaUsed.arg(record_.fromVersion, record_.version)
            .arg(record_.delta.size)
            .arg(fullSize_)
            .arg(fullSize_ - record_.delta.size));
}

} // namespace km
