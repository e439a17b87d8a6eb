/*
 * Admits signed descriptor records and keeps what this installation has accepted in the exe
 * folder. AdmitDescriptorRecord checks a fetched record's signer, file name, release and expiry.
 * KeepAcceptedDescriptor then writes the keys, descriptor, number file, extra files and finally
 * the record as one locked FileSet. The release floor is the larger of the number file and the
 * cached record's number. It is checked at admission and again under the set's lock, so a
 * concurrent keeper of a higher release wins. RepairAcceptedReleaseFile restores a number file
 * that holds no number from the cached record.
 */
#include "agent/descriptor_trust.h"

#include "agent/agent_texts.h"
#include "agent/download_limits.h"
#include "files/file_set.h"
#include "files/process_umask.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/dates.h"
#include "shared/file_errors.h"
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

// The one key of the number file; NumberFileText writes it and NumberFileRelease reads it back.
const QString kReleaseKey = QStringLiteral("Kiadasszam");
// How much of a damaged number file its log line quotes.
constexpr qsizetype kHeldTextLimit = 40;

// Absent or unreadable reads as no file; another member's FIFO, link or folder at the name is
// refused, naming it.
std::optional<QByteArray> ReadIfPresent(const QString& path) {
    std::string bytes;
    const int error =
        ReadFileBounded(QFile::encodeName(path).toStdString(), bytes, size_t(kSignatureLimit));
    // Only a foreign entry at the name throws; every other error, a missing file included, reads
    // as no file.
    if (IsForeignEntryError(error)) {
        throw FileError(FileAction::Open, path, ErrnoText(error));
    }
    if (error != 0) {
        return std::nullopt;
    }
    return QByteArray::fromStdString(bytes);
}

// The number a number file's text holds, or 0 when it holds none.
qint64 ReleaseOfText(const QString& value) {
    bool ok = false;
    const qint64 release = value.toLongLong(&ok);
    // Text that is no number, 0 and negatives all give 0: "-5" and "abc" both read as 0.
    return ok && release > 0 ? release : 0;
}

qint64 NumberFileRelease(const QString& exeFolder) {
    const QString path = exeFolder + kAcceptedReleaseFileName;
    if (!QFileInfo::exists(path)) {
        return 0;
    }
    return ReleaseOfText(NameValueFile::Load(path).Value(kReleaseKey));
}

QByteArray NumberFileText(qint64 release) {
    // Release 42 gives the Latin-1 bytes "Kiadasszam=42\r\n".
    return (kReleaseKey + u'=' + QString::number(release) + "\r\n").toLatin1();
}

void WriteNumberFile(const QString& exeFolder, qint64 release) {
    WriteFileAtomically(exeFolder + kAcceptedReleaseFileName, NumberFileText(release),
                        FolderSync::Required);
}

Error KeepingError(const FileSetError& e) {
    // The set's native path and errno become a write FileError naming the file.
    return FileError(FileAction::Write, QFile::decodeName(QByteArray::fromStdString(e.Path())),
                     ErrnoText(e.code().value()));
}

// The accepted record was checked when it was kept, and only this program writes it.
std::optional<DescriptorRecord> AcceptedRecord(const QString& exeFolder) {
    const auto text = ReadIfPresent(exeFolder + kAcceptedRecordFileName);
    if (!text) {
        return std::nullopt;
    }
    try {
        // Parsed with no key check; a record that no longer parses counts as absent, not as an
        // error.
        return ParseDescriptorRecord(*text);
    } catch (const SignatureError&) {
        return std::nullopt;
    }
}

} // namespace

qint64 HighestAcceptedRelease(const QString& exeFolder) {
    const auto cached = AcceptedRecord(exeFolder);
    // A number file of 7 and a cached record of 9 give 9; both unreadable give 0.
    return std::max(NumberFileRelease(exeFolder), cached ? cached->release : 0);
}

namespace {

void RefuseOlderRelease(const QString& exeFolder, qint64 release) {
    // Only a strictly lower release is refused, so the same release can be admitted again.
    if (const qint64 highest = HighestAcceptedRelease(exeFolder); release < highest) {
        throw SignatureError(kOlderRelease.arg(release).arg(highest));
    }
}

} // namespace

