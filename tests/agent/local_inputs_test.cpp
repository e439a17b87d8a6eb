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

// A character the code page cannot hold keeps its place in the settings file's encoded form.
TEST_F(LocalInputsTest, LogKeepsCharactersOutsideTheCodePageReadable) {
    StartAgent();
    const QString message = QStringLiteral("Könyvtár létrehozva - /mnt/Мир/日本/");
    agent_->Log(message);
    const QByteArray log = ReadBytes(exe_ + "Archiv/Logolas.log");
    const QByteArray expected = EncodeCp1250(u"Könyvtár létrehozva - /mnt/") +
                                EncodedWord(u"Мир").toLatin1() + "/" +
                                EncodedWord(u"日本").toLatin1() + "/\r\n";
    EXPECT_TRUE(log.endsWith(expected)) << log.toStdString();
    EXPECT_EQ(view_.memo.last(), message);
}

} // namespace
} // namespace km::test
