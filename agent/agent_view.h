#pragma once

#include <QString>

namespace km {

// What the agent's logic asks of its window: the label, the start button, the progress bar,
// the memo, the window's shown state, the two timers and the message pump. The Qt window
// implements it; tests record it.
class AgentView {
public:
    virtual ~AgentView() = default;

    virtual void AppendMemoLine(const QString& line) = 0;

    virtual QString LabelText() const = 0;
    virtual void SetLabelText(const QString& text) = 0;

    virtual void SetButtonVisible(bool visible) = 0;
    virtual void SetButtonEnabled(bool enabled) = 0;

    // The bar runs from 0 to maximum.
    virtual qint64 ProgressMaximum() const = 0;
    virtual void SetProgressMaximum(qint64 maximum) = 0;
    virtual void SetProgressPosition(qint64 position) = 0;
    virtual void RepaintProgress() = 0;

    // Makes the window visible and brings it to the front.
    virtual void ShowWindow() = 0;
    virtual bool WindowVisible() const = 0;
    // Closes the window: the program ends once the running handler has returned.
    virtual void CloseWindow() = 0;

    // Handles the waiting messages, timer ticks and clicks, then returns.
    virtual void ProcessEvents() = 0;

    // Timer1: the one-shot delay before the automatic version check.
    virtual void SetTimer1Enabled(bool enabled) = 0;
    // Timer2: the in-use poll of the install permission.
    virtual void SetTimer2Interval(int ms) = 0;
    virtual void SetTimer2Enabled(bool enabled) = 0;
};

} // namespace km
