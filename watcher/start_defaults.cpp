/*
 * Fills a new settings file with its starting values, and adds the two keys every start needs when
 * they are missing.
 */
#include "watcher/start_defaults.h"

#include "shared/dates.h"
#include "shared/keys.h"
#include "shared/protocol.h"

namespace km {

void WriteFirstStartDefaults(SettingsFile& settings, const QString& exeFolder,
                             const QString& productDrive, const QDate& today) {
    settings.WriteString(kSectionMain, kKeyMikor, ShortDateText(today.addDays(1)));
    settings.WriteInteger(kSectionMain, kKeyPeriodus, 1);
    settings.WriteString(kSectionMain, kKeyKormalvaKonyvtar, productDrive);
    // A drive counts as found when it is anything but kNo; a found drive selects mode 3 with a
    // backup, otherwise mode 1 without one.
    const bool found = productDrive != kNo;
    settings.WriteInteger(kSectionMain, kKeyUzemMod, found ? 3 : 1);
    settings.WriteString(kSectionMain, kKeyElozoVerzioMentese, found ? kYes : kNo);
    settings.WriteString(kSectionMain, kKeyMentesekHelye, exeFolder + kBackupFolderPath + u'/');
    settings.WriteString(kSectionMain, kKeyLeoltesekHelye, exeFolder + kArchiveFolderName + u'/');
    for (const QString& flag : {kKeyUjVerzio, kKeyUjUzenet, kKeyUjFigyelo, kKeyUjLetolto}) {
        settings.WriteString(kSectionMain, flag, kNo);
    }
    // Each proxy key, the texts included, starts as kNo.
    for (const QString& key : {kKeyProxyKell, kKeyProxyAuto, kKeyProxyPort, kKeyProxyServer,
                               kKeyProxyPassword, kKeyProxyUser}) {
        settings.WriteString(kSectionProxy, key, kNo);
    }
}

void WriteEveryStartDefaults(SettingsFile& settings) {
    // A key counts as missing only when reading it gives back the kMissing default; any stored
    // value, even an empty one, is kept.
    if (settings.ReadString(kSectionMain, kKeyIdozites, kMissing) == kMissing) {
        settings.WriteInteger(kSectionMain, kKeyIdozites, 2);
    }
    if (settings.ReadString(kSectionMain, kKeyLuffiKell, kMissing) == kMissing) {
        settings.WriteString(kSectionMain, kKeyLuffiKell, kYes);
    }
}

} // namespace km
