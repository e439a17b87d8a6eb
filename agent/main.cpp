#include "agent/umain.h"
#include "platform/channel.h"
#include "shared/error.h"
#include "shared/protocol.h"

#include <QApplication>
#include <QDir>

#include <memory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(km::kAgentExe);
    // The program ends when its main window closes, not when a message box shown while the
    // window is hidden closes.
    QApplication::setQuitOnLastWindowClosed(false);
    km::Channel& channel = km::SystemChannel();
    // A second start only brings the running agent forward; its argument goes nowhere.
    if (channel.WindowExists(km::kAgentCaption)) {
        channel.RequestActivate(km::kAgentCaption);
        return 0;
    }
    const QStringList arguments = QApplication::arguments();
    const QString firstArgument = arguments.size() > 1 ? arguments.at(1) : QString();
    std::unique_ptr<km::TForm1> form;
    try {
        form = std::make_unique<km::TForm1>(QDir(QApplication::applicationDirPath()).path() + u'/',
                                            firstArgument);
    } catch (const km::Error&) {
        // A twin started at the same moment and won the endpoint.
        channel.RequestActivate(km::kAgentCaption);
        return 0;
    }
    if (form->CloseRequested()) {
        return 0;
    }
    if (firstArgument != km::kArgAutomatic && firstArgument != km::kArgHidden2) {
        form->show();
    }
    return app.exec();
}
