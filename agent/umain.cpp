#include "agent/umain.h"

#include "agent/agent_texts.h"
#include "shared/protocol.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <climits>

namespace km {

namespace {

constexpr int kTimerIntervalMs = 2000;
// The window's designed client area.
constexpr int kClientWidth = 425;
constexpr int kClientHeight = 325;
constexpr int kLabelHeight = 57;

} // namespace

TForm1::TForm1(AgentSetup setup, const AgentDeps& deps)
    : endpoint_(kAgentCaption), agent_(std::move(setup), *this, deps) {
    setWindowTitle(kAgentCaption);

    UzenetLabel = new QLabel(agent_texts::kDesignLabel, this);
    UzenetLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    UzenetLabel->setWordWrap(true);
    QFont labelFont(QStringLiteral("Arial"), 12);
    labelFont.setBold(true);
    UzenetLabel->setFont(labelFont);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setFixedHeight(17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);

    Button2 = new QPushButton(agent_texts::kStartButton, this);
    Button2->setMinimumSize(qMax(99, Button2->sizeHint().width()), 25);
    Button2->setEnabled(false);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setMinimumHeight(182);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // The designed places (label 8,8; bar 16,88; button centred at 112; memo along
    // the bottom edge), laid out so that texts in this platform's fonts are never cut off.
    auto* upper = new QVBoxLayout;
    upper->setContentsMargins(8, 8, 8, 6);
    upper->setSpacing(6);
    upper->addWidget(UzenetLabel);
    auto* barRow = new QHBoxLayout;
    barRow->setContentsMargins(8, 0, 0, 0);
    barRow->addWidget(ProgressBar1);
    upper->addLayout(barRow);
    upper->addWidget(Button2, 0, Qt::AlignHCenter);
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(0);
    form->addLayout(upper);
    form->addWidget(Memo1, 1);
    setMinimumWidth(kClientWidth);
    FitLabel();
    resize(kClientWidth, qMax(kClientHeight, minimumSizeHint().height()));

    setTabOrder(Memo1, ProgressBar1);
    setTabOrder(ProgressBar1, Button2);

    if (const QScreen* screen = QApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }

    Timer1.setInterval(kTimerIntervalMs);
    Timer1.setSingleShot(false);
    Timer2.setInterval(kTimerIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(&Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(&endpoint_, &ChannelEndpoint::MessageReceived, this, &TForm1::WMAgentCommand);
    connect(&endpoint_, &ChannelEndpoint::ActivateRequested, this, &TForm1::ActivateRequested);

    agent_.FormCreate();
}

TForm1::~TForm1() {
    agent_.FormDestroy();
}

void TForm1::Timer1Timer() {
    agent_.Timer1Timer();
}

void TForm1::Timer2Timer() {
    agent_.Timer2Timer();
}

void TForm1::Button2Click() {
    agent_.Button2Click();
}

void TForm1::WMAgentCommand(int message, int code, int /*param*/) {
    if (message == WM_AGENT_COMMAND) {
        agent_.WMAgentCommand(code);
    }
}

void TForm1::ActivateRequested() {
    // Like bringing a window to the foreground: a hidden window stays hidden.
    if (isVisible()) {
        raise();
        activateWindow();
    }
}

void TForm1::AppendMemoLine(const QString& line) {
    Memo1->appendPlainText(line);
}

QString TForm1::LabelText() const {
    return UzenetLabel->text();
}

void TForm1::SetLabelText(const QString& text) {
    UzenetLabel->setText(text);
    FitLabel();
}

void TForm1::FitLabel() {
    // The label is as tall as the tallest of its usual texts (a longer one, with a download's
    // path, is given its room while it stands), and room the window gains goes to the memo:
    // the start button stays where the user found it when the text changes.
    const int width = qMax(kClientWidth - 16, UzenetLabel->width());
    QLabel probe;
    probe.setFont(UzenetLabel->font());
    probe.setWordWrap(true);
    // Measured on a label of its own: a shown label's measure follows the height it was given.
    int height = kLabelHeight;
    for (const QString& text : {UzenetLabel->text(), agent_texts::kDesignLabel,
                                agent_texts::kNoProductFolderLabel, agent_texts::kProductInUseLabel,
                                agent_texts::kProductFreeLabel, agent_texts::kOtherInstallLabel}) {
        probe.setText(text);
        height = qMax(height, probe.heightForWidth(width));
    }
    UzenetLabel->setFixedHeight(height);
}

void TForm1::SetButtonVisible(bool visible) {
    Button2->setVisible(visible);
}

void TForm1::SetButtonEnabled(bool enabled) {
    Button2->setEnabled(enabled);
}

qint64 TForm1::ProgressMaximum() const {
    return progressMaximum_;
}

void TForm1::SetProgressMaximum(qint64 maximum) {
    progressMaximum_ = maximum;
    progressDivisor_ = maximum > INT_MAX ? maximum / INT_MAX + 1 : 1;
    ProgressBar1->setRange(0, int(maximum / progressDivisor_));
}

void TForm1::SetProgressPosition(qint64 position) {
    ProgressBar1->setValue(int(qBound<qint64>(0, position, progressMaximum_) / progressDivisor_));
}

void TForm1::RepaintProgress() {
    ProgressBar1->repaint();
}

void TForm1::ShowWindow() {
    show();
    raise();
    activateWindow();
}

bool TForm1::WindowVisible() const {
    return isVisible();
}

void TForm1::CloseWindow() {
    close();
    // A hidden window's close may send no close event.
    closeRequested_ = true;
    QCoreApplication::quit();
}

void TForm1::closeEvent(QCloseEvent* event) {
    agent_.FormClose();
    closeRequested_ = true;
    QCoreApplication::quit();
    event->accept();
}

void TForm1::ProcessEvents() {
    QCoreApplication::processEvents();
}

void TForm1::SetTimer1Enabled(bool enabled) {
    if (enabled) {
        Timer1.start();
    } else {
        Timer1.stop();
    }
}

void TForm1::SetTimer2Interval(int ms) {
    Timer2.setInterval(ms);
}

void TForm1::SetTimer2Enabled(bool enabled) {
    if (enabled) {
        Timer2.start();
    } else {
        Timer2.stop();
    }
}

} // namespace km
