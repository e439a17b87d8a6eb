/*
 * Maps each watcher setting to one key of the settings file, reading through SettingsFile with a
 * per-setting default and writing back at once. Most keys live in the main section, while the
 * proxy flags and texts use the proxy section. Yes/no settings are stored as the kYes and kNo
 * texts. The proxy password passes through ProtectSecret and UnprotectSecret with the machine
 * identity path given at construction.
 */
#include "watcher/watcher_settings.h"

#include "platform/secret.h"
#include "shared/keys.h"

namespace km {

WatcherSettings::WatcherSettings(const QString& path, QString machineIdPath)
    : file_(path), machineIdPath_(std::move(machineIdPath)) {}

QString WatcherSettings::Read(const QString& key, const QString& def) const {
    return file_.ReadString(kSectionMain, key, def);
}

void WatcherSettings::Write(const QString& key, const QString& value) {
    file_.WriteString(kSectionMain, key, value);
}

QString WatcherSettings::NextCheck() const {
    return Read(kKeyMikor, kMissing);
}

void WatcherSettings::SetNextCheck(const QString& shortDate) {
    Write(kKeyMikor, shortDate);
}

int WatcherSettings::Period() const {
    return file_.ReadInteger(kSectionMain, kKeyPeriodus, 7);
}

void WatcherSettings::SetPeriod(int days) {
    file_.WriteInteger(kSectionMain, kKeyPeriodus, days);
}

std::optional<OperatingMode> WatcherSettings::Mode() const {
    const int mode = file_.ReadInteger(kSectionMain, kKeyUzemMod, 1);
    // A missing key reads as 1, which is Tell. A stored 0 or 4 lies outside Tell..Install and
    // gives none, so callers must handle an unknown mode.
    if (mode < int(OperatingMode::Tell) || mode > int(OperatingMode::Install)) {
        return std::nullopt;
    }
    return OperatingMode(mode);
}

void WatcherSettings::SetMode(OperatingMode mode) {
    file_.WriteInteger(kSectionMain, kKeyUzemMod, int(mode));
}

QString WatcherSettings::ProductDrive() const {
    return Read(kKeyKormalvaKonyvtar, kMissing);
}

void WatcherSettings::SetProductDrive(const QString& driveRoot) {
    Write(kKeyKormalvaKonyvtar, driveRoot);
}

QString WatcherSettings::DownloadFolder() const {
    return Read(kKeyLeoltesekHelye, kNo);
}

void WatcherSettings::SetDownloadFolder(const QString& folder) {
    Write(kKeyLeoltesekHelye, folder);
}

QString WatcherSettings::BackupFolder() const {
    return Read(kKeyMentesekHelye, kNo);
}

void WatcherSettings::SetBackupFolder(const QString& folder) {
    Write(kKeyMentesekHelye, folder);
}

bool WatcherSettings::Backup() const {
    // Only the exact kYes text counts as true, and a missing key reads as kNo.
    return Read(kKeyElozoVerzioMentese, kNo) == kYes;
}

void WatcherSettings::SetBackup(bool backup) {
    Write(kKeyElozoVerzioMentese, backup ? kYes : kNo);
}

bool WatcherSettings::BalloonsWanted() const {
    // A missing key reads as kMissing, which differs from kNo, so balloons stay on until the
    // setting holds kNo.
    return Read(kKeyLuffiKell, kMissing) != kNo;
}

bool WatcherSettings::Pending(const QString& flagKey) const {
    // Follows the same rule as Backup, for whichever flag key the caller names.
    return Read(flagKey, kNo) == kYes;
}

void WatcherSettings::SetPending(const QString& flagKey, bool pending) {
    Write(flagKey, pending ? kYes : kNo);
}

bool WatcherSettings::ProxyFlag(const QString& key) const {
    return file_.ReadString(kSectionProxy, key, kNo) == kYes;
}

void WatcherSettings::SetProxyFlag(const QString& key, bool checked) {
    file_.WriteString(kSectionProxy, key, checked ? kYes : kNo);
}

ProxyTexts WatcherSettings::Proxy() const {
    ProxyTexts texts;
    texts.port = file_.ReadString(kSectionProxy, kKeyProxyPort, kNo);
    texts.server = file_.ReadString(kSectionProxy, kKeyProxyServer, kNo);
    texts.user = file_.ReadString(kSectionProxy, kKeyProxyUser, kNo);
    // The stored password is unprotected with the same machine identity path that SetProxy
    // protects it with.
    texts.password =
        UnprotectSecret(file_.ReadString(kSectionProxy, kKeyProxyPassword, kNo), machineIdPath_);
    return texts;
}

void WatcherSettings::SetProxy(const ProxyTexts& texts) {
    file_.WriteString(kSectionProxy, kKeyProxyPort, texts.port);
    file_.WriteString(kSectionProxy, kKeyProxyServer, texts.server);
    file_.WriteString(kSectionProxy, kKeyProxyUser, texts.user);
    // "nincs" (or nothing) stands for no password and is stored as "nincs".
    const bool none = texts.password.isEmpty() || texts.password == kNo;
    // Only a real password goes through ProtectSecret; an empty password and kNo are both written
    // as plain kNo.
    file_.WriteString(kSectionProxy, kKeyProxyPassword,
                      none ? kNo : ProtectSecret(texts.password, machineIdPath_));
}

} // namespace km
