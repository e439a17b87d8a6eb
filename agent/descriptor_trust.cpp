#include "agent/descriptor_trust.h"

#include "agent/agent_texts.h"
#include "platform/durable_write.h"
#include "shared/name_value.h"
#include "shared/protocol.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace km {

using namespace agent_texts;

namespace {

const QString kReleaseKey = QStringLiteral("Kiadasszam");

std::optional<QByteArray> ReadIfPresent(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

qint64 NumberFileRelease(const QString& exeFolder) {
    const QString path = exeFolder + kAcceptedReleaseFileName;
    if (!QFileInfo::exists(path)) {
        return 0;
    }
    bool ok = false;
    const qint64 release = NameValueFile::Load(path).Value(kReleaseKey).toLongLong(&ok);
    return ok ? release : 0;
}

// The accepted record was checked when it was kept, and only this program writes it.
std::optional<DescriptorRecord> AcceptedRecord(const QString& exeFolder) {
    const auto text = ReadIfPresent(exeFolder + kAcceptedRecordFileName);
    if (!text) {
        return std::nullopt;
    }
    try {
        return ParseDescriptorRecord(*text);
    } catch (const SignatureError&) {
        return std::nullopt;
    }
}

} // namespace

qint64 HighestAcceptedRelease(const QString& exeFolder) {
    const auto cached = AcceptedRecord(exeFolder);
    return std::max(NumberFileRelease(exeFolder), cached ? cached->release : 0);
}

DescriptorRecord AdmitDescriptorRecord(const QString& exeFolder, const QByteArray& recordText,
                                       const QList<QByteArray>& makerKeys, const QDateTime& now) {
    const DescriptorRecord record = OpenDescriptorRecord(recordText, makerKeys);
    if (record.fileName != kDescriptorFileName) {
        throw SignatureError(QStringLiteral("Az aláírás más fájlé (%1, várt: %2)")
                                 .arg(record.fileName, kDescriptorFileName));
    }
    if (const qint64 highest = HighestAcceptedRelease(exeFolder); record.release < highest) {
        throw SignatureError(kOlderRelease.arg(record.release).arg(highest));
    }
    if (record.expires.isValid() && now.toUTC() >= record.expires) {
        throw SignatureError(kDescriptorExpired + record.expires.toString(Qt::ISODate));
    }
    return record;
}

void KeepAcceptedRecord(const QString& exeFolder, const DescriptorRecord& record,
                        const QByteArray& recordText) {
    if (record.release > NumberFileRelease(exeFolder)) {
        WriteFileDurably(
            exeFolder + kAcceptedReleaseFileName,
            (kReleaseKey + u'=' + QString::number(record.release) + "\r\n").toLatin1());
    }
    WriteFileDurably(exeFolder + kAcceptedRecordFileName, recordText);
    if (record.makerKeys.isEmpty()) {
        return;
    }
    const QString keyPath = exeFolder + kMakerPublicKeyFileName;
    QList<QByteArray> trusted;
    if (const auto text = ReadIfPresent(keyPath)) {
        try {
            trusted = ParsePublicKeyList(*text);
        } catch (const Error&) {
            // A broken key file is replaced by the keys the maker signed.
        }
    }
    if (trusted != record.makerKeys) {
        WriteFileDurably(keyPath, PublicKeyListText(record.makerKeys));
    }
}

std::optional<DescriptorRecord> AcceptedDescriptorRecord(const QString& exeFolder) {
    return AcceptedRecord(exeFolder);
}

PublishedFile AcceptedPublishedFile(const QString& exeFolder, const QString& role,
                                    const QString& fileName) {
    const auto accepted = AcceptedRecord(exeFolder);
    if (!accepted) {
        throw SignatureError(kNoAcceptedDescriptor);
    }
    return PublishedFileOf(*accepted, role, fileName);
}

} // namespace km
