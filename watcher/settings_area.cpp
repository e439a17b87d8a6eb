// The settings area of the watcher's main window: its controls, showing and reading their
// values, and handing the user's edits, saves and discards to the settings logic.
#include "watcher/umain.h"

#include "shared/keys.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>

#include <algorithm>

namespace km {
namespace {

// These are the names suggested in the save dialog; only the folder of the chosen file is kept.
const QString kDownloadSuggestion = QStringLiteral("Ide kerül a letöltött Kormalva verzió");
const QString kBackupSuggestion = QStringLiteral("Ide kerül a KorMalva előző verzióijának mentése");

// Makes a framed panel at fixed pixel coordinates, as every widget of this area has; sunkenOuter
// picks a sunken rather than a raised shadow.
QFrame* MakePanel(QWidget* parent, int left, int top, int width, int height, bool sunkenOuter) {
    auto* panel = new QFrame(parent);
    panel->setGeometry(left, top, width, height);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(sunkenOuter ? QFrame::Sunken : QFrame::Raised);
    panel->setLineWidth(2);
    return panel;
}

// adjustSize fits the label to its text, so only its top-left corner is fixed.
QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top) {
    auto* label = new QLabel(text, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QLabel* MakeNote(QWidget* parent, const QString& text, int left, int top, int width, int height,
                 Qt::Alignment alignment) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setAlignment(alignment | Qt::AlignTop);
    // A face wider than the one the layout was made for may need one more line, as far as
    // the panel has room for it.
    const int room = parent->height() - top - 2;
    // Example: a note asked for 17 px, at top 34 in a 59 px panel, that wraps to 34 px gets
    // min(max(17, 34), 59 - 34 - 2) = 23 px.
    label->setGeometry(left, top, width,
                       std::min(std::max(height, label->heightForWidth(width)), room));
    return label;
}

// Folder boxes are read-only and change only through the folder button's dialog.
QLineEdit* MakeFolderBox(QWidget* parent, int left, int top, int width) {
    auto* box = new QLineEdit(parent);
    box->setGeometry(left, top, width, 21);
    box->setReadOnly(true);
    return box;
}

QPushButton* MakeFolderButton(QWidget* parent, int left, int top) {
    auto* button = new QPushButton(parent);
    button->setGeometry(left, top, 25, 25);
    button->setIcon(parent->style()->standardIcon(QStyle::SP_DirOpenIcon));
    return button;
}

// This is the fallback chooser, a save-file dialog with the suggested name; an empty result means
// the user cancelled.
QString DefaultSaveFileChooser(QWidget* parent, const QString& suggestedName) {
    return QFileDialog::getSaveFileName(parent, QString(), suggestedName);
}

// The folder part of a chosen file name, with its trailing separator.
QString FolderOf(const QString& path) {
    // absolutePath drops the file name, so a chosen C:/dl/x.zip gives C:/dl, which becomes C:/dl/;
    // a root such as C:/ already ends in a separator and is not doubled.
    QString folder = QFileInfo(path).absolutePath();
    if (!folder.endsWith(u'/')) {
        folder += u'/';
    }
    return folder;
}

void SetFolderText(QLineEdit* box, const QString& text) {
    // The tooltip repeats the text so that a path longer than the box can still be read.
    box->setText(text);
    box->setToolTip(text);
}

} // namespace

void TForm1::BuildSettingsArea() {
    // A chooser set before the area is built is kept; only an empty one gets the file dialog.
    if (!chooser_) {
        chooser_ = DefaultSaveFileChooser;
    }
    PageControl1 = new QTabWidget(this);
    PageControl1->setGeometry(8, 80, 401, 317);
    PageControl1->tabBar()->setAttribute(Qt::WA_Hover);
    TabSheet1 = new QWidget;
    TabSheet2 = new QWidget;
    TabSheet3 = new QWidget;
    PageControl1->addTab(TabSheet1, QStringLiteral("Beállítások"));
    PageControl1->addTab(TabSheet2, QStringLiteral("Következő ellenőrzéskor a teendő"));
    PageControl1->addTab(TabSheet3, QStringLiteral("Proxy"));
    // Each builder fills one page and connects its controls to the matching handlers.
    BuildSettingsTab();
    BuildModeTab();
    BuildProxyTab();
    PageControl1->setCurrentIndex(0);

    auto* Panel8 = new QFrame(this);
    Panel8->setGeometry(8, 400, 401, 41);
    Panel8->setFrameShape(QFrame::Panel);
    Panel8->setFrameShadow(QFrame::Raised);
    BitBtn4 = new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton),
                              QStringLiteral("Rögzít"), Panel8);
    BitBtn4->setGeometry(8, 8, 97, 25);
    BitBtn5 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                              QStringLiteral("Mégsem"), Panel8);
    BitBtn5->setGeometry(112, 8, 97, 25);
    BitBtn6 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton),
                              QStringLiteral("Ablak bezár"), Panel8);
    BitBtn6->setGeometry(296, 8, 97, 25);
    connect(BitBtn4, &QPushButton::clicked, this, [this] { BitBtn4Click(); });
    connect(BitBtn5, &QPushButton::clicked, this, [this] { BitBtn5Click(); });
    connect(BitBtn6, &QPushButton::clicked, this, [this] { BitBtn3Click(); });
    // Save and cancel start disabled and are enabled only while ShowUnsavedEdits is called with
    // true.
    ShowUnsavedEdits(false);
}

