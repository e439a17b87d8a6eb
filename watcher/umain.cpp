/*
 * Builds the watcher's main window in code at fixed pixel positions, wires its buttons and tray
 * menu to methods that forward to WatcherCore, and implements WatcherView by writing to the labels
 * and the tray icon. SetLogic must have been called before any event reaches the window, because
 * the forwarding methods, the channel handler and closeEvent use logic_ directly. Closing or
 * minimising hides the window to the tray unless the logic is quitting, and every showing opens it
 * collapsed.
 */
#include "watcher/umain.h"

#include "shared/error.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "watcher/watcher_texts.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>

#include <utility>

namespace km {
namespace {

// The width never changes; only the height switches between the top rows alone and the expanded
// settings area.
constexpr int kWidth = 425;
constexpr int kCollapsedHeight = 97;
constexpr int kExpandedHeight = 483;

const QString kExpandCaption = QStringLiteral("Beállítások >>");
const QString kCollapseCaption = QStringLiteral("<< Beállítások");

// adjustSize fits the label to its text, so only its position is fixed here.
QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top) {
    auto* label = new QLabel(text, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

} // namespace

// NameControls names controls made by BuildTopRows, BuildSettingsArea and BuildTrayMenu, so it has
// to run after all three.
TForm1::TForm1(TrayIcon& tray, Dialogs& dialogs, SaveFileChooser chooser, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      tray_(tray), dialogs_(dialogs), chooser_(std::move(chooser)) {
    setWindowTitle(kWatcherCaption);
    // The layout is laid out for a small, narrow face; a condensed one keeps the texts within
    // their places.
    QFont small = font();
    small.setPixelSize(11);
    small.setStretch(QFont::Condensed);
    setFont(small);

    BuildTopRows();
    BuildSettingsArea();
    BuildTrayMenu();
    NameControls();
    SetHeight(kCollapsedHeight);

    // The handlers capture this; the destructor clears them, so the tray keeps no handler into a
    // destroyed window.
    tray_.SetHandlers([this] { TrayIcon1BalloonHintClick(); }, [this] { TrayIcon1DblClick(); });
    // If the endpoint cannot be made, the error is shown and the window still opens, but it
    // receives no channel messages.
    try {
        endpoint_ = std::make_unique<ChannelEndpoint>(kWatcherCaption);
        connect(endpoint_.get(), &ChannelEndpoint::MessageReceived, this,
                [this](int message, int code, int param) {
                    // Channel messages go straight to the logic, which must be set by the time the
                    // first one arrives.
                    logic_->OnChannelMessage(message, code, param);
                });
    } catch (const std::exception& e) {
        dialogs_.ShowError(ShownErrorText(e));
    }
}

TForm1::~TForm1() {
    tray_.SetHandlers({}, {});
}

// Only a pointer is kept, so the logic must outlive every handler that can still fire.
void TForm1::SetLogic(WatcherCore& logic) {
    logic_ = &logic;
}

void TForm1::BuildTopRows() {
    Label3 = MakeLabel(this, QStringLiteral("KorMalva verziója :"), 16, 5);
    korMalvaVerzioLb = MakeLabel(this, QString(), 128, 5);
    Label16 = MakeLabel(this, QStringLiteral("Elérhető verzió:"), 16, 25);
    ElerhetoVerzioLB = MakeLabel(this, QString(), 128, 25);
    Label2 = MakeLabel(this, QStringLiteral("Következő ellenőrzés:"), 16, 44);
    KovellendatBl = MakeLabel(this, QString(), 128, 44);

    // The fixed geometry and right alignment keep the own-version text flush with the right edge
    // whatever its length.
    KMFigyVerzioLb = new QLabel(this);
    KMFigyVerzioLb->setGeometry(300, 5, 109, 15);
    KMFigyVerzioLb->setAlignment(Qt::AlignRight | Qt::AlignTop);
    QFont bold = KMFigyVerzioLb->font();
    bold.setBold(true);
    KMFigyVerzioLb->setFont(bold);
    KMFigyVerzioLb->setStyleSheet(QStringLiteral("color: #008000;"));

    teszt = new QPushButton(kExpandCaption, this);
    teszt->setGeometry(208, 28, 97, 25);
    connect(teszt, &QPushButton::clicked, this, [this] { tesztClick(); });

    BitBtn3 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton),
                              QStringLiteral("Ablak bezár"), this);
    BitBtn3->setGeometry(312, 28, 97, 25);
    connect(BitBtn3, &QPushButton::clicked, this, [this] { BitBtn3Click(); });
}

// Every pointer in the list must already be set when this runs, because each one is dereferenced
// to set its name.
void TForm1::NameControls() {
    const std::pair<QObject*, const char*> controls[] = {
        {Label3, "Label3"},
        {korMalvaVerzioLb, "korMalvaVerzioLb"},
        {Label16, "Label16"},
        {ElerhetoVerzioLB, "ElerhetoVerzioLB"},
        {Label2, "Label2"},
        {KovellendatBl, "KovellendatBl"},
        {KMFigyVerzioLb, "KMFigyVerzioLb"},
        {teszt, "teszt"},
        {BitBtn3, "BitBtn3"},
        {PageControl1, "PageControl1"},
        {TabSheet1, "TabSheet1"},
        {TabSheet2, "TabSheet2"},
        {TabSheet3, "TabSheet3"},
        {CB_AutoInd, "CB_AutoInd"},
        {CB_idopontok, "CB_idopontok"},
        {LetolthelyEB, "LetolthelyEB"},
        {BitBtn1, "BitBtn1"},
        {MeghajtokCB, "MeghajtokCB"},
        {ElozoMentesCB, "ElozoMentesCB"},
        {MentesEB, "MentesEB"},
        {BitBtn2, "BitBtn2"},
        {UzzemModRb, "UzzemModRb"},
        {UzzemModItems, "UzzemModItems"},
        {BitBtn4, "BitBtn4"},
        {BitBtn5, "BitBtn5"},
        {BitBtn6, "BitBtn6"},
        {Panel7, "Panel7"},
        {ProxyCB, "ProxyCB"},
        {ProxyAutoCB, "ProxyAutoCB"},
        {ProxyIP, "ProxyIP"},
        {ProxyPort, "ProxyPort"},
        {ProxyNev, "ProxyNev"},
        {ProxyJelszo, "ProxyJelszo"},
        {Button3, "Button3"},
        {Button1, "Button1"},
        {PopupMenu1, "PopupMenu1"},
        {Verziellenrzs1, "Verziellenrzs1"},
        {Megnz1, "Megnz1"},
        {Kilp1, "Kilp1"},
    };
    for (const auto& [control, name] : controls) {
        control->setObjectName(QLatin1String(name));
    }
}

void TForm1::BuildTrayMenu() {
    PopupMenu1 = new QMenu(this);
    Verziellenrzs1 = PopupMenu1->addAction(kMenuCheck);
    Megnz1 = PopupMenu1->addAction(kMenuShow);
    Kilp1 = PopupMenu1->addAction(kMenuQuit);
    connect(Verziellenrzs1, &QAction::triggered, this, [this] { Button2Click(); });
    connect(Megnz1, &QAction::triggered, this, [this] { Megnz1Click(); });
    connect(Kilp1, &QAction::triggered, this, [this] { Kilp1Click(); });
    tray_.SetContextMenu(PopupMenu1);
}

// Keeps an exception from a handler inside the slot and shows it in the standard error box
// instead.
void TForm1::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        dialogs_.ShowError(ShownErrorText(e));
    }
}

