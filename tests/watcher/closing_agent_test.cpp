// A command must not be lost to an agent that is still ending after a close command: the
// stand-in agent keeps its window two seconds after it was told to close, as a real agent
// may on a loaded machine.
#include "agent_process_fixture.h"

#include "shared/keys.h"
#include "shared/protocol.h"

namespace km::test {
namespace {

using ClosingAgentTest = AgentProcessTest;

TEST_F(ClosingAgentTest, NewAgentIsFetchedByAFreshAgentOnceTheClosingOneIsGone) {
    WriteCachedDescriptor();
    WriteEstablishedSettings();
    SlowAgentExit(2000);
    // Not due: the watcher stays in the tray and commands nothing by itself.
    Start(kArgAuto);
    SystemLauncher().Start(AgentPath(), {kArgAutomatic});
    ASSERT_TRUE(WaitUntil([] { return SystemChannel().WindowExists(kAgentCaption); }));
    WriteCachedDescriptor({QStringLiteral("Letolto Verzio=1.1.0")});

    Core().HandleStatus(ST_DESCRIPTOR_OK);

    const auto fetchArrived = [&] {
        const QStringList log = AgentLog();
        return log.contains(QString::number(CMD_FETCH_AGENT)) || !log.filter("lost").isEmpty();
    };
    ASSERT_TRUE(WaitUntil(fetchArrived)) << AgentLog().join(" / ").toStdString();
    const QStringList log = AgentLog();
    EXPECT_TRUE(log[0].endsWith(u' ' + kArgAutomatic)) << log.join(" / ").toStdString();
    EXPECT_EQ(log[1], QString::number(CMD_CLOSE_IF_HIDDEN));
    EXPECT_TRUE(log[2].endsWith(u' ' + kArgHidden2)) << log.join(" / ").toStdString();
    EXPECT_EQ(log[3], QString::number(CMD_FETCH_AGENT));
    EXPECT_EQ(log.filter(QStringLiteral("lost")), QStringList());
    EXPECT_EQ(Setting(kKeyUjLetolto), kYes);
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

} // namespace
} // namespace km::test
