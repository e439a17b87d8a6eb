#pragma once

#include "shared/descriptor_record.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace km {

// What this installation has accepted of the maker's signed descriptors, kept in the exe
// folder: the record of the cached descriptor (Verzio.txt.sig) and the highest release number
// ever accepted (Kiadasszam.txt, written durably), so that neither an older signed release
// nor an old descriptor held back for ever is taken again.
inline const QString kAcceptedRecordFileName = QStringLiteral("Verzio.txt.sig");
inline const QString kAcceptedReleaseFileName = QStringLiteral("Kiadasszam.txt");

// The highest release number accepted here: the larger of the number file and the cached
// record's own number; 0 when neither can be read.
qint64 HighestAcceptedRelease(const QString& exeFolder);

// A number file that is there but holds no release number (garbage, empty, 0 or negative) is
// rewritten with the cached record's number. Returns the line for the log, empty when the
// file is missing or sound. Throws km::Error when a file cannot be read or written.
QString RepairAcceptedReleaseFile(const QString& exeFolder);

// Opens a fetched descriptor record and refuses it unless one of the maker's keys signed it,
// its release number is not below the highest accepted here, and it has not expired at now.
// Throws km::SignatureError with the reason.
DescriptorRecord AdmitDescriptorRecord(const QString& exeFolder, const QByteArray& recordText,
                                       const QList<QByteArray>& makerKeys, const QDateTime& now);

// Keeps an admitted record and the descriptor bytes that passed its check, as one set of files
// (files/file_set.h): KMkiado.pub made to hold the keys the record names (when it names any),
// the cached descriptor, the highest accepted number, and last the record beside the cached
// descriptor, the one file that admits a release. After a failure at any step the exe folder
// holds all of them as they were, so the next check takes the same release again.
// descriptor is nullopt when the cached one is still current; alongside are other files of
// the exe folder (name, bytes) that the check keeps with them. Throws km::Error naming the
// file that cannot be written, and km::SignatureError, keeping nothing, when another agent of
// the exe folder kept a higher release since this record was admitted.
void KeepAcceptedDescriptor(const QString& exeFolder, const DescriptorRecord& record,
                            const QByteArray& recordText,
                            const std::optional<QByteArray>& descriptor,
                            const QList<std::pair<QString, QByteArray>>& alongside = {});

// Completes the keeping of a check that was killed half way (the exe folder then holds all
// of the new files) before anything of the exe folder is read. Throws km::Error.
void CompleteKeptDescriptor(const QString& exeFolder);

// The record kept beside the cached descriptor, or nullopt when there is none.
std::optional<DescriptorRecord> AcceptedDescriptorRecord(const QString& exeFolder);

// The file the accepted descriptor names for the role under this file name: its size bounds
// the file's transfer and its SHA-256 names the content. Throws km::SignatureError when no
// descriptor was accepted or it names another file.
PublishedFile AcceptedPublishedFile(const QString& exeFolder, const QString& role,
                                    const QString& fileName);

} // namespace km
