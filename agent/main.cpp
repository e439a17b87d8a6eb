// KMletolto: the update agent. Checks for news, downloads, backs up and installs as the
// watcher commands, and replaces the watcher.
#include "agent/agent_deps.h"
#include "agent/agent_texts.h"
#include "agent/build_options.h"
#include "agent/curl_http_client.h"
#include "agent/test_pause.h"
#include "agent/umain.h"
#include "platform/channel.h"
#include "platform/launcher.h"
#include "platform/qt_dialogs.h"
#include "shared/clock.h"
#include "shared/error.h"
#include "shared/protocol.h"
#include "shared/start_arguments.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(km::kAgentExe);
    // The program ends when its main window closes, not when a message box shown while the
    // window is hidden closes.
    QApplication::setQuitOnLastWindowClosed(false);
    km::Channel& channel = km::SystemChannel();
    const km::StartArguments start =
        km::ParseStartArguments(km::StartingProgram::Agent, QApplication::arguments());
    // A second start only brings the running agent forward; its argument goes nowhere, so an
    // administrator's restore is told why it did not start.
    if (channel.WindowExists(km::kAgentCaption)) {
        channel.RequestActivate(km::kAgentCaption);
        if (start.first == km::kArgRestore) {
            std::fprintf(stderr, "%s\n",
                         km::agent_texts::kRestoreAgentRunning.toUtf8().constData());
            return 1;
        }
        return 0;
    }

    km::THttpClient http;
    km::QtDialogs dialogs;
    const km::AgentDeps deps{http, channel, km::SystemLauncher(), dialogs, km::RealClock()};
    km::AgentSetup setup{
        QDir(QApplication::applicationDirPath()).path() + u'/',
        start.first,
        km::BuiltInUpdateBaseUrl(),
        km::BuiltInMakerPublicKey(),
        QStringLiteral("/etc/machine-id"),
        km::PauseHookForTests(),
        km::StaleLimitForTests(),
        start.userAsked,
        km::BuiltInAgentVersion(),
        start.second,
    };
    std::unique_ptr<km::TForm1> form;
    try {
        form = std::make_unique<km::TForm1>(std::move(setup), deps);
    } catch (const km::Error&) {
        // A twin started at the same moment and won the endpoint.
        channel.RequestActivate(km::kAgentCaption);
        return 0;
    }
    if (form->CloseRequested()) {
        return 0;
    }
    if (!start.hidden) {
        form->show();
    }
    return app.exec();
}
