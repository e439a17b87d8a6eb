#pragma once

#include "platform/channel.h"
#include "platform/dialogs.h"
#include "watcher/tray_icon.h"
#include "watcher/watcher_core.h"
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
class QTabWidget;

namespace km {

// Asks the user for a file name in a save dialog, the name box holding the suggestion; the
// chosen path, or empty text when cancelled.
using SaveFileChooser = std::function<QString(QWidget* parent, const QString& suggestedName)>;

// The watcher's main window "KorMalva frissítés figyelő": version rows, the collapsible
// settings area, the tray icon and its menu. It shows what its logic, WatcherCore, asks for
// through WatcherView and hands the user's actions to it. Its controls carry their names as
// object names.
class TForm1 final : public QWidget, public WatcherView {
    Q_OBJECT
public:
    // The window owns its channel endpoint from creation to destruction, so the agent finds
    // it while it runs, shown or hidden. An error of a handler is shown through dialogs.
    TForm1(TrayIcon& tray, Dialogs& dialogs, SaveFileChooser chooser = {},
           QWidget* parent = nullptr);
    ~TForm1() override;

    // The logic this window drives, made over this window; given before the event loop runs.
    void SetLogic(WatcherCore& logic);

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
    void ShowSettingsChoice(const SettingsChoice& choice) override;
    SettingsChoice SettingsChoiceOnForm() override;
    void ShowUnsavedEdits(bool edited) override;
    void ShowProxyFlags(bool proxy, bool automatic) override;
    void ShowProxyTexts(const ProxyTexts& texts) override;
    ProxyTexts ProxyTextsOnForm() override;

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
    void NameControls();
    void SetHeight(int height);
    void Collapse();
    void ChooseFolder(QLineEdit* box, const QString& suggestedName);
    // Runs a handler; an error it raises is shown in the standard error box.
    void Guarded(const std::function<void()>& handler);

    TrayIcon& tray_;
    Dialogs& dialogs_;
    SaveFileChooser chooser_;
    WatcherCore* logic_ = nullptr;
    std::unique_ptr<ChannelEndpoint> endpoint_;
    // True while the controls are filled from stored values, not edited by the user.
    bool FLoading = false;
    bool centred_ = false;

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
};

} // namespace km
