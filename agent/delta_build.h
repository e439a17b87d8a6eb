#pragma once

#include "shared/delta_record.h"
#include "shared/error.h"
#include "shared/tree_digest.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

namespace km {

// Why a delta cannot build the release on this installation: the full archive is taken
// instead. The text says why, for the log.
class DeltaMismatch : public Error {
public:
    using Error::Error;
};

// The files of the product folder, each with its size and SHA-256 (both cores share the
// hashing), nothing reached through a link and nothing in the agent's hidden folder. A link
// or another entry that is no plain file is listed with size -1, so that no tree digest
// matches.
QList<TreeFile> InstalledTree(const QString& productFolder);

// Throws DeltaMismatch unless the installed tree is the one the delta applies to: each file it
// reads first (so that the text names a file changed locally or missing), then the digest of
// the whole tree (a local change, a file missing or one too many anywhere else).
void CheckInstalledTree(const DeltaRecord& record, const QList<TreeFile>& installed);

// Builds the release in the staging folder from the installed files and the delta file
// (checked against its signed size and SHA-256 already, and the installed tree by
// CheckInstalledTree), checks every built file against the record, and the tree it makes
// against the record's digest. An installed file that is already the new one, mode included,
// is not staged, so the swap leaves it in place. Returns the staged files whose replaced file
// lends its mode, as InstallJournal::Swap takes them. Memory stays within the largest file's
// zstd window. progress gets bytes done and the total after each file. Throws DeltaMismatch.
QHash<QString, bool> BuildFromDelta(const DeltaRecord& record, const QList<TreeFile>& installed,
                                    const QString& deltaPath, const QString& productFolder,
                                    const QString& staging,
                                    const std::function<void(qint64, qint64)>& progress);

} // namespace km
