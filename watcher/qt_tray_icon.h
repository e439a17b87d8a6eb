#pragma once

#include "watcher/tray_icon.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSystemTrayIcon>

namespace km {

// The tray icon over QSystemTrayIcon.
//
// Qt's own balloon also reports a click on the tray icon itself as a balloon click while a
// balloon is visible, just before the icon's activation. A balloon click is therefore taken
// only after the events of that click have been handled, and dropped when the icon was
// clicked meanwhile or just before: opening the tray menu never counts as consent.
class QtTrayIcon final : public QObject, public TrayIcon {
    Q_OBJECT
public:
    explicit QtTrayIcon(QObject* parent = nullptr);

    void Show() override;
    void SetIconIndex(int index) override;
    int IconIndex() const override { return index_; }
    void SetContextMenu(QMenu* menu) override;
    bool SupportsMessages() const override;
    void ShowMessage(const QString& title, const QString& text, BalloonIcon icon,
                     int timeoutMs) override;
    void SetHandlers(std::function<void()> balloonClicked,
                     std::function<void()> doubleClicked) override;

private:
    void OnMessageClicked();
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    void DeliverBalloonClick();

    QSystemTrayIcon icon_;
    int index_ = 0;
    bool balloonClickPending_ = false;
    QElapsedTimer sinceIconClick_;
    std::function<void()> balloonClicked_;
    std::function<void()> doubleClicked_;
};

} // namespace km
