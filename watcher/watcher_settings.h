#pragma once

#include "shared/settings_file.h"
#include "watcher/settings_choice.h"

#include <QString>

#include <optional>

namespace km {

// What the watcher does when a new product version is there ("UzemMod").
enum class OperatingMode {
    // Tells the user about it and names the maker's home page.
    Tell = 1,
    // Has the agent download it into the download folder.
    Download = 2,
    // Has the agent install it over the product folder.
    Install = 3,
};

// The watcher's stored settings: one reader and one writer per setting of the settings file,
// with the default each is read with. Writes reach the file at once and throw km::Error when
// it cannot be written.
class WatcherSettings {
public:
    WatcherSettings(const QString& path, QString machineIdPath);

    // The file itself, for the defaults written at start-up.
    SettingsFile& File() { return file_; }

    // "Mikor": the date of the next check as a short date text; "__ÜRES__" when missing.
    QString NextCheck() const;
    void SetNextCheck(const QString& shortDate);
    // "Periodus": days between checks, 7 when missing.
    int Period() const;
    void SetPeriod(int days);
    // "UzemMod", 1 when missing; none when the stored number names no mode.
    std::optional<OperatingMode> Mode() const;
    void SetMode(OperatingMode mode);
    // "KormalvaKonyvtar": the product drive's root; "__ÜRES__" when missing.
    QString ProductDrive() const;
    void SetProductDrive(const QString& driveRoot);
    // "LeoltesekHelye" and "MentesekHelye"; "nincs" when missing.
    QString DownloadFolder() const;
    void SetDownloadFolder(const QString& folder);
    QString BackupFolder() const;
    void SetBackupFolder(const QString& folder);
    // "KormalvaElozoVerzioMentese": true when "van".
    bool Backup() const;
    void SetBackup(bool backup);
    // "LuffiKell": balloons unless it holds "nincs".
    bool BalloonsWanted() const;

    // The pending flags "ÚjVerzió", "ÚjÜzenet", "ÚjFigyelo", "ÚjLetolto": true when "van".
    bool Pending(const QString& flagKey) const;
    void SetPending(const QString& flagKey, bool pending);

    // The proxy panel: the two check boxes ("van") and the texts, the password unprotected.
    bool ProxyFlag(const QString& key) const;
    void SetProxyFlag(const QString& key, bool checked);
    ProxyTexts Proxy() const;
    void SetProxy(const ProxyTexts& texts);

private:
    QString Read(const QString& key, const QString& def) const;
    void Write(const QString& key, const QString& value);

    SettingsFile file_;
    QString machineIdPath_;
};

} // namespace km
