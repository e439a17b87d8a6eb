#include "agent/agent_settings.h"

#include "agent/agent_texts.h"
#include "platform/secret.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/settings_file.h"

#include <climits>
#include <utility>

namespace km {

using namespace agent_texts;

namespace {

constexpr int kMinimumPollSeconds = 2;

// A proxy key counts only when it holds something other than empty or "nincs".
bool ProxyValueSet(const QString& value) {
    return !value.isEmpty() && value != kNo;
}

} // namespace

AgentSettings::AgentSettings(const QString& exeFolder, QString defaultBaseUrl,
                             QString machineIdPath)
    : path_(exeFolder + kSettingsFileName), defaultBaseUrl_(std::move(defaultBaseUrl)),
      machineIdPath_(std::move(machineIdPath)) {}

QString AgentSettings::Value(const QString& key) const {
    return SectionlessSettings::Load(path_).Value(key);
}

void AgentSettings::ReadProxy(ProxySettings& proxy) const {
    const SectionlessSettings settings = SectionlessSettings::Load(path_);
    if (settings.Value(kKeyProxyKell) != kYes) {
        return;
    }
    proxy.basicAuthentication = settings.Value(kKeyProxyAuto) == kYes;
    if (const QString port = settings.Value(kKeyProxyPort); ProxyValueSet(port)) {
        bool ok = false;
        const int number = port.toInt(&ok);
        if (!ok) {
            throw ConversionError(kNotAnInteger.arg(port));
        }
        proxy.port = number;
    }
    if (const QString server = settings.Value(kKeyProxyServer); ProxyValueSet(server)) {
        proxy.server = server;
    }
    if (const QString password = settings.Value(kKeyProxyPassword); ProxyValueSet(password)) {
        proxy.password = UnprotectSecret(password, machineIdPath_);
    }
    if (const QString user = settings.Value(kKeyProxyUser); ProxyValueSet(user)) {
        proxy.user = user;
    }
}

QString AgentSettings::UpdateBaseAddress() const {
    QString base;
    try {
        base = Value(kKeyFrissitoCim);
    } catch (const Error&) {
        // Without a readable settings file the built-in address applies.
    }
    if (base.isEmpty()) {
        base = defaultBaseUrl_;
    }
    if (!base.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) || !base.endsWith(u'/')) {
        throw Error(kBaseAddressInvalid + base);
    }
    return base;
}

int AgentSettings::InUsePollMs() const {
    bool ok = false;
    int seconds = Value(kKeyIdozites).toInt(&ok);
    if (!ok || seconds < kMinimumPollSeconds) {
        seconds = kMinimumPollSeconds;
    }
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

QString AgentSettings::ProductDrive() const {
    return Value(kKeyKormalvaKonyvtar);
}

QString AgentSettings::DownloadFolder() const {
    return Value(kKeyLeoltesekHelye);
}

bool AgentSettings::BackupWanted() const {
    return Value(kKeyElozoVerzioMentese) == kYes;
}

QString AgentSettings::BackupFolder() const {
    return Value(kKeyMentesekHelye);
}

} // namespace km
