#include "shared/cp1250.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/settings_file.h"
#include "support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

namespace km {
namespace {

class SettingsFileTest : public ::testing::Test {
protected:
    QString Path() const { return QString::fromStdString(dir_.folder()) + "KMfigyelo.ini"; }

    void WriteRaw(const QByteArray& bytes) {
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QByteArray ReadRaw() {
        QFile file(Path());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    test::TempDir dir_;
};

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndFirstWriteCreatesIt) {
    SettingsFile settings(Path());
    EXPECT_EQ(settings.ReadString(kSectionMain, kKeyMikor, kMissing), kMissing);
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyPeriodus, 7), 7);
    settings.WriteString(kSectionMain, kKeyUjVerzio, kNo);
    settings.WriteInteger(kSectionMain, kKeyPeriodus, 14);
    settings.WriteString(kSectionProxy, kKeyProxyKell, kNo);
    EXPECT_EQ(ReadRaw(), EncodeCp1250(QStringLiteral(
                             "[KMFIGYELO]\r\nÚjVerzió=nincs\r\nPeriodus=14\r\n[PROXY]\r\n"
                             "ProxyKell=nincs\r\n")));
}

TEST_F(SettingsFileTest, SectionsAndKeysMatchWithoutLetterCase) {
    WriteRaw(EncodeCp1250(
        QStringLiteral("[kmfigyelo]\r\núJVERZIÓ=van\r\n[Proxy]\r\nproxykell=van\r\n")));
    SettingsFile settings(Path());
    EXPECT_EQ(settings.ReadString(kSectionMain, kKeyUjVerzio, kNo), kYes);
    EXPECT_EQ(settings.ReadString(kSectionProxy, kKeyProxyKell, kNo), kYes);
    // The key lives in one section only.
    EXPECT_EQ(settings.ReadString(kSectionMain, kKeyProxyKell, kMissing), kMissing);
    // A write replaces the entry where it stands, keeping the stored spelling of the key.
    settings.WriteString(kSectionMain, kKeyUjVerzio, kNo);
    EXPECT_EQ(ReadRaw(), EncodeCp1250(QStringLiteral(
                             "[kmfigyelo]\r\núJVERZIÓ=nincs\r\n[Proxy]\r\nproxykell=van\r\n")));
}

TEST_F(SettingsFileTest, NewKeyJoinsTheEndOfItsSection) {
    WriteRaw("[KMFIGYELO]\r\nMikor=2026. 12. 17.\r\n\r\n[PROXY]\r\nProxyKell=nincs\r\n");
    SettingsFile settings(Path());
    settings.WriteInteger(kSectionMain, kKeyIdozites, 2);
    EXPECT_EQ(ReadRaw(), QByteArray("[KMFIGYELO]\r\nMikor=2026. 12. 17.\r\nIdozites=2\r\n\r\n"
                                    "[PROXY]\r\nProxyKell=nincs\r\n"));
}

TEST_F(SettingsFileTest, BlankBeforeEqualsIsFoundByTheWatcherButNotByTheAgent) {
    WriteRaw("[PROXY]\r\nProxyKell =van\r\nProxyAuto= van \r\n");
    SettingsFile watcher(Path());
    EXPECT_EQ(watcher.ReadString(kSectionProxy, kKeyProxyKell, kNo), kYes);
    EXPECT_EQ(watcher.ReadString(kSectionProxy, kKeyProxyAuto, kNo), kYes);
    const auto agent = NameValueFile::Load(Path());
    EXPECT_EQ(agent.Value(kKeyProxyKell), QString());
    // The agent takes the value untrimmed, so " van " is not "van".
    EXPECT_EQ(agent.Value(kKeyProxyAuto), QStringLiteral(" van "));
}

TEST_F(SettingsFileTest, WholeNumbersFallBackToTheDefault) {
    WriteRaw("[KMFIGYELO]\r\nPeriodus=hetente\r\nUzemMod=\r\nIdozites=-5\r\n");
    SettingsFile settings(Path());
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyPeriodus, 7), 7);
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyUzemMod, 1), 1);
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyIdozites, 2), -5);
}

TEST_F(SettingsFileTest, LongValuesAndLineBreaksStayInTheirEntry) {
    SettingsFile settings(Path());
    const QString longValue(1023, u'é');
    settings.WriteString(kSectionMain, kKeyLeoltesekHelye, longValue);
    settings.WriteString(kSectionProxy, kKeyProxyUser, QStringLiteral("x\r\nProxyKell=van"));
    EXPECT_EQ(settings.ReadString(kSectionMain, kKeyLeoltesekHelye, kMissing), longValue);
    EXPECT_EQ(settings.ReadString(kSectionProxy, kKeyProxyKell, kMissing), kMissing);
}

TEST_F(SettingsFileTest, JunkLinesNeitherCrashNorHideOtherEntries) {
    static const char raw[] = "garbage\r\n[unclosed\r\n=novalue\r\n[KMFIGYELO]\r\n\0\x81=\xff\r\n"
                              "Periodus=28\r\n";
    WriteRaw(QByteArray(raw, sizeof raw - 1));
    SettingsFile settings(Path());
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyPeriodus, 7), 28);
    settings.WriteString(kSectionMain, kKeyUjVerzio, kYes);
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyPeriodus, 7), 28);
    EXPECT_TRUE(ReadRaw().startsWith(QByteArray("garbage\r\n[unclosed\r\n=novalue\r\n")));
}

} // namespace
} // namespace km
