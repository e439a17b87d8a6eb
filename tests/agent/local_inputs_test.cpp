// What the agent reads from this machine without a signature: its clock, the release number
// file and texts outside the log's code page.
#include "agent_fixture.h"
#include "shared/cp1250.h"
#include "shared/dates.h"
#include "shared/protocol.h"

#include <gtest/gtest.h>

namespace km::test {
namespace {

using LocalInputsTest = AgentFixture;

// The expiry and this machine's time, both local, so that a wrong clock shows at a glance.
TEST_F(LocalInputsTest, ExpiredLineGivesTheExpiryAndThisMachinesTime) {
    const QByteArray descriptor = "Kormalva Verzio=2.0.0\r\n";
    const QDateTime expires = clock_.now.addDays(-3);
    WriteBytes(web_ + "Verzio.txt", descriptor);
    WriteBytes(web_ + "Verzio.txt.sig", maker_.DescriptorRecordText(descriptor, 1, {}, expires));
    StartAgent();
    agent_->CheckVersion();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_FAILED});
    const QString line = LastLogLine("Hiba a Verzio.txt letöltése közben: ");
    EXPECT_TRUE(line.contains("lejárt")) << line.toStdString();
    EXPECT_TRUE(line.contains(DateTimeText(expires))) << line.toStdString();
    EXPECT_TRUE(line.contains(DateTimeText(clock_.now))) << line.toStdString();
    EXPECT_TRUE(line.contains("órája")) << line.toStdString();
}

// A number file that holds no release number is logged and rewritten from the cached record,
// which goes on refusing an older release.
class DamagedNumberFileTest : public AgentFixture,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedNumberFileTest, IsLoggedAndRewrittenFromTheCachedRecord) {
    const QByteArray descriptor = "Kormalva Verzio=2.0.0\r\n";
    PublishDescriptor(descriptor, 41);
    StartAgent();
    agent_->CheckVersion();
    ASSERT_EQ(ReadBytes(exe_ + "Kiadasszam.txt"), "Kiadasszam=41\r\n");

    WriteBytes(exe_ + "Kiadasszam.txt", GetParam());
    PublishDescriptor(descriptor, 40);
    channel_.statuses.clear();
    agent_->CheckVersion();

    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_FAILED});
    EXPECT_EQ(ReadBytes(exe_ + "Kiadasszam.txt"), "Kiadasszam=41\r\n");
    const QString repaired = LastLogLine("A Kiadasszam.txt sérült");
    EXPECT_TRUE(repaired.endsWith(": 41")) << repaired.toStdString();
    EXPECT_TRUE(LastLogLine("Hiba a Verzio.txt").contains("(40)"));
}

INSTANTIATE_TEST_SUITE_P(Contents, DamagedNumberFileTest,
                         ::testing::Values("", "Kiadasszam=x\r\n", "Kiadasszam=-5\r\n",
                                           "Kiadasszam=0\r\n", "\x1b[2J\r\n"));

// A character the code page cannot hold keeps its place in the settings file's encoded form.
TEST_F(LocalInputsTest, LogKeepsCharactersOutsideTheCodePageReadable) {
    StartAgent();
    agent_->EnsureFolder(exe_, QStringLiteral("Мир és 日本"));
    const QByteArray log = ReadBytes(exe_ + "Archiv/Logolas.log");
    const QByteArray expected = EncodeCp1250(QString("Könyvtár létrehozva - " + exe_)) +
                                EncodedWord(u"Мир").toLatin1() + EncodeCp1250(u" és ") +
                                EncodedWord(u"日本").toLatin1() + "/\r\n";
    EXPECT_TRUE(log.endsWith(expected)) << log.toStdString();
    EXPECT_EQ(view_.memo.last(), "Könyvtár létrehozva - " + exe_ + "Мир és 日本/");
}

} // namespace
} // namespace km::test