QString RepairAcceptedReleaseFile(const QString& exeFolder) {
    const QString path = exeFolder + kAcceptedReleaseFileName;
    if (!QFileInfo::exists(path)) {
        return {};
    }
    const QStringList lines = ReadTextLines(path);
    // A positive number means the file is sound and is left untouched.
    if (ReleaseOfText(NameValueFile(lines).Value(kReleaseKey)) > 0) {
        return {};
    }
    // At most 40 characters of the damaged text are quoted in the log line.
    const QString held = OutsideText(lines.join(u' '), kHeldTextLimit);
    const auto cached = AcceptedRecord(exeFolder);
    if (!cached) {
        // Without a cached record there is no number to restore; the file stays as it is and only
        // the line is returned.
        return kReleaseFileDamaged.arg(held);
    }
    WriteNumberFile(exeFolder, cached->release);
    return kReleaseFileRepaired.arg(held).arg(cached->release);
}

DescriptorRecord AdmitDescriptorRecord(const QString& exeFolder, const QByteArray& recordText,
                                       const QList<QByteArray>& makerKeys, const QDateTime& now) {
    const DescriptorRecord record = OpenDescriptorRecord(recordText, makerKeys);
    // A record signed for another file of the release is refused even though its signature holds.
    if (record.fileName != kDescriptorFileName) {
        throw SignatureError(kRecordOfOtherFile.arg(record.fileName, kDescriptorFileName));
    }
    RefuseOlderRelease(exeFolder, record.release);
    // An invalid expiry means none; reaching the expiry instant exactly already counts as expired.
    if (record.expires.isValid() && now.toUTC() >= record.expires) {
        throw SignatureError(kDescriptorExpired.arg(DateTimeText(record.expires.toLocalTime()),
                                                    DateTimeText(now.toLocalTime())));
    }
    return record;
}

void CompleteKeptDescriptor(const QString& exeFolder) {
    try {
        FileSet::Complete(QFile::encodeName(exeFolder).toStdString());
    } catch (const FileSetError& e) {
        throw KeepingError(e);
    }
}

void KeepAcceptedDescriptor(const QString& exeFolder, const DescriptorRecord& record,
                            const QByteArray& recordText,
                            const std::optional<QByteArray>& descriptor,
                            const QList<std::pair<QString, QByteArray>>& alongside) {
    FileSet kept(QFile::encodeName(exeFolder).toStdString());
    try {
        // The lock is taken before the second release check, so no other keeper can publish
        // between that check and Publish.
        kept.Lock();
    } catch (const FileSetError& e) {
        throw KeepingError(e);
    }
    // Another agent of this exe folder may have kept a newer release since this one was
    // admitted; writing this one now would lower the number and take the newer record back.
    RefuseOlderRelease(exeFolder, record.release);
    // With umask 022 this is 0644.
    const mode_t mode = 0666 & ~ProcessUmask();
    const auto keep = [&](const QString& name, const QByteArray& bytes) {
        kept.Write(QFile::encodeName(name).toStdString(), bytes.toStdString(), mode);
    };
    if (!record.makerKeys.isEmpty()) {
        const QString keyPath = exeFolder + kMakerPublicKeyFileName;
        QList<QByteArray> trusted;
        if (const auto text = ReadIfPresent(keyPath)) {
            try {
                trusted = ParsePublicKeyList(*text);
            } catch (const Error&) {
                // A broken key file is replaced by the keys the maker signed.
            }
        }
        // The key file is rewritten only when it differs; a missing or broken file reads as an
        // empty list and so is replaced.
        if (trusted != record.makerKeys) {
            keep(kMakerPublicKeyFileName, PublicKeyListText(record.makerKeys));
        }
    }
    if (descriptor) {
        keep(kDescriptorFileName, *descriptor);
    }
    // The number is only ever raised; an equal release skips the write.
    if (record.release > NumberFileRelease(exeFolder)) {
        keep(kAcceptedReleaseFileName, NumberFileText(record.release));
    }
    for (const auto& [name, bytes] : alongside) {
        keep(name, bytes);
    }
    // Last: the record is what admits the release the others belong to.
    keep(kAcceptedRecordFileName, recordText);
    try {
        // Until Publish succeeds, none of the written files replaces what the exe folder held.
        kept.Publish();
    } catch (const FileSetError& e) {
        throw KeepingError(e);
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
    // Throws when the accepted record names no such file for the role.
    return PublishedFileOf(*accepted, role, fileName);
}

} // namespace km
