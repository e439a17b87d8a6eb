#pragma once

#include "shared/delta_record.h"
#include "shared/error.h"

#include <QHash>
#include <QString>

#include <functional>

namespace km {

// Why a delta cannot build the release on this installation: the full archive is taken
// instead. The text says why, for the log.
class DeltaMismatch : public Error {
public:
    using Error::Error;
};

// Throws DeltaMismatch unless every installed file the delta reads is still what the maker
// shipped (a file changed locally, missing, or reached through a link fails).
void CheckInstalledFiles(const OfferedDelta& delta, const QString& productFolder);

// Builds the release in the staging folder from the installed files and the delta file
// (checked against its signed size and SHA-256 already, and the installed files by
// CheckInstalledFiles), and checks every built file against
// the record's manifest. An installed file that is already the new one, mode included, is not
// staged, so the swap leaves it in place. Returns the staged files whose replaced file lends
// its mode, as InstallJournal::Swap takes them. Memory stays within the largest file's zstd
// window. progress gets bytes done and the total after each file. Throws DeltaMismatch.
QHash<QString, bool> BuildFromDelta(const DeltaRecord& record, const OfferedDelta& delta,
                                    const QString& deltaPath, const QString& productFolder,
                                    const QString& staging,
                                    const std::function<void(qint64, qint64)>& progress);

} // namespace km
