#pragma once

#include "platform/autostart.h"
#include "platform/instance_lock.h"
#include "shared/descriptor.h"
#include "watcher/agent_link.h"
#include "watcher/notifier.h"
#include "watcher/settings_choice.h"
#include "watcher/watcher_deps.h"
#include "watcher/watcher_settings.h"
#include "watcher/watcher_view.h"

#include <QDate>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace km {

// The watcher's state and behaviour: start-up and check schedule, the agent's statuses and
// the pending updates they leave, which it works off one at a time. It reads and writes the
// settings through WatcherSettings and shows notifications through Notifier. The main window
// drives it and shows what it asks for through WatcherView.
//
// When a start-up step fails, the error is shown and the later steps do not run. The watcher
// then stays in the tray: "Kilép", "Megnéz" and "Verzió ellenőrzés" work, and without its
// settings file object or baseline every other operation does nothing, except that a status of
// the agent is answered with CMD_CLOSE_IF_HIDDEN so that a hidden agent does not linger. The
// next start repairs it once a check has laid down a readable cached descriptor.
class WatcherCore {
public:
    WatcherCore(const WatcherDeps& deps, WatcherView& view, std::unique_ptr<InstanceLock> atom);

    // The start-up sequence for the first command-line argument (empty when none).
    void FormCreate(const QString& argument);

    void Timer1Timer();
    void Button2Click();
    void Megnz1Click();
    void Kilp1Click();
    void TrayIcon1BalloonHintClick();

    // A message that arrived on the watcher's channel.
    void OnChannelMessage(int message, int code, int param);
    void HandleStatus(int code);

    bool ProcessPendingUpdates();
    // Shows a notification and acts on the answer of the box shown instead of a balloon.
    void Notify(const QString& title, const QString& text, NotificationKind kind);

    // The settings area.
    ProductDriveScan ScanProductDrives(const QString& saved) const;
    SettingsChoice ReadSettingsChoice();
    // Validates and stores the choice (the save button); false when refused with a message.
    // Throws km::Error when a write fails; what was written before stays written.
    bool SaveSettings(const SettingsChoice& choice);
    void StoreProductDrive(const QString& driveRoot);
    void StoreProxyFlag(const QString& key, bool checked);
    ProxyTexts ReadProxyTexts() const;
    void SaveProxyTexts(const ProxyTexts& texts);
    bool ProxyFlag(const QString& key) const;

    // True once the settings file object exists (start-up reached it).
    bool HasSettings() const { return FSettings != nullptr; }
    bool Quitting() const { return FQuitting; }
    bool ManualCheck() const { return FManualCheck; }
    const QTimer& CheckTimer() const { return Timer1; }
    const VersionDescriptor* Baseline() const { return FBaseline.get(); }
    // The watcher's executable, the target of the autostart entry.
    QString ExecutablePath() const;

private:
    void RunStartUp(const QString& argument);
    void ShowInstalledVersion(std::optional<OperatingMode> mode, const QString& productDrive);
    void StartMode(const QString& argument, const QDate& due, int period);
    void ScheduleStep();
    void OnDescriptorOk();
    void OnInstalled();
    void OnAgentFetched();
    void OnWatcherFetched();
    void OnProductDone(bool downloaded);
    void Fail(int code, const QString& text);
    // The text offering a new product version in the operating mode; none without a mode.
    std::optional<QString> NewVersionText() const;
    bool Ready() const { return FSettings && FBaseline && !FQuitting; }

    WatcherDeps deps_;
    WatcherView& view_;
    AgentLink agent_;
    AutostartEntries autostart_;
    Notifier notifier_;
    QTimer Timer1;

    bool FManualCheck = false;
    bool FQuitting = false;
    std::unique_ptr<WatcherSettings> FSettings;
    std::unique_ptr<VersionDescriptor> FBaseline;
    // The "KMBent" lock, held from start-up until Kilp1Click.
    std::unique_ptr<InstanceLock> FAtom;
};

} // namespace km
