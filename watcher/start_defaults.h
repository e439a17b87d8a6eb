#pragma once

#include "shared/settings_file.h"

#include <QDate>
#include <QString>

namespace km {

// Writes the first-start defaults in their order: the next check tomorrow, a daily period,
// the product drive (a drive root, or "nincs"), the mode and backup choice that follow from
// it, the two folders under the exe folder, the four pending flags and the proxy keys.
void WriteFirstStartDefaults(SettingsFile& settings, const QString& exeFolder,
                             const QString& productDrive, const QDate& today);

// Written at every start when missing: "Idozites" 2 and "LuffiKell" "van".
void WriteEveryStartDefaults(SettingsFile& settings);

} // namespace km
