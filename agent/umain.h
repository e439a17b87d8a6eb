#pragma once

#include "agent/agent_view.h"
#include "agent/update_agent.h"
#include "platform/channel.h"

#include <QTimer>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace km {

// The agent's main window "KorMalva telepítő": the label, progress bar, start button and
// memo, the two timers and the channel endpoint that receives the watcher's commands from
// creation to exit, shown or hidden. The logic lives in UpdateAgent.
class TForm1 final : public QWidget, public AgentView {
public:
    // Throws km::Error when the channel endpoint cannot be made (a twin won the race).
    TForm1(AgentSetup setup, const AgentDeps& deps);
    ~TForm1() override;

    // AgentView.
    void AppendMemoLine(const QString& line) override;
    QString LabelText() const override;
    void SetLabelText(const QString& text) override;
    void SetButtonVisible(bool visible) override;
    void SetButtonEnabled(bool enabled) override;
    qint64 ProgressMaximum() const override;
    void SetProgressMaximum(qint64 maximum) override;
    void SetProgressPosition(qint64 position) override;
    void RepaintProgress() override;
    void ShowWindow() override;
    bool WindowVisible() const override;
    void CloseWindow() override;
    void ProcessEvents() override;
    void SetTimer1Enabled(bool enabled) override;
    void SetTimer2Interval(int ms) override;
    void SetTimer2Enabled(bool enabled) override;

    // True once the window was closed; a close before the message loop runs ends the
    // program as soon as it would start.
    bool CloseRequested() const { return closeRequested_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Timer1Timer();
    void Timer2Timer();
    void Button2Click();
    void WMAgentCommand(int message, int code, int param);
    void ActivateRequested();
    // Gives the label the height its text needs at the window's width.
    void FitLabel();

    QLabel* UzenetLabel;
    QProgressBar* ProgressBar1;
    QPushButton* Button2;
    QPlainTextEdit* Memo1;
    QTimer Timer1;
    QTimer Timer2;
    ChannelEndpoint endpoint_;
    UpdateAgent agent_;
    qint64 progressMaximum_ = 100;
    // The bar holds int values: large sizes are shown divided by this.
    qint64 progressDivisor_ = 1;
    bool closeRequested_ = false;
};

} // namespace km
