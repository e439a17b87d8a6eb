#pragma once

#include <QString>

namespace km {

// Each program finds the other only by the caption of its main window.
inline const QString kAgentCaption = QStringLiteral("KorMalva telepítő");
inline const QString kWatcherCaption = QStringLiteral("KorMalva frissítés figyelő");

// The watcher's application title: also the name of its autostart entry.
inline const QString kWatcherAppTitle = QStringLiteral("KorMalvaFigyelo");
// Name of the watcher's single-instance marker.
inline const QString kWatcherInstanceName = QStringLiteral("KMBent");

// Window-message numbers of the two directions; the second number of every message.
inline constexpr int WM_AGENT_COMMAND = 0x8001;
inline constexpr int WM_WATCHER_STATUS = 0x8002;
inline constexpr int kMessageParam = 999;

// Commands, watcher to agent.
enum AgentCommand : int {
    CMD_SHOW = 101,
    CMD_PASS = 102,
    CMD_REQUEST_INSTALL = 103,
    CMD_CLOSE_IF_HIDDEN = 104,
    CMD_FETCH_AGENT = 105,
    CMD_FETCH_WATCHER = 106,
    CMD_SWAP_WATCHER = 107,
    CMD_CLOSE = 108,
    CMD_NO_UPDATE = 109,
    CMD_SWAP_WATCHER_HIDDEN = 110,
    CMD_DOWNLOAD_PRODUCT = 111,
};

// Statuses, agent to watcher.
enum WatcherStatus : int {
    ST_DESCRIPTOR_OK = 204,
    ST_INSTALL_FAILED = 210,
    ST_AGENT_FETCH_FAILED = 211,
    ST_WATCHER_FETCH_FAILED = 212,
    ST_DESCRIPTOR_FAILED = 213,
    ST_INSTALLED = 214,
    ST_AGENT_FETCHED = 215,
    ST_WATCHER_FETCHED = 216,
    ST_NO_PRODUCT_FOLDER = 217,
    ST_PRODUCT_DOWNLOADED = 218,
    // A backup was put back in place of the product folder; a watcher that predates it
    // ignores it, as every code it does not know.
    ST_RESTORED = 220,
};

// Command-line words of the agent.
inline const QString kArgAutomatic = QStringLiteral("Automata");
inline const QString kArgManual = QStringLiteral("Kézzel");
inline const QString kArgHidden2 = QStringLiteral("rejtve2");
// An administrator's restore: the second argument names the backup (a version, a backup's file
// name or a path).
inline const QString kArgRestore = QStringLiteral("Visszaallitas");

// Command-line words of the watcher; the restart argument is ONE argument holding a blank.
inline const QString kArgAuto = QStringLiteral("auto");
inline const QString kArgHidden = QStringLiteral("rejtve");
inline const QString kArgRestart = QStringLiteral("rejtve restart");

// Executables in the exe folder (one spelling each on a case-sensitive file system).
inline const QString kAgentExe = QStringLiteral("KMletolto");
inline const QString kWatcherExe = QStringLiteral("KMfigyelo");
// The product's executable inside the product folder.
inline const QString kProductExe = QStringLiteral("Kormalva");

// Files and folders.
inline const QString kSettingsFileName = QStringLiteral("KMfigyelo.ini");
inline const QString kDescriptorFileName = QStringLiteral("Verzio.txt");
inline const QString kArchiveFolderName = QStringLiteral("Archiv");
inline const QString kBackupFolderName = QStringLiteral("ElozoMentes");
inline const QString kBackupFolderPath = QStringLiteral("Archiv/ElozoMentes");
inline const QString kLogFileName = QStringLiteral("Logolas.log");
// The product folder at the root of the product drive, matched without regard to letter case.
inline const QString kProductFolderName = QStringLiteral("Kormalva");
inline const QString kMakerPublicKeyFileName = QStringLiteral("KMkiado.pub");
inline const QString kAgentDownloadPrefix = QStringLiteral("LE");
inline const QString kWatcherDownloadPrefix = QStringLiteral("FI");
inline const QString kProductDownloadPrefix = QStringLiteral("KM");

} // namespace km