void TForm1::BuildSettingsTab() {
    QWidget* page = TabSheet1;
    // Four sunken panels stack down the page at tops 0, 62, 124 and 206, each 3 px below the one
    // before.
    QFrame* Panel9 = MakePanel(page, 0, 0, 393, 59, true);
    CB_AutoInd = new QCheckBox(
        QStringLiteral("Windows indulásakor automatikusan elindítja a figyelőt"), Panel9);
    CB_AutoInd->setGeometry(8, 8, 289, 17);
    // The box stays checked until ShowSettingsChoice shows the stored run entry.
    CB_AutoInd->setChecked(true);
    MakeLabel(Panel9, QStringLiteral("Ellenőrzés periódusa:"), 12, 34);
    CB_idopontok = new QComboBox(Panel9);
    CB_idopontok->setGeometry(120, 30, 145, 21);
    // The item order must match kPeriodItems, since an item index is turned into days through that
    // array.
    CB_idopontok->addItems({QStringLiteral("4 hetente"), QStringLiteral("2 hetente"),
                            QStringLiteral("hetente"), QStringLiteral("napota")});
    // No period is selected until a stored one is shown; a stored period the list lacks leaves the
    // list empty.
    CB_idopontok->setCurrentIndex(-1);

    QFrame* Panel4 = MakePanel(page, 0, 62, 393, 59, true);
    MakeLabel(Panel4, QStringLiteral("Letöltés helye:"), 10, 11);
    LetolthelyEB = MakeFolderBox(Panel4, 82, 8, 277);
    BitBtn1 = MakeFolderButton(Panel4, 360, 6);
    MakeNote(Panel4, QStringLiteral("Ide kerül a letöltött új KorMalva verzió, összetömörítve."),
             48, 34, 337, 17, Qt::AlignRight);

    QFrame* Panel5 = MakePanel(page, 0, 124, 393, 79, true);
    MakeLabel(Panel5, QStringLiteral("KorMalva helye:"), 6, 11);
    MeghajtokCB = new QComboBox(Panel5);
    MeghajtokCB->setGeometry(81, 7, 145, 21);
    MakeNote(Panel5,
             QStringLiteral("Itt van jelenleg a KorMalva könyvtár, ezt fogja frissíteni a "
                            "telepítő. Csak olyan drive-ot lehet kiválasztani, amelyen van "
                            "KorMalva könyvtár."),
             48, 38, 337, 25, Qt::AlignRight);

    QFrame* Panel6 = MakePanel(page, 0, 206, 393, 79, true);
    ElozoMentesCB =
        new QCheckBox(QStringLiteral("Telepítés előtt történjen mentés a KorMalva-ről"), Panel6);
    ElozoMentesCB->setGeometry(8, 6, 281, 17);
    MakeLabel(Panel6, QStringLiteral("Mentés helye:"), 7, 32);
    MentesEB = MakeFolderBox(Panel6, 78, 29, 281);
    BitBtn2 = MakeFolderButton(Panel6, 360, 27);
    MakeNote(Panel6,
             QStringLiteral("Ebbe a könyvtárba menti el a frissítő a Kormalvaet összetömörítve."),
             44, 57, 337, 16, Qt::AlignRight);

    // toggled also fires on changes made by code, so its handler checks FLoading.
    connect(CB_AutoInd, &QCheckBox::toggled, this, [this] { CB_AutoIndClick(); });
    // The lists report only the user's own choice.
    connect(CB_idopontok, &QComboBox::activated, this, [this] { CB_idopontokChange(); });
    connect(MeghajtokCB, &QComboBox::activated, this, [this] { MeghajtokCBChange(); });
    connect(ElozoMentesCB, &QCheckBox::toggled, this, [this] { ElozoMentesCBClick(); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
}

void TForm1::BuildModeTab() {
    QWidget* page = TabSheet2;
    UzzemModRb = new QGroupBox(QStringLiteral("Következő ellenőrzéskor a teendő:"), page);
    UzzemModRb->setGeometry(4, 3, 387, 239);
    UzzemModItems = new QButtonGroup(this);
    const QString items[] = {QStringLiteral("Csak jelezzen"),
                             QStringLiteral("Jelezzen és töltsön le"),
                             QStringLiteral("Jelezzen, töltsön le, telepítsen")};
    // Button ids 0 to 2 are the mode list's items, mode - 1, as read back through checkedId.
    for (int i = 0; i < 3; ++i) {
        auto* item = new QRadioButton(items[i], UzzemModRb);
        item->setGeometry(8, 41 + 72 * i, 370, 17);
        UzzemModItems->addButton(item, i);
    }
    const QString notes[] = {
        QStringLiteral("Ellenőrzi, hogy van-e új KorMalva verzió a Interneten és figyelmezteti "
                       "a felhasználót, de nem tölti le azt és nem telepíti. "),
        QStringLiteral("Ellenőrzi a KorMalva verzióját, ha új verzió talál, figyelmezteti a "
                       "felhasználót és letölti azt az alábbi könyvtárba, de nem telepíti fel."),
        QStringLiteral("Ellenőrzi a KorMalva verzióját, ha frissebbet talál, engedélyt kér a "
                       "letöltésre és telepítésre, és ha ezt megkapta elvégzi ezeket az alábbi "
                       "könyvtárakba. ")};
    const int tops[] = {68, 140, 212};
    const int heights[] = {41, 41, 57};
    for (int i = 0; i < 3; ++i) {
        QFrame* panel = MakePanel(page, 32, tops[i], 353, heights[i], true);
        MakeNote(panel, notes[i], 6, 4, 341, heights[i] - 8, Qt::AlignLeft);
        // raise puts each note panel above its siblings, the group box among them, so the notes
        // stay visible over the group's area.
        panel->raise();
    }
    // idToggled fires for the button turned off as well as for the one turned on; acting only on
    // checked gives one edit per switch.
    connect(UzzemModItems, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked) {
            UzzemModRbClick();
        }
    });
}

