#pragma once

#include "platform/channel.h"

#include <QList>
#include <QSet>
#include <QString>

namespace km::test {

// The channel as a test plays the other program: a window exists while `existing` names its
// caption. It records every status posted to the watcher and the commands that reach a running
// agent; any other post fails the test.
class RecordingChannel final : public Channel {
public:
    bool WindowExists(const QString& caption) override;
    void Post(const QString& caption, int message, int code, int param) override;
    void RequestActivate(const QString&) override {}

    QSet<QString> existing;
    // The agent's window goes away after this many more looks (-1: never by itself).
    int agentGoneAfterLooks = -1;
    // The agent ends when it receives CMD_CLOSE, its window gone after this many more looks.
    bool agentEndsOnClose = true;
    int looksUntilGoneAfterClose = 0;

    QList<int> statuses;
    QList<int> commands;
};

} // namespace km::test
