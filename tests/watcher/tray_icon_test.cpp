// The Qt tray icon: a click on the icon while a balloon shows is no balloon click.
#include "watcher/qt_tray_icon.h"
#include "watcher/tray_pictures.h"

#include <QCoreApplication>
#include <QImage>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace km::test {
namespace {

class QtTrayIconTest : public ::testing::Test {
protected:
    QtTrayIconTest() : icon(*tray.findChild<QSystemTrayIcon*>()) {
        tray.SetHandlers([this] { ++balloonClicks; }, [this] { ++doubleClicks; });
    }

    static void ProcessEvents() { QCoreApplication::processEvents(); }

    QtTrayIcon tray;
    QSystemTrayIcon& icon;
    int balloonClicks = 0;
    int doubleClicks = 0;
};

TEST_F(QtTrayIconTest, BalloonClickIsDelivered) {
    emit icon.messageClicked();
    EXPECT_EQ(balloonClicks, 0);
    ProcessEvents();
    EXPECT_EQ(balloonClicks, 1);
}

TEST_F(QtTrayIconTest, ClickOnTheIconWhileABalloonShowsIsNoConsent) {
    // Qt reports such a click as a balloon click first, then as the icon's activation.
    for (const auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::Trigger}) {
        emit icon.messageClicked();
        emit icon.activated(reason);
        ProcessEvents();
    }
    emit icon.messageClicked();
    ProcessEvents();
    EXPECT_EQ(balloonClicks, 0);
}

TEST_F(QtTrayIconTest, DoubleClickReachesItsHandler) {
    emit icon.activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(doubleClicks, 1);
}

TEST(TrayPictureTest, TwoDistinctSmallIcons) {
    const QImage nothing = TrayPicture(0).pixmap(16, 16).toImage();
    const QImage pending = TrayPicture(1).pixmap(16, 16).toImage();
    ASSERT_EQ(nothing.size(), QSize(16, 16));
    EXPECT_NE(nothing, pending);
    EXPECT_GT(qAlpha(nothing.pixel(3, 8)), 0);
    EXPECT_EQ(qAlpha(nothing.pixel(0, 0)), 0);
}

} // namespace
} // namespace km::test
