#pragma once

#include "shared/descriptor_record.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace km {

inline const QString kRoleDeltas = QStringLiteral("deltas");
// The signed record of a release's deltas, beside Verzio.txt: agents that know nothing of
// deltas never read it, so Verzio.txt.sig keeps the exact form they accept.
inline const QString kDeltaRecordFileName = QStringLiteral("Verzio.delta.sig");

// A file of a version's tree as the full archive would unpack it.
struct ManifestFile {
    QString path; // relative, '/' between folders
    qint64 size = 0;
    QByteArray sha256Hex;
    // The entry's Unix permission bits; 0 when the entry carries none, so that a file it
    // replaces lends it its mode (write bits cleared when readOnly, owner's write bit set
    // otherwise).
    unsigned mode = 0;
    bool readOnly = false;
};

// An installed file a delta reads: it must still be what the maker shipped.
struct ExpectedFile {
    QString path;
    qint64 size = 0;
    QByteArray sha256Hex;
};

// One delta file, which builds the release's tree from an installed earlier version.
struct OfferedDelta {
    QString fromVersion;
    QString fileName;
    qint64 size = 0;
    QByteArray sha256Hex;
    // Every installed file the delta keeps or patches.
    QList<ExpectedFile> expects;
};

// The maker's signed statement about the deltas of one release ("Verzio.delta.sig"):
//
//   role=deltas
//   version=<the release's product version>
//   product=<archive name> <bytes> <sha256>    the full archive the deltas stand in for
//   folder=<path>                              zero or more: the folders of the new tree
//   file=<mode> <bytes> <sha256> <path>        every file of the new tree; mode is octal,
//                                              or "ro"/"rw" for an entry without one
//   delta=<from version> <file name> <bytes> <sha256>   zero or more, each followed by
//   expects=<bytes> <sha256> <path>            the installed files that delta reads
//   signature=<base64 of the Ed25519 signature over the lines above, each ended by LF>
//
// It is tied to the release by the product archive, which the accepted Verzio.txt.sig names.
struct DeltaRecord {
    QString version;
    PublishedFile product;
    QStringList folders;
    QList<ManifestFile> files;
    QList<OfferedDelta> deltas;

    // The delta that builds this release from the version, or nullptr.
    const OfferedDelta* DeltaFrom(const QString& fromVersion) const;
};

// True for a relative path that stays inside the folder it is taken in: not empty, no
// leading or doubled '/', no "." or ".." part, no '\', no control character.
bool IsSafeRelativePath(const QString& path);

// The record's text, signed with the secret key. Throws km::Error when a field cannot be
// written in its line.
QByteArray SignDeltaRecord(const DeltaRecord& record, const QByteArray& secretKey);

// Reads a record and checks that one of the public keys signed it. Throws km::SignatureError.
DeltaRecord OpenDeltaRecord(const QByteArray& text, const QList<QByteArray>& publicKeys);

} // namespace km
