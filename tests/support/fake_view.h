/*
 * AgentView that stores each setter's value in a public field and returns it from the matching
 * getter. A test can drive the agent and then inspect memo lines, label, button, progress, window
 * and timer state. CloseWindow both hides the window and marks it closed, so the two can be told
 * apart from a window never shown.
 */
#pragma once

#include "agent/agent_view.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace km::test {

// Records what the agent shows; ProcessEvents runs a hook so a test can post a command in
// the middle of a transfer.
class FakeView final : public AgentView {
public:
    void AppendMemoLine(const QString& line) override { memo.append(line); }
    QString LabelText() const override { return label; }
    void SetLabelText(const QString& text) override { label = text; }
    void SetButtonVisible(bool visible) override { buttonVisible = visible; }
    void SetButtonEnabled(bool enabled) override { buttonEnabled = enabled; }
    qint64 ProgressMaximum() const override { return progressMaximum; }
    void SetProgressMaximum(qint64 maximum) override { progressMaximum = maximum; }
    void SetProgressPosition(qint64 position) override { progressPosition = position; }
    // Does nothing, since drawing has no state to record.
    void RepaintProgress() override {}
    void ShowWindow() override { visible = true; }
    bool WindowVisible() const override { return visible; }
    void CloseWindow() override {
        visible = false;
        closed = true;
    }
    void ProcessEvents() override {
        ++processEventsCalls;
        if (onProcessEvents) {
            onProcessEvents();
        }
    }
    void SetTimer1Enabled(bool enabled) override { timer1Enabled = enabled; }
    void SetTimer2Interval(int ms) override { timer2IntervalMs = ms; }
    void SetTimer2Enabled(bool enabled) override { timer2Enabled = enabled; }

    QStringList memo;
    QString label;
    // The button starts visible but disabled.
    bool buttonVisible = true;
    bool buttonEnabled = false;
    // The progress maximum starts at 100, and the second timer's interval at 2000 ms.
    qint64 progressMaximum = 100;
    qint64 progressPosition = 0;
    bool visible = false;
    bool closed = false;
    int processEventsCalls = 0;
    bool timer1Enabled = false;
    int timer2IntervalMs = 2000;
    bool timer2Enabled = false;
    // While empty, ProcessEvents only counts its calls.
    std::function<void()> onProcessEvents;
};

} // namespace km::test