void TForm1::SetHeight(int height) {
    setFixedSize(kWidth, height);
}

void TForm1::tesztClick() {
    // Any height above the collapsed one counts as expanded, so the click toggles from whatever
    // the current height is.
    if (height() > kCollapsedHeight) {
        SetHeight(kCollapsedHeight);
        teszt->setText(kExpandCaption);
    } else {
        SetHeight(kExpandedHeight);
        teszt->setText(kCollapseCaption);
    }
}

void TForm1::Collapse() {
    SetHeight(kCollapsedHeight);
    teszt->setText(kExpandCaption);
}

void TForm1::FormActivate() {
    Collapse();
}

void TForm1::BitBtn3Click() {
    close();
}

void TForm1::Button2Click() {
    logic_->Button2Click();
}

void TForm1::Megnz1Click() {
    logic_->Megnz1Click();
}

void TForm1::TrayIcon1DblClick() {
    logic_->Megnz1Click();
}

void TForm1::Kilp1Click() {
    logic_->Kilp1Click();
}

void TForm1::TrayIcon1BalloonHintClick() {
    logic_->TrayIcon1BalloonHintClick();
}

// When not quitting, the close collapses the window, lets the settings react (errors shown), is
// ignored so the window survives, and hides the window to the tray. Only while quitting is the
// close accepted.
void TForm1::closeEvent(QCloseEvent* event) {
    if (logic_->Quitting()) {
        event->accept();
        return;
    }
    Collapse();
    Guarded([this] { logic_->Settings().WindowClosing(); });
    event->ignore();
    tray_.Show();
    HideToTray();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Centred on the first showing only, so a position the user set later is kept.
    if (!centred_) {
        centred_ = true;
        // Centred at the design size, so that the expanded settings area fits as well.
        if (const QScreen* screen = this->screen()) {
            const QRect design(QPoint(0, 0), QSize(kWidth, kExpandedHeight));
            // For example, an available area of 1920x1040 at the origin has centre (959,519);
            // minus the design centre (212,241), the window's top-left goes to (747,278).
            move(screen->availableGeometry().center() - design.center());
        }
    }
    // The window opens collapsed whenever it is shown again.
    FormActivate();
}

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Minimising hides the window to the tray.
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        // Queued so the minimised flag is cleared after Qt has finished the state change; the
        // window then comes back normal when shown from the tray.
        QMetaObject::invokeMethod(
            this,
            [this] {
                setWindowState(windowState() & ~Qt::WindowMinimized);
                HideToTray();
            },
            Qt::QueuedConnection);
    }
}

