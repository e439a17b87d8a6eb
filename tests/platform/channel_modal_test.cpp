#include "peer_process.h"
#include "platform/channel.h"
#include "shared/protocol.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace km {
namespace {

using test::PeerProcess;
using test::SpinUntil;

constexpr int kBoxTimeoutMs = 20000;

// Messages posted while a handler runs a modal box (a nested event loop) reach the endpoint
// inside that loop, in order, however deep the boxes nest: nothing waits for a further post.
TEST(ChannelModalTest, QueuedMessagesAreDeliveredWhileBoxesAreOpen) {
    struct Row {
        const char* name;
        std::vector<int> boxCodes; // codes whose handler opens a box
        int count;
    };
    const std::vector<Row> rows = {
        {"one box, ten behind it", {1}, 11},
        {"two nested boxes, then a burst", {1, 2}, 12},
        {"a box in the middle of the burst", {6}, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString caption = QStringLiteral("modal test");
        ChannelEndpoint endpoint(caption);
        std::vector<int> handled;
        std::vector<int> handledWhileOuterBoxOpen;
        int openBoxes = 0;
        QObject::connect(&endpoint, &ChannelEndpoint::MessageReceived, [&](int, int code, int) {
            handled.push_back(code);
            if (std::find(row.boxCodes.begin(), row.boxCodes.end(), code) == row.boxCodes.end()) {
                return;
            }
            // The box stays until every message has been handled (or the time is up), like a
            // user who closes it only after the commands behind it have been dealt with.
            ++openBoxes;
            QEventLoop box;
            QTimer check;
            QObject::connect(&check, &QTimer::timeout, [&] {
                if (static_cast<int>(handled.size()) >= row.count) {
                    box.quit();
                }
            });
            check.start(10);
            QTimer::singleShot(kBoxTimeoutMs, &box, &QEventLoop::quit);
            box.exec();
            if (openBoxes == 1) {
                handledWhileOuterBoxOpen = handled;
            }
            --openBoxes;
        });
        QStringList arguments{QStringLiteral("post"), caption, QString::number(WM_AGENT_COMMAND)};
        std::vector<int> sent;
        for (int code = 1; code <= row.count; ++code) {
            arguments << QString::number(code);
            sent.push_back(code);
        }
        PeerProcess sender(arguments);
        // Without handling events meanwhile, so that every post waits in the queue before the
        // first box opens.
        QThread::msleep(2000);
        ASSERT_EQ(sender.WaitForExit(), 0);
        ASSERT_TRUE(SpinUntil([&] { return openBoxes == 0 && handled.size() >= sent.size(); },
                              kBoxTimeoutMs * 2));
        EXPECT_EQ(handled, sent);
        EXPECT_EQ(handledWhileOuterBoxOpen, sent) << "messages waited for the box to close";
    }
}

} // namespace
} // namespace km