void TForm1::BuildProxyTab() {
    Panel7 = new QFrame(TabSheet3);
    Panel7->setGeometry(8, 8, 265, 209);
    Panel7->setFrameShape(QFrame::Panel);
    Panel7->setFrameShadow(QFrame::Sunken);
    ProxyCB = new QCheckBox(QStringLiteral("Proxy beállítások"), Panel7);
    ProxyCB->move(8, 8);
    ProxyAutoCB = new QCheckBox(QStringLiteral("Proxy auto"), Panel7);
    ProxyAutoCB->move(8, 32);
    const auto box = [this](const QString& caption, int labelTop, int boxTop) {
        MakeLabel(Panel7, caption, 32, labelTop);
        auto* edit = new QLineEdit(Panel7);
        edit->setGeometry(128, boxTop, 121, 21);
        return edit;
    };
    ProxyIP = box(QStringLiteral("Proxy név vagy IP:"), 67, 64);
    ProxyPort = box(QStringLiteral("Proxy port:"), 92, 88);
    ProxyNev = box(QStringLiteral("Bejentkező Név:"), 115, 112);
    ProxyJelszo = box(QStringLiteral("Bejelntkező jelszó:"), 140, 136);
    ProxyJelszo->setEchoMode(QLineEdit::Password);
    Button3 = new QPushButton(QStringLiteral("OK"), Panel7);
    Button3->setGeometry(96, 168, 75, 25);
    Button1 = new QPushButton(QStringLiteral("Mégsem"), Panel7);
    Button1->setGeometry(176, 168, 75, 25);
    for (QWidget* control : std::initializer_list<QWidget*>{
             ProxyCB, ProxyAutoCB, ProxyIP, ProxyPort, ProxyNev, ProxyJelszo, Button3, Button1}) {
        control->setFocusPolicy(Qt::ClickFocus);
    }
    connect(ProxyCB, &QCheckBox::toggled, this, [this] { ProxyCBClick(); });
    connect(ProxyAutoCB, &QCheckBox::toggled, this, [this] { ProxyAutoCBClick(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void TForm1::ShowUnsavedEdits(bool edited) {
    // Save and cancel are enabled together, and only while the form holds unsaved edits.
    BitBtn4->setEnabled(edited);
    BitBtn5->setEnabled(edited);
}

void TForm1::ShowSettingsChoice(const SettingsChoice& choice) {
    // FLoading is set only around controls whose toggled signal fires on changes made by code, so
    // showing stored values does not mark the form edited; the period and drive lists report only
    // user activations and need no guard.
    FLoading = true;
    CB_AutoInd->setChecked(choice.autostart);
    FLoading = false;
    // A period item of -1 keeps whatever the list showed before.
    if (choice.periodItem >= 0) {
        CB_idopontok->setCurrentIndex(choice.periodItem);
    }
    FLoading = true;
    if (choice.modeItem >= 0) {
        // modeItem must be 0 to 2 here, because button() returns null for an id the group lacks.
        UzzemModItems->button(choice.modeItem)->setChecked(true);
    } else if (QAbstractButton* checked = UzzemModItems->checkedButton()) {
        // An exclusive group refuses to uncheck its last checked button, so exclusivity is lifted
        // just for the moment of clearing it.
        UzzemModItems->setExclusive(false);
        checked->setChecked(false);
        UzzemModItems->setExclusive(true);
    }
    FLoading = false;
    SetFolderText(LetolthelyEB, choice.downloadFolder);
    FLoading = true;
    ElozoMentesCB->setChecked(choice.backup);
    FLoading = false;
    SetFolderText(MentesEB, choice.backupFolder);
    // The drive list is refilled each time; a driveItem of -1 leaves no drive selected.
    MeghajtokCB->clear();
    MeghajtokCB->addItems(choice.drives);
    MeghajtokCB->setCurrentIndex(choice.driveItem);
}

SettingsChoice TForm1::SettingsChoiceOnForm() {
    SettingsChoice choice;
    choice.autostart = CB_AutoInd->isChecked();
    // currentIndex and checkedId give -1 when nothing is chosen, and Store then keeps the stored
    // period and mode.
    choice.periodItem = CB_idopontok->currentIndex();
    choice.modeItem = UzzemModItems->checkedId();
    choice.downloadFolder = LetolthelyEB->text();
    choice.backupFolder = MentesEB->text();
    choice.backup = ElozoMentesCB->isChecked();
    // All offered drives are copied along with the index, so ChosenDrive can look the chosen root
    // up by its index.
    for (int i = 0; i < MeghajtokCB->count(); ++i) {
        choice.drives.append(MeghajtokCB->itemText(i));
    }
    choice.driveItem = MeghajtokCB->currentIndex();
    return choice;
}

void TForm1::ShowProxyFlags(bool proxy, bool automatic) {
    // The guard keeps the stored flags, while they are shown, from being written straight back by
    // the handlers.
    FLoading = true;
    ProxyCB->setChecked(proxy);
    ProxyAutoCB->setChecked(automatic);
    FLoading = false;
}

void TForm1::ShowProxyTexts(const ProxyTexts& texts) {
    // These boxes have no handlers, so setting them needs no FLoading guard.
    ProxyPort->setText(texts.port);
    ProxyIP->setText(texts.server);
    ProxyNev->setText(texts.user);
    ProxyJelszo->setText(texts.password);
}

ProxyTexts TForm1::ProxyTextsOnForm() {
    // The brace order follows ProxyTexts: server, port, user, password.
    return {ProxyIP->text(), ProxyPort->text(), ProxyNev->text(), ProxyJelszo->text()};
}

// These check-box handlers mark an edit only for the user's own toggles, not for those made by
// ShowSettingsChoice.
void TForm1::CB_AutoIndClick() {
    if (!FLoading) {
        logic_->Settings().MarkEdited();
    }
}

// There is no FLoading check because activated is emitted only for a choice the user makes.
void TForm1::CB_idopontokChange() {
    logic_->Settings().MarkEdited();
}

void TForm1::UzzemModRbClick() {
    if (!FLoading) {
        logic_->Settings().MarkEdited();
    }
}

void TForm1::ElozoMentesCBClick() {
    if (!FLoading) {
        logic_->Settings().MarkEdited();
    }
}

void TForm1::MeghajtokCBChange() {
    // The drive is stored at once, without waiting for save, and the form is also marked edited.
    Guarded([this] { logic_->Settings().ChooseProductDrive(MeghajtokCB->currentText()); });
}

void TForm1::ChooseFolder(QLineEdit* box, const QString& suggestedName) {
    const QString chosen = chooser_(this, suggestedName);
    // An empty name means the dialog was cancelled, so the box and the edited state stay as they
    // were.
    if (chosen.isEmpty()) {
        return;
    }
    SetFolderText(box, FolderOf(chosen));
    logic_->Settings().MarkEdited();
}

void TForm1::BitBtn1Click() {
    ChooseFolder(LetolthelyEB, kDownloadSuggestion);
}

void TForm1::BitBtn2Click() {
    ChooseFolder(MentesEB, kBackupSuggestion);
}

void TForm1::BitBtn4Click() {
    Guarded([this] { logic_->Settings().Save(); });
}

void TForm1::BitBtn5Click() {
    Guarded([this] { logic_->Settings().Discard(); });
}

void TForm1::ProxyCBClick() {
    if (!FLoading) {
        // Each proxy flag is written to the settings as soon as the user toggles it, without the
        // save button.
        Guarded([this] { logic_->Settings().StoreProxyFlag(kKeyProxyKell, ProxyCB->isChecked()); });
    }
}

void TForm1::ProxyAutoCBClick() {
    if (!FLoading) {
        Guarded(
            [this] { logic_->Settings().StoreProxyFlag(kKeyProxyAuto, ProxyAutoCB->isChecked()); });
    }
}

void TForm1::Button3Click() {
    Guarded([this] { logic_->Settings().SaveProxyTexts(); });
}

// Cancel on the proxy panel shows the stored texts again and drops what was typed.
void TForm1::Button1Click() {
    logic_->Settings().ShowStoredProxyTexts();
}

} // namespace km
