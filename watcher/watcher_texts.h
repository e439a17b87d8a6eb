/*
 * Holds the watcher's user-facing strings as C++17 inline constants, so every file that includes
 * this header shares one QString object per name and needs no separate definition. The constants
 * fall into groups: notification titles and texts, message-box texts for the agent hand-over,
 * start-up and settings-save warnings, and tray and menu labels. Names ending in Prefix or Suffix
 * are fragments that only make a whole text once a value is placed next to them.
 */
#pragma once

#include <QString>

namespace km {

// The watcher's own texts, shown to the user exactly as written here.

// Notifications.
inline const QString kTitleError = QStringLiteral("KorMalva frissítő hiba");
inline const QString kTitleInfo = QStringLiteral("KorMalva információ");
inline const QString kTitleCheck = QStringLiteral("KorMalva verzió keresés");
// The Prefix titles end in a space, so a value appended after them reads as a separate word
// without the caller adding spacing.
inline const QString kTitleUpdatePrefix = QStringLiteral("KorMalva verzió frissítés ");
inline const QString kTitleDownloadPrefix = QStringLiteral("KorMalva verzió Letöltése ");
inline const QString kTextInstallFailed = QStringLiteral("Nem sikerült a Kormalva telepítése");
inline const QString kTextAgentFetchFailed =
    QStringLiteral("Nem sikerült a letöltő program frissítése");
inline const QString kTextWatcherFetchFailed =
    QStringLiteral("Nem sikerült a figyelő program letöltése");
inline const QString kTextDescriptorFailed =
    QStringLiteral("Nem sikerült a Kormalva frissítés leíró letöltése");
inline const QString kTextNoNews = QStringLiteral("Nincs új KorMalva verzió");
inline const QString kTextInstalled = QStringLiteral("A Telepítés sikeresen befejeződött");
// An administrator put a backup back in place of the product folder.
inline const QString kTitleRestorePrefix = QStringLiteral("KorMalva visszaállítás ");
inline const QString kTextRestored =
    QStringLiteral("A KorMalva előző verziója visszaállítva a mentésből");
inline const QString kTextInstallSkipped =
    QStringLiteral("A letöltés sikeresen befejeződött, a telepítés kihajva.");
inline const QString kTextDownloaded = QStringLiteral("A letöltés sikeresen befejeződött");
// Each Prefix/Suffix pair wraps a value inserted between them. The prefix ends with a space and
// the suffix begins with one, so the inserted value needs no spacing of its own.
inline const QString kTextTellPrefix = QStringLiteral("Új KorMalva verzió érkezett nézze meg a ");
inline const QString kTextTellSuffix = QStringLiteral(" honlapon!");
inline const QString kTextDownloadPrefix =
    QStringLiteral("Új KorMalva verzió érkezett letölthetem a ");
inline const QString kTextDownloadSuffix = QStringLiteral(" könyvtárba?");

// Message boxes of the agent hand-over.
inline const QString kTextAgentNotStarted = QStringLiteral("Nem indult el a letöltő program");
inline const QString kTextAgentDidNotExit =
    QStringLiteral("Nem sikerult a letöltő program frissítése. A letöltő program nem lépett ki.");
inline const QString kTextAgentCopyFailed =
    QStringLiteral("nem sikerult a letöltő program frissítése");

// Start-up messages when the stored product drive is not offered.
inline const QString kTextNoFolderInstall =
    QStringLiteral("A Figyelő nem talált KorMalva könyvtárat! A Telepítés nem fog sikerülni");
// This warning pairs with kTextNoFolderInstall above: the same start-up condition, reported for
// the backup action instead of the install action.
inline const QString kTextNoFolderBackup = QStringLiteral(
    "A Figyelő nem talált KorMalva könyvtárat! Az előző verzió mentése nem fogsikerülni");

// Settings save refused.
inline const QString kTextCannotChooseInstall =
    QStringLiteral("Nincs elérhető KorMalva a gépen, nem tudja a Telepítést választani!");
// These two refuse a settings save for the same two actions that the start-up warnings cover.
inline const QString kTextCannotBackup =
    QStringLiteral("Nincs elérhető KorMalva a gépen, nem lehet az elöző KorMalva verziót menteni!");

// Window, tray and menu.
inline const QString kTrayHint = QStringLiteral("KorMalva frissítés");
inline const QString kMenuCheck = QStringLiteral("Verzió ellenőrzés");
inline const QString kMenuShow = QStringLiteral("Megnéz");
inline const QString kMenuQuit = QStringLiteral("Kilép");

} // namespace km
