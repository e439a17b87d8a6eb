#pragma once

#include "platform/drives.h"
#include "platform/instance_lock.h"
#include "platform/launcher.h"
#include "shared/settings_file.h"
#include "support/fake_clock.h"
#include "support/recording_channel.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "watcher/tray_icon.h"
#include "watcher/umain.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace km::test {

// Drives the test names; each root is a folder with a trailing '/'.
class FakeMountTable final : public MountTable {
public:
    QList<Drive> Drives() const override { return drives; }
    QList<Drive> drives;
};

// Records the programs the watcher starts; optionally passes the start on to a real launcher.
class RecordingLauncher final : public Launcher {
public:
    void Start(const QString& executable, const QStringList& arguments) override;

    Launcher* forward = nullptr;
    bool fail = false;
    QList<QStringList> starts; // executable followed by its arguments
};

// A tray that records balloons and can be clicked by the test.
class FakeTray final : public TrayIcon {
public:
    struct Balloon {
        QString title;
        QString text;
        BalloonIcon icon;
        int timeoutMs;
    };

    void Show() override { shown = true; }
    void SetIconIndex(int index) override { iconIndex = index; }
    int IconIndex() const override { return iconIndex; }
    void SetContextMenu(QMenu* menu) override { this->menu = menu; }
    bool SupportsMessages() const override { return supportsMessages; }
    void ShowMessage(const QString& title, const QString& text, BalloonIcon icon,
                     int timeoutMs) override {
        balloons.append({title, text, icon, timeoutMs});
    }
    void SetHandlers(std::function<void()> balloonClicked,
                     std::function<void()> doubleClicked) override {
        onBalloon = std::move(balloonClicked);
        onDoubleClick = std::move(doubleClicked);
    }
    void ClickBalloon() { onBalloon(); }
    void DoubleClick() { onDoubleClick(); }

    bool shown = false;
    int iconIndex = 0;
    bool supportsMessages = true;
    QMenu* menu = nullptr;
    QList<Balloon> balloons;
    std::function<void()> onBalloon;
    std::function<void()> onDoubleClick;
};

// A lines-of-text file as the programs write it (Windows-1250, CR LF).
void WriteLines(const QString& path, const QStringList& lines);
QStringList ReadLines(const QString& path);

// An exe folder with a cached descriptor, a product drive to offer, and a watcher window over
// test stand-ins for everything it talks to.
class WatcherTest : public ::testing::Test {
protected:
    WatcherTest();
    ~WatcherTest() override;

    // The cached descriptor: product 3.1.0, watcher 1.0.3, agent 1.0.0, a message.
    void WriteCachedDescriptor(const QStringList& overrides = {});
    // A mounted drive holding the product folder "Kormalva" (with an installed descriptor
    // when lines are given); returns its root.
    QString AddProductDrive(const QStringList& installedLines = {});
    // Settings written before the start (section KMFIGYELO unless the key is a proxy key).
    void WriteSetting(const QString& key, const QString& value);
    // Settings of an installation whose first start is done: due tomorrow, daily, mode 1.
    void WriteEstablishedSettings();
    QString Setting(const QString& key, const QString& section = QStringLiteral("KMFIGYELO"));

    // Creates the window and its logic (holding the instance lock) and runs the start-up.
    TForm1& Start(const QString& argument = QString());
    WatcherCore& Core() { return *core; }
    // A control of the window, found by its name.
    template <typename T> T* Control(const char* name) const {
        T* control = form->findChild<T*>(QLatin1String(name));
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    // Handles the events waiting in the queue.
    static void ProcessEvents();

    QString exeFolder() const { return QString::fromStdString(exe_.folder()); }
    QString settingsPath() const;
    QString autostartFolder() const { return QString::fromStdString(autostart_.folder()); }
    QString Today(int plusDays = 0) const;
    // The lines the stand-in agent logged; none before it logs.
    QStringList AgentLog() const;

    TempDir exe_;
    TempDir drives_;
    TempDir autostart_;
    FakeClock clock;
    FakeMountTable mounts;
    RecordingChannel channel;
    RecordingLauncher launcher;
    ScriptedDialogs dialogs;
    FakeTray tray;
    // What the watcher talks through; tests with a real agent process swap in the real ones.
    Channel* watcherChannel = &channel;
    Launcher* watcherLauncher = &launcher;
    QString autostartFolderInUse = autostartFolder();
    // The folder in which the save dialog "chooses" the suggested name (empty: cancelled).
    QString chosenFolder;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<WatcherCore> core;
};

} // namespace km::test