void TForm1::SetOwnVersionText(const QString& text) {
    KMFigyVerzioLb->setText(text);
}

void TForm1::SetInstalledVersionText(const QString& text) {
    korMalvaVerzioLb->setText(text);
    // The label is resized to its new text so a longer version is not cut off.
    korMalvaVerzioLb->adjustSize();
}

void TForm1::SetAvailableVersionText(const QString& text) {
    ElerhetoVerzioLB->setText(text);
    ElerhetoVerzioLB->adjustSize();
}

void TForm1::SetNextCheckText(const QString& text) {
    KovellendatBl->setText(text);
    KovellendatBl->adjustSize();
}

void TForm1::ShowTrayIcon() {
    tray_.Show();
}

void TForm1::SetTrayIconIndex(int index) {
    tray_.SetIconIndex(index);
}

bool TForm1::TraySupportsBalloons() {
    return tray_.SupportsMessages();
}

void TForm1::ShowBalloon(const QString& title, const QString& text, BalloonIcon icon,
                         int timeoutMs) {
    tray_.ShowMessage(title, text, icon, timeoutMs);
}

bool TForm1::IsWindowShown() {
    return isVisible();
}

void TForm1::ShowFromTray() {
    // showNormal also undoes a minimised state; raise and activateWindow bring the window to the
    // front.
    showNormal();
    raise();
    activateWindow();
}

void TForm1::HideToTray() {
    hide();
}

void TForm1::CloseForQuit() {
    // The close is accepted only when the logic reports quitting, since closeEvent otherwise hides
    // the window; quit() then ends the event loop in either case.
    close();
    QCoreApplication::quit();
}

} // namespace km
