#pragma once

#include "shared/delta_record.h"

#include <QString>
#include <QStringList>

namespace km::kmkiado {

// A version's tree as a client holds it once installed.
struct ProductTree {
    QString folder; // with a trailing '/'
    QString version;
    QStringList folders;
    QList<ManifestFile> files; // modes as the agent's unpack sets them
};

// Unpacks a product archive into folder (created, must not exist) and lists what the agent's
// unpack of it would give. Throws km::Error for an archive the agent would refuse or whose
// names cannot travel in a delta.
ProductTree UnpackedTree(const QString& archive, const QString& folder);

// An earlier version: a folder as it is, or an archive unpacked into scratch; its version is
// that of its installed descriptor (Verzio.txt), as the agent reads it.
ProductTree PreviousTree(const QString& folderOrArchive, const QString& scratch);

// Writes the delta that builds next from previous into the release folder (named after the
// product archive and the earlier version) with its .sig, and returns what the release's
// delta record says of it. Throws km::Error.
OfferedDelta WriteDelta(const ProductTree& previous, const ProductTree& next,
                        const QString& releaseFolder, const QString& productName,
                        const QByteArray& secretKey);

// Writes Verzio.delta.sig for the deltas, or removes an earlier one when there are none, so
// that no record of another release stays beside the descriptor.
void WriteDeltaRecord(const QString& releaseFolder, const ProductTree& next,
                      const PublishedFile& product, const QList<OfferedDelta>& deltas,
                      const QByteArray& secretKey);

} // namespace km::kmkiado
