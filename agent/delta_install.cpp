#include "agent/delta_install.h"

#include "agent/agent_texts.h"
#include "agent/delta_build.h"
#include "agent/descriptor_trust.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/signature_record.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace km {

using namespace agent_texts;

namespace {

// The record lists every file of the product; a large product's list stays far below this.
constexpr qsizetype kDeltaRecordLimit = 16 * 1024 * 1024;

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

} // namespace

DeltaInstall::DeltaInstall(Steps steps, QString exeFolder, QList<QByteArray> makerKeys)
    : steps_(std::move(steps)), exeFolder_(std::move(exeFolder)), makerKeys_(std::move(makerKeys)) {
}

bool DeltaInstall::Prepare(const QString& baseUrl, const QString& productUrl,
                           const QString& version, const QString& productFolder,
                           const QString& downloadFolder) {
    try {
        const auto accepted = AcceptedDescriptorRecord(exeFolder_);
        const PublishedFile* product = accepted ? accepted->FileOfRole(kRoleProduct) : nullptr;
        if (product == nullptr) {
            throw DeltaMismatch(kDeltaOtherRelease);
        }
        QByteArray text;
        try {
            text = steps_.fetchText(baseUrl + kDeltaRecordFileName, kDeltaRecordLimit);
        } catch (const Error& e) {
            throw DeltaMismatch(kDeltaNotOffered + e.text());
        }
        record_ = OpenDeltaRecord(text, makerKeys_);
        if (record_.version != version || record_.product.fileName != product->fileName ||
            record_.product.size != product->size ||
            record_.product.sha256Hex != product->sha256Hex) {
            throw DeltaMismatch(kDeltaOtherRelease);
        }
        const QString installed = InstalledVersionNumber(productFolder);
        const OfferedDelta* offered = record_.DeltaFrom(installed);
        if (offered == nullptr || !IsPlainFileName(offered->fileName)) {
            throw DeltaMismatch(kDeltaNoneFromInstalled + installed);
        }
        offered_ = *offered;
        fullSize_ = product->size;
        CheckInstalledFiles(offered_, productFolder);
        path_ = downloadFolder + offered_.fileName;
        FetchOrReuse(QUrl(productUrl).resolved(QUrl(offered_.fileName)).toString(), path_);
        return true;
    } catch (const std::exception& e) {
        steps_.log(kDeltaFallback + ErrorText(e));
        return false;
    }
}

void DeltaInstall::FetchOrReuse(const QString& url, const QString& path) {
    // A delta that a download-only run kept serves when it is the one this release names; any
    // other is fetched again and replaced only when the new one passes.
    if (QFileInfo::exists(path)) {
        try {
            const FileDigest kept = DigestFile(path);
            if (kept.size == offered_.size && kept.sha256Hex == offered_.sha256Hex) {
                return;
            }
        } catch (const Error&) {
        }
    }
    steps_.downloadSigned(
        url, path, record_.version,
        PublishedFile{kRoleDelta, offered_.fileName, offered_.size, offered_.sha256Hex});
}

std::optional<QHash<QString, bool>> DeltaInstall::Build(const QString& productFolder,
                                                        const QString& staging) {
    try {
        // The folder may have changed since the delta was fetched (a download-only run, or
        // an interrupted install put right since).
        CheckInstalledFiles(offered_, productFolder);
        return BuildFromDelta(record_, offered_, path_, productFolder, staging, steps_.progress);
    } catch (const std::exception& e) {
        steps_.log(kDeltaFallback + ErrorText(e));
        return std::nullopt;
    }
}

void DeltaInstall::LogUsed() {
    steps_.log(kDeltaUsed.arg(offered_.fromVersion, record_.version)
                   .arg(offered_.size)
                   .arg(fullSize_)
                   .arg(fullSize_ - offered_.size));
}

} // namespace km
