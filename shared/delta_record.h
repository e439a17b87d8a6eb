#pragma once

#include "shared/descriptor_record.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace km {

inline const QString kRoleDeltaIndex = QStringLiteral("delta-index");
inline const QString kRoleDeltaRecord = QStringLiteral("delta-record");
// The signed index of a release's deltas, beside Verzio.txt: agents that know nothing of
// deltas never read it, so Verzio.txt.sig keeps the exact form they accept.
inline const QString kDeltaIndexFileName = QStringLiteral("Verzio.deltaindex.sig");
// Where agents before the index look for one record naming every file of the product. No
// release offers it any more: such an agent finds nothing there and takes the full archive.
inline const QString kFormerDeltaRecordFileName = QStringLiteral("Verzio.delta.sig");

// A file of the new version that a delta writes.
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

// One earlier version the release has a delta from, and where its record lies.
struct IndexedDelta {
    QString fromVersion;
    PublishedFile record; // role kRoleDeltaRecord
};

// The maker's signed index of a release's deltas ("Verzio.deltaindex.sig"), small whatever
// the product's size, so that a client without a fitting delta pays little:
//
//   role=delta-index
//   version=<the release's product version>
//   product=<archive name> <bytes> <sha256>       the full archive the deltas stand in for
//   from=<earlier version> <record name> <bytes> <sha256>   zero or more
//   signature=<base64 of the Ed25519 signature over the lines above, each ended by LF>
//
// It is tied to the release by the product archive, which the accepted Verzio.txt.sig names.
struct DeltaIndex {
    QString version;
    PublishedFile product;
    QList<IndexedDelta> deltas;

    // The delta from the version, or nullptr.
    const IndexedDelta* DeltaFrom(const QString& fromVersion) const;
};

// The maker's signed record of one delta, which grows with the change, not with the product:
//
//   role=delta-record
//   version=<the release's product version>
//   from=<the earlier version>
//   delta=<file name> <bytes> <sha256>
//   before=<tree digest of the earlier version>   what the delta applies to
//   after=<tree digest of the release>            what it makes of it
//   folder=<path>                     zero or more: folders the earlier version lacks
//   file=<mode> <bytes> <sha256> <path>   each file the delta writes; mode is octal, or
//                                     "ro"/"rw" for an entry without one
//   reads=<bytes> <sha256> <path>     each installed file the delta reads
//   removed=<path>                    each file the release no longer has
//   signature=<base64 of the Ed25519 signature over the lines above, each ended by LF>
//
// Every other file of the earlier version stays as it is; the tree digests cover them.
struct DeltaRecord {
    QString version;
    QString fromVersion;
    PublishedFile delta; // role kRoleDelta
    QByteArray treeBefore;
    QByteArray treeAfter;
    QStringList folders;
    QList<ManifestFile> files;
    QList<ExpectedFile> reads;
    QStringList removed;
};

// True for a relative path that stays inside the folder it is taken in: not empty, no
// leading or doubled '/', no "." or ".." part, no '\', no control character.
bool IsSafeRelativePath(const QString& path);

// The texts, signed with the secret key. Throw km::Error when a field cannot be written in
// its line.
QByteArray SignDeltaIndex(const DeltaIndex& index, const QByteArray& secretKey);
QByteArray SignDeltaRecord(const DeltaRecord& record, const QByteArray& secretKey);

// Read a text and check that one of the public keys signed it. Throw km::SignatureError.
DeltaIndex OpenDeltaIndex(const QByteArray& text, const QList<QByteArray>& publicKeys);
DeltaRecord OpenDeltaRecord(const QByteArray& text, const QList<QByteArray>& publicKeys);

} // namespace km
