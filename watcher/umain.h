#pragma once

#include "platform/channel.h"
#include "platform/instance_lock.h"
#include "watcher/tray_icon.h"
#include "watcher/watcher_core.h"
#include "watcher/watcher_deps.h"
#include "watcher/watcher_view.h"

#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace km {

// Asks the user for a file name in a save dialog, the name box holding the suggestion; the
// chosen path, or empty text when cancelled.
using SaveFileChooser = std::function<QString(QWidget* parent, const QString& suggestedName)>;

// The watcher's main window "KorMalva frissítés figyelő": version rows, the collapsible
// settings area, the tray icon and its menu. Its logic lives in WatcherCore.
class TForm1 final : public QWidget, public WatcherView {
    Q_OBJECT
public:
    // The window owns its channel endpoint from creation to destruction, so the agent finds
    // it while it runs, shown or hidden.
    TForm1(const WatcherDeps& deps, TrayIcon& tray, std::unique_ptr<InstanceLock> atom,
           SaveFileChooser chooser = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    void FormCreate(const QString& argument);
    WatcherCore& Core() { return core_; }

    // Top rows and tray.
    void tesztClick();
    void FormActivate();
    void BitBtn3Click();
    void Button2Click();
    void Megnz1Click();
    void Kilp1Click();
    void TrayIcon1DblClick();
    void TrayIcon1BalloonHintClick();

    // Settings area.
    void CB_AutoIndClick();
    void CB_idopontokChange();
    void UzzemModRbClick();
    void ElozoMentesCBClick();
    void MeghajtokCBChange();
    void BitBtn1Click();
    void BitBtn2Click();
    void BitBtn4Click();
    void BitBtn5Click();
    void ProxyCBClick();
    void ProxyAutoCBClick();
    void Button3Click();
    void Button1Click();

    // WatcherView.
    void SetOwnVersionText(const QString& text) override;
    void SetInstalledVersionText(const QString& text) override;
    void SetAvailableVersionText(const QString& text) override;
    void SetNextCheckText(const QString& text) override;
    void ShowTrayIcon() override;
    void SetTrayIconIndex(int index) override;
    bool TraySupportsBalloons() override;
    void ShowBalloon(const QString& title, const QString& text, BalloonIcon icon,
                     int timeoutMs) override;
    bool IsWindowShown() override;
    void ShowFromTray() override;
    void HideToTray() override;
    void CloseForQuit() override;
    void LoadSettingsIntoForm() override;
    void LoadProxyIntoForm() override;
    bool ProductDriveSelected() override;
    bool BackupChecked() override;

    // Top rows.
    QLabel* Label3;
    QLabel* korMalvaVerzioLb;
    QLabel* Label16;
    QLabel* ElerhetoVerzioLB;
    QLabel* Label2;
    QLabel* KovellendatBl;
    QLabel* KMFigyVerzioLb;
    QPushButton* teszt;
    QPushButton* BitBtn3;

    // Settings area.
    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QWidget* TabSheet3;
    QCheckBox* CB_AutoInd;
    QComboBox* CB_idopontok;
    QLineEdit* LetolthelyEB;
    QPushButton* BitBtn1;
    QComboBox* MeghajtokCB;
    QCheckBox* ElozoMentesCB;
    QLineEdit* MentesEB;
    QPushButton* BitBtn2;
    QGroupBox* UzzemModRb;
    QButtonGroup* UzzemModItems;
    QPushButton* BitBtn4;
    QPushButton* BitBtn5;
    QPushButton* BitBtn6;

    // Proxy panel.
    QFrame* Panel7;
    QCheckBox* ProxyCB;
    QCheckBox* ProxyAutoCB;
    QLineEdit* ProxyIP;
    QLineEdit* ProxyPort;
    QLineEdit* ProxyNev;
    QLineEdit* ProxyJelszo;
    QPushButton* Button3;
    QPushButton* Button1;

    // Tray menu.
    QMenu* PopupMenu1;
    QAction* Verziellenrzs1;
    QAction* Megnz1;
    QAction* Kilp1;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void BuildTopRows();
    void BuildSettingsArea();
    void BuildSettingsTab();
    void BuildModeTab();
    void BuildProxyTab();
    void BuildTrayMenu();
    void SetHeight(int height);
    void Collapse();
    void SetEdited(bool edited);
    void ChooseFolder(QLineEdit* box, const QString& suggestedName);
    SettingsChoice ChoiceOnForm() const;
    // Runs a handler; an error it raises is shown in the standard error box.
    void Guarded(const std::function<void()>& handler);

    WatcherDeps deps_;
    TrayIcon& tray_;
    SaveFileChooser chooser_;
    WatcherCore core_;
    std::unique_ptr<ChannelEndpoint> endpoint_;
    // True while the settings controls are filled from stored values.
    bool FLoading = false;
    bool centred_ = false;
};

} // namespace km
