/*
 * Wraps a QSystemTrayIcon as the watcher's TrayIcon. The picture by index, the tooltip, the menu
 * and the balloons pass straight through to Qt, while the two Qt signals feed the handlers given
 * by SetHandlers. A balloon click only raises a pending flag and queues DeliverBalloonClick. An
 * icon activation in the meantime clears that flag and restarts the click clock, so the deferred
 * delivery can tell a real balloon click from one caused by clicking the icon.
 */
#include "watcher/qt_tray_icon.h"

#include "watcher/tray_pictures.h"
#include "watcher/watcher_texts.h"

#include <QTimer>

namespace km {
namespace {

// A balloon click this soon after a click on the icon belongs to that click.
constexpr qint64 kIconClickGuardMs = 500;

QSystemTrayIcon::MessageIcon ToQt(BalloonIcon icon) {
    switch (icon) {
    case BalloonIcon::Critical:
        return QSystemTrayIcon::Critical;
    case BalloonIcon::Warning:
        return QSystemTrayIcon::Warning;
    case BalloonIcon::Information:
        break;
    }
    // Information, and any value the switch does not name, maps to Qt's Information icon.
    return QSystemTrayIcon::Information;
}

} // namespace

QtTrayIcon::QtTrayIcon(QObject* parent) : QObject(parent), icon_(this) {
    icon_.setIcon(TrayPicture(0));
    icon_.setToolTip(kTrayHint);
    connect(&icon_, &QSystemTrayIcon::messageClicked, this, &QtTrayIcon::OnMessageClicked);
    connect(&icon_, &QSystemTrayIcon::activated, this, &QtTrayIcon::OnActivated);
}

void QtTrayIcon::Show() {
    icon_.show();
}

void QtTrayIcon::SetIconIndex(int index) {
    // Skips reloading the picture when the index is unchanged; index_ starts at 0, matching the
    // picture the constructor sets.
    if (index == index_) {
        return;
    }
    index_ = index;
    icon_.setIcon(TrayPicture(index));
}

void QtTrayIcon::SetContextMenu(QMenu* menu) {
    icon_.setContextMenu(menu);
}

bool QtTrayIcon::SupportsMessages() const {
    return QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages();
}

void QtTrayIcon::ShowMessage(const QString& title, const QString& text, BalloonIcon icon,
                             int timeoutMs) {
    icon_.showMessage(title, text, ToQt(icon), timeoutMs);
}

void QtTrayIcon::SetHandlers(std::function<void()> balloonClicked,
                             std::function<void()> doubleClicked) {
    balloonClicked_ = std::move(balloonClicked);
    doubleClicked_ = std::move(doubleClicked);
}

void QtTrayIcon::OnMessageClicked() {
    balloonClickPending_ = true;
    // A zero delay runs the delivery only after the events already queued have been handled, such
    // as the activation that a click on the icon brings.
    QTimer::singleShot(0, this, &QtTrayIcon::DeliverBalloonClick);
}

void QtTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    sinceIconClick_.start();
    balloonClickPending_ = false;
    if (reason == QSystemTrayIcon::DoubleClick && doubleClicked_) {
        doubleClicked_();
    }
}

void QtTrayIcon::DeliverBalloonClick() {
    if (!balloonClickPending_) {
        return;
    }
    balloonClickPending_ = false;
    // Also drops a click that comes less than 500 ms after the last icon activation; an invalid
    // timer means the icon was never activated.
    if (sinceIconClick_.isValid() && sinceIconClick_.elapsed() < kIconClickGuardMs) {
        return;
    }
    if (balloonClicked_) {
        balloonClicked_();
    }
}

} // namespace km
