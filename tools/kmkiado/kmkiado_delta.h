#pragma once

#include "shared/delta_record.h"
#include "tools/kmkiado/kmkiado_progress.h"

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
// names cannot travel in a delta. Shows its progress on the line.
ProductTree UnpackedTree(const QString& archive, const QString& folder, ProgressLine& progress);

// An earlier version: a folder as it is, or an archive unpacked into scratch; its version is
// that of its installed descriptor (Verzio.txt), as the agent reads it.
ProductTree PreviousTree(const QString& folderOrArchive, const QString& scratch,
                         ProgressLine& progress);

// A delta written into the release folder: what the release's delta index says of it, and the
// delta file itself.
struct WrittenDelta {
    IndexedDelta indexed;
    PublishedFile delta;
};

// Writes the delta that builds next from previous into the release folder (named after the
// product archive and the earlier version) with its .sig, and the delta's signed record beside
// it, which names only what changes. Throws km::Error.
WrittenDelta WriteDelta(const ProductTree& previous, const ProductTree& next,
                        const QString& releaseFolder, const QString& productName,
                        const QByteArray& secretKey, ProgressLine& progress);

// Writes the delta index of the release, or removes an earlier one when there are no deltas,
// so that no index of another release stays beside the descriptor. A record in the form
// before the index is removed too: agents that know only that form then take the full archive
// at once.
void WriteDeltaIndex(const QString& releaseFolder, const QString& version,
                     const PublishedFile& product, const QList<IndexedDelta>& deltas,
                     const QByteArray& secretKey);

} // namespace km::kmkiado
