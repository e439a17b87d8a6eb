#include "agent/descriptor_trust.h"
#include "agent_fixture.h"
#include "shared/protocol.h"
#include "shared/signature_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace km::test {
namespace {

// The agent's own checks of a signed descriptor, with the clock held still.
class AcceptedDescriptorTest : public AgentFixture {
public:
    AcceptedDescriptorTest() {
        agentUrl_ = Publish("KMletolto", "agent 2.0.0", "agent", "2.0.0");
        descriptor_ = ("Letolto Verzio=2.0.0\r\nLetolto Cim=" + agentUrl_ + "\r\n").toUtf8();
    }

    int Check() {
        channel_.statuses.clear();
        agent_->CheckVersion();
        return channel_.statuses.value(0);
    }

    QString agentUrl_;
    QByteArray descriptor_;
};

TEST_F(AcceptedDescriptorTest, ExpiresAtTheSignedSecond) {
    const QDateTime now = clock_.now.toUTC();
    WriteBytes(web_ + "Verzio.txt", descriptor_);
    StartAgent();
    WriteBytes(web_ + "Verzio.txt.sig",
               maker_.DescriptorRecordText(descriptor_, 1, {}, now.addSecs(1)));
    EXPECT_EQ(Check(), ST_DESCRIPTOR_OK);
    WriteBytes(web_ + "Verzio.txt.sig", maker_.DescriptorRecordText(descriptor_, 1, {}, now));
    EXPECT_EQ(Check(), ST_DESCRIPTOR_FAILED);
    EXPECT_TRUE(LastLogLine("Hiba a Verzio.txt").contains("lejárt"))
        << LogMessages().last().toStdString();
}

TEST_F(AcceptedDescriptorTest, WithoutAMakerKeyNoDescriptorIsAccepted) {
    PublishDescriptor(descriptor_, 1);
    QFile::remove(exe_ + "KMkiado.pub");
    StartAgent();
    EXPECT_EQ(Check(), ST_DESCRIPTOR_FAILED);
    EXPECT_TRUE(LastLogLine("Hiba a Verzio.txt").contains("KMkiado.pub"));
    EXPECT_FALSE(QFileInfo::exists(exe_ + "Verzio.txt"));
}

TEST_F(AcceptedDescriptorTest, HighestReleaseIsKeptAndTheCachedRecordStandsInForALostNumberFile) {
    PublishDescriptor(descriptor_, 41);
    StartAgent();
    EXPECT_EQ(Check(), ST_DESCRIPTOR_OK);
    EXPECT_EQ(ReadBytes(exe_ + "Kiadasszam.txt"), "Kiadasszam=41\r\n");
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt.sig"), ReadBytes(web_ + "Verzio.txt.sig"));

    // A garbled number file counts as lost: the cached record still refuses release 40.
    WriteBytes(exe_ + "Kiadasszam.txt", "Kiadasszam=x\r\n");
    PublishDescriptor(descriptor_, 40);
    EXPECT_EQ(Check(), ST_DESCRIPTOR_FAILED);
    EXPECT_TRUE(LastLogLine("Hiba a Verzio.txt").contains("(40)"));

    // The number file alone refuses it too.
    WriteBytes(exe_ + "Kiadasszam.txt", "Kiadasszam=41\r\n");
    QFile::remove(exe_ + "Verzio.txt.sig");
    EXPECT_EQ(Check(), ST_DESCRIPTOR_FAILED);
    EXPECT_FALSE(QFileInfo::exists(exe_ + "Verzio.txt.sig"));
}

// Two agents of one exe folder check at once: the one that admitted release 4 before the
// other kept release 5 must neither lower the number nor put its record over the newer one.
TEST_F(AcceptedDescriptorTest, ReleaseAdmittedBeforeANewerOneWasKeptIsNotKept) {
    const QByteArray older = maker_.DescriptorRecordText(descriptor_, 4);
    const QByteArray newer = maker_.DescriptorRecordText(descriptor_, 5);
    const QList<QByteArray> keys{maker_.PublicKey()};
    const QDateTime now = clock_.now;
    const DescriptorRecord admitted = AdmitDescriptorRecord(exe_, older, keys, now);
    KeepAcceptedDescriptor(exe_, AdmitDescriptorRecord(exe_, newer, keys, now), newer, descriptor_);

    EXPECT_THROW(KeepAcceptedDescriptor(exe_, admitted, older, descriptor_), SignatureError);
    EXPECT_EQ(ReadBytes(exe_ + "Kiadasszam.txt"), "Kiadasszam=5\r\n");
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt.sig"), newer);

    // The same release again is kept as before (a check that found nothing new).
    EXPECT_NO_THROW(KeepAcceptedDescriptor(exe_, AdmitDescriptorRecord(exe_, newer, keys, now),
                                           newer, descriptor_));
}

TEST_F(AcceptedDescriptorTest, DescriptorLongerThanSignedIsNotReadBeyondTheSignedSize) {
    PublishDescriptor(descriptor_, 1);
    WriteBytes(web_ + "Verzio.txt", descriptor_ + QByteArray(4 * 1024 * 1024, 'x'));
    StartAgent();
    EXPECT_EQ(Check(), ST_DESCRIPTOR_FAILED);
    EXPECT_TRUE(LastLogLine("Hiba a Verzio.txt")
                    .contains(QString("legfeljebb %1 bájt").arg(descriptor_.size())));
}

TEST_F(AcceptedDescriptorTest, KeysTheRecordNamesBecomeTheTrustedKeys) {
    const TestMaker next;
    WriteBytes(web_ + "Verzio.txt", descriptor_);
    WriteBytes(web_ + "Verzio.txt.sig",
               maker_.DescriptorRecordText(descriptor_, 1, {}, {},
                                           {maker_.PublicKey(), next.PublicKey()}));
    StartAgent();
    EXPECT_EQ(Check(), ST_DESCRIPTOR_OK);
    EXPECT_EQ(ReadBytes(exe_ + "KMkiado.pub"),
              (maker_.PublicKeyText() + "\n" + next.PublicKeyText() + "\n").toLatin1());

    // A record that names no keys leaves the file as it is.
    WriteBytes(web_ + "Verzio.txt.sig", next.DescriptorRecordText(descriptor_, 2));
    EXPECT_EQ(Check(), ST_DESCRIPTOR_OK);
    EXPECT_EQ(ReadBytes(exe_ + "KMkiado.pub").count('\n'), 2);
}

TEST_F(AcceptedDescriptorTest, FetchedFileMustBeTheOneTheAcceptedDescriptorNames) {
    PublishDescriptor(descriptor_, 1);
    StartAgent();
    EXPECT_EQ(Check(), ST_DESCRIPTOR_OK);
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses.last(), ST_AGENT_FETCHED);

    // Another build of the same version, genuinely signed, but not the one of this release.
    Publish("KMletolto", "agent 2.0.0 rebuilt", "agent", "2.0.0");
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses.last(), ST_AGENT_FETCH_FAILED);
    EXPECT_TRUE(LastLogLine("Letöltő letöltése").contains("más kiadásból"));
    // The refused build never reaches the final name; the checked one fetched before stays.
    EXPECT_EQ(ReadBytes(exe_ + "Archiv/LE2.0.0/KMletolto"), QByteArray("agent 2.0.0"));
    EXPECT_EQ(QDir(exe_ + "Archiv/LE2.0.0").entryList(QDir::Files | QDir::Hidden),
              QStringList{"KMletolto"});

    // Without an accepted record nothing is fetched.
    QFile::remove(exe_ + "Verzio.txt.sig");
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses.last(), ST_AGENT_FETCH_FAILED);
    EXPECT_TRUE(LastLogLine("Letöltő letöltése").contains("előbb verzió ellenőrzés"));
}

} // namespace
} // namespace km::test
