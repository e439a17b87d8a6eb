#pragma once

#include "agent/agent_deps.h"
#include "agent/agent_view.h"
#include "agent/curl_http_client.h"
#include "agent/update_agent.h"
#include "platform/channel.h"
#include "platform/dialogs.h"
#include "platform/launcher.h"
#include "shared/clock.h"
#include "shared/protocol.h"
#include "shared/text_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

// The agent's collaborators for the install benchmarks: a window that only pumps events, a
// channel that keeps the last status and when it went out, no launcher and no dialogs.
namespace km::bench {

class QuietView final : public AgentView {
public:
    void AppendMemoLine(const QString&) override {}
    QString LabelText() const override { return {}; }
    void SetLabelText(const QString&) override {}
    void SetButtonVisible(bool) override {}
    void SetButtonEnabled(bool) override {}
    qint64 ProgressMaximum() const override { return maximum_; }
    void SetProgressMaximum(qint64 maximum) override { maximum_ = maximum; }
    void SetProgressPosition(qint64) override {}
    void RepaintProgress() override {}
    void ShowWindow() override {}
    bool WindowVisible() const override { return true; }
    void CloseWindow() override {}
    void ProcessEvents() override { QCoreApplication::processEvents(); }
    void SetTimer1Enabled(bool) override {}
    void SetTimer2Interval(int) override {}
    void SetTimer2Enabled(bool) override {}

private:
    qint64 maximum_ = 100;
};

class StatusRecorder final : public Channel {
public:
    StatusRecorder() { clock.start(); }
    bool WindowExists(const QString&) override { return true; }
    void Post(const QString&, int, int code, int) override {
        last = code;
        reportedAfter = clock.nsecsElapsed();
    }
    void RequestActivate(const QString&) override {}
    int last = 0;
    // Started by the run; when the last status went out.
    QElapsedTimer clock;
    qint64 reportedAfter = 0;
};

class NoLauncher final : public Launcher {
public:
    void Start(const QString&, const QStringList&) override {}
};

class NoDialogs final : public Dialogs {
public:
    void ShowMessage(const QString&) override {}
    bool Confirm(const QString&) override { return true; }
    void ShowError(const QString& text) override {
        std::fprintf(stderr, "error box: %s\n", text.toUtf8().constData());
    }
};

// The agent of an exe folder whose settings name the product drive and the server, with backups
// off and downloads in its Archiv folder, on the quiet collaborators above.
class QuietAgent {
public:
    QuietAgent(const QString& exe, const QString& drive, const QString& baseUrl) {
        WriteTextLines(exe + "KMfigyelo.ini",
                       {"[KMFIGYELO]", "FrissitoCim=" + baseUrl, "KormalvaKonyvtar=" + drive,
                        "KormalvaElozoVerzioMentese=nincs", "LeoltesekHelye=" + exe + "Archiv/",
                        "[PROXY]", "ProxyKell=nincs"});
        agent_ = std::make_unique<UpdateAgent>(
            AgentSetup{exe, "rejtve2", baseUrl, {}, QStringLiteral("/etc/machine-id"), {}}, view_,
            AgentDeps{http_, channel, launcher_, dialogs_, RealClock()});
    }

    // Starts the agent and checks the version as the watcher's first command would; false,
    // printed, when the check fails.
    bool StartAndCheck() {
        agent_->FormCreate();
        agent_->CheckVersion();
        if (channel.last != ST_DESCRIPTOR_OK) {
            std::fprintf(stderr, "the version check failed (status %d)\n", channel.last);
            return false;
        }
        return true;
    }

    UpdateAgent& Agent() { return *agent_; }

    StatusRecorder channel;

private:
    QuietView view_;
    NoLauncher launcher_;
    NoDialogs dialogs_;
    THttpClient http_;
    std::unique_ptr<UpdateAgent> agent_;
};

inline bool Run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitCode() == 0;
}

} // namespace km::bench
