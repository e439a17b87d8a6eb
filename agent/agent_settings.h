#pragma once

#include "agent/http_client.h"

#include <QString>

namespace km {

// The agent's one reader of the settings file the watcher writes. Each read loads the file
// anew, so a change the watcher made meanwhile counts; a file that cannot be read throws
// km::Error unless the reader says otherwise.
class AgentSettings {
public:
    AgentSettings(const QString& exeFolder, QString defaultBaseUrl, QString machineIdPath);

    // The proxy keys when "ProxyKell" is "van", the password unprotected. Each key fills
    // proxy as it is read, so a bad value (it throws) leaves the keys read before it filled.
    void ReadProxy(ProxySettings& proxy) const;
    // "FrissitoCim", or the built-in address when it is empty or the file cannot be read.
    // Throws km::Error when the address is no http address ending in '/'.
    QString UpdateBaseAddress() const;
    // "Idozites": the in-use poll's interval in ms, at least two seconds.
    int InUsePollMs() const;
    // "KormalvaKonyvtar": the product drive as stored.
    QString ProductDrive() const;
    // "LeoltesekHelye": the download folder as stored.
    QString DownloadFolder() const;
    // "KormalvaElozoVerzioMentese" is "van".
    bool BackupWanted() const;
    // "MentesekHelye": the backup folder as stored.
    QString BackupFolder() const;

private:
    QString Value(const QString& key) const;

    QString path_;
    QString defaultBaseUrl_;
    QString machineIdPath_;
};

} // namespace km
