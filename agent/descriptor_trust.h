#pragma once

#include "shared/descriptor_record.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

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

// Keeps an admitted record whose descriptor passed its check: raises the highest accepted
// number, stores the record beside the cached descriptor, and makes KMkiado.pub hold the keys
// the record names (when it names any). Throws km::Error when a file cannot be written.
void KeepAcceptedRecord(const QString& exeFolder, const DescriptorRecord& record,
                        const QByteArray& recordText);

// Throws km::SignatureError unless the file at path is the one the accepted descriptor names
// for the role under this file name (size and SHA-256).
void CheckAgainstAcceptedDescriptor(const QString& exeFolder, const QString& role,
                                    const QString& fileName, const QString& path);

} // namespace km
