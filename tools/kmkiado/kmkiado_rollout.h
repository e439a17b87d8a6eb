#pragma once

#include "files/file_set.h"
#include "shared/descriptor_record.h"
#include "tools/kmkiado/kmkiado_commands.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace km::kmkiado {

// The rollout record of the release being published (Verzio.bevezetes.sig), declared in the
// set: with --percent a record of the version at that percentage, its number above the one
// the folder holds; without, an earlier record is removed and the release reaches everyone.
// Throws km::Error when --percent is no whole number from 0 to 100.
void AddRolloutRecord(FileSet& set, const Options& options, const QString& folder,
                      const QString& version, const QDateTime& expires,
                      const QByteArray& secretKey);

// The folder's rollout record signed again with the new expiry and a higher number, declared
// in the set; nothing when the folder has none.
void RenewRolloutRecord(FileSet& set, const QString& folder, const QDateTime& expires,
                        const QByteArray& secretKey);

// Changes the percentage of the folder's current release: re-signs only its rollout record,
// all or nothing. Throws km::Error with a text for the maker.
void Rollout(const Options& options);

// Checks a rollout record with the public keys and that it names the product version of the
// descriptor beside it; prints what it states.
void VerifyRollout(const QString& path, const QList<QByteArray>& publicKeys);

} // namespace km::kmkiado
