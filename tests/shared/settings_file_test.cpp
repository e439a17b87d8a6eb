/*
 * Tests SettingsFile, the watcher's sectioned settings reader and writer, against raw file bytes
 * in Windows-1250 with CRLF lines, and checks that the agent's readers, NameValueFile and
 * SectionlessSettings, read the same file. The fixture supplies a path in a temporary folder and
 * raw read and write helpers, so each test can set up and inspect exact bytes. Tests cover missing
 * files, letter case, where new keys go, whole-number fallback and junk lines. They also cover
 * values outside Windows-1250, which are stored in an encoded form that both programs decode.
 */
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
    // The folder comes from TempDir; the file itself exists only once a test writes it.
    QString Path() const { return QString::fromStdString(dir_.folder()) + "KMfigyelo.ini"; }

    void WriteRaw(const QByteArray& bytes) {
        QFile file(Path());
        // An ASSERT here ends only this helper, not the calling test.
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
    // Reads of a missing file give the default and create nothing.
    EXPECT_EQ(settings.ReadString(kSectionMain, kKeyMikor, kMissing), kMissing);
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyPeriodus, 7), 7);
    settings.WriteString(kSectionMain, kKeyUjVerzio, kNo);
    settings.WriteInteger(kSectionMain, kKeyPeriodus, 14);
    settings.WriteString(kSectionProxy, kKeyProxyKell, kNo);
    // Sections appear in the order they were first written, each key under its own section.
    EXPECT_EQ(ReadRaw(), EncodeCp1250(QStringLiteral(
                             "[KMFIGYELO]\r\nÚjVerzió=nincs\r\nPeriodus=14\r\n[PROXY]\r\n"
                             "ProxyKell=nincs\r\n")));
}

TEST_F(SettingsFileTest, SectionsAndKeysMatchWithoutLetterCase) {
    WriteRaw(EncodeCp1250(
        QStringLiteral("[kmfigyelo]\r\núJVERZIÓ=van\r\n[Proxy]\r\nproxykell=van\r\n")));
    SettingsFile settings(Path());
    // Section and key names match in any letter case, accented letters included.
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
    // The new key goes after the section's last entry, before the blank line that ends the
    // section.
    settings.WriteInteger(kSectionMain, kKeyIdozites, 2);
    EXPECT_EQ(ReadRaw(), QByteArray("[KMFIGYELO]\r\nMikor=2026. 12. 17.\r\nIdozites=2\r\n\r\n"
                                    "[PROXY]\r\nProxyKell=nincs\r\n"));
}

TEST_F(SettingsFileTest, BlankBeforeEqualsIsFoundByTheWatcherButNotByTheAgent) {
    WriteRaw("[PROXY]\r\nProxyKell =van\r\nProxyAuto= van \r\n");
    SettingsFile watcher(Path());
    // The watcher trims around the name and the value; the agent matches the name as written, so
    // "ProxyKell " does not match.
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
    // A non-number or an empty value gives the default, while a negative number is taken as
    // written.
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyPeriodus, 7), 7);
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyUzemMod, 1), 1);
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyIdozites, 2), -5);
}

TEST_F(SettingsFileTest, LongValuesAndLineBreaksStayInTheirEntry) {
    SettingsFile settings(Path());
    // A value of 1023 characters must come back whole.
    const QString longValue(1023, u'é');
    settings.WriteString(kSectionMain, kKeyLeoltesekHelye, longValue);
    settings.WriteString(kSectionProxy, kKeyProxyUser, QStringLiteral("x\r\nProxyKell=van"));
    EXPECT_EQ(settings.ReadString(kSectionMain, kKeyLeoltesekHelye, kMissing), longValue);
    // The CRLF inside the value must not open a new entry, so ProxyKell stays missing.
    EXPECT_EQ(settings.ReadString(kSectionProxy, kKeyProxyKell, kMissing), kMissing);
}

TEST_F(SettingsFileTest, JunkLinesNeitherCrashNorHideOtherEntries) {
    // The junk includes a NUL byte and the bytes 0x81 and 0xFF.
    static const char raw[] = "garbage\r\n[unclosed\r\n=novalue\r\n[KMFIGYELO]\r\n\0\x81=\xff\r\n"
                              "Periodus=28\r\n";
    // sizeof raw - 1 keeps the embedded NUL, where building from a plain char pointer would stop.
    WriteRaw(QByteArray(raw, sizeof raw - 1));
    SettingsFile settings(Path());
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyPeriodus, 7), 28);
    settings.WriteString(kSectionMain, kKeyUjVerzio, kYes);
    EXPECT_EQ(settings.ReadInteger(kSectionMain, kKeyPeriodus, 7), 28);
    // A write keeps the junk lines before the section as they were.
    EXPECT_TRUE(ReadRaw().startsWith(QByteArray("garbage\r\n[unclosed\r\n=novalue\r\n")));
}

struct StoredValueCase {
    const char* name;
    QString value;
    bool encoded; // stored in the encoded form rather than as it is
};

class StoredValueTest : public SettingsFileTest,
                        public ::testing::WithParamInterface<StoredValueCase> {};

// Whatever the watcher stores, it and the agent read back exactly, and the file stays
// Windows-1250 that loses nothing.
TEST_P(StoredValueTest, BothProgramsReadBackExactly) {
    const StoredValueCase& row = GetParam();
    SettingsFile watcher(Path());
    watcher.WriteString(kSectionMain, kKeyMentesekHelye, row.value);
    watcher.WriteString(kSectionMain, kKeyUjVerzio, kNo);

    EXPECT_EQ(watcher.ReadString(kSectionMain, kKeyMentesekHelye, kMissing), row.value);
    EXPECT_EQ(SectionlessSettings::Load(Path()).Value(kKeyMentesekHelye), row.value);
    const QString line = NameValueFile::Load(Path()).Lines().value(1);
    if (row.encoded) {
        // Encoded values follow the key's '=' with a UTF-8 base64 encoded word.
        EXPECT_TRUE(line.startsWith(QStringLiteral("MentesekHelye==?UTF-8?B?")))
            << line.toStdString();
    } else {
        EXPECT_EQ(line, QStringLiteral("MentesekHelye=") + row.value);
    }
    // Whichever form is used, the stored line fits Windows-1250.
    EXPECT_TRUE(Cp1250CanHold(line));
    // The second entry still reads back, so the encoded value did not spill into it.
    EXPECT_EQ(SectionlessSettings::Load(Path()).Value(kKeyUjVerzio), kNo);
}

// Values Windows-1250 can hold are stored as they are, and others are encoded. A value that
// already looks like an encoded word is encoded too, so it is not decoded into something else; one
// whose inner text is not valid base64 stays plain.
INSTANTIATE_TEST_SUITE_P(
    Values, StoredValueTest,
    ::testing::Values(
        StoredValueCase{"Hungarian", QStringLiteral("/home/árvíztűrő/Mentés/"), false},
        StoredValueCase{"Empty", QString(), false},
        StoredValueCase{"Danish", QStringLiteral("/home/søren/Kormalva/"), true},
        StoredValueCase{"Spanish", QStringLiteral("/srv/España/año/"), true},
        StoredValueCase{"Cyrillic", QStringLiteral("/media/Кормалва/"), true},
        StoredValueCase{"Chinese", QStringLiteral("/mnt/备份/"), true},
        StoredValueCase{"OutsideTheBasicPlane", QStringLiteral("/mnt/\U0001F4BE/"), true},
        StoredValueCase{"EncodedLookingText", QStringLiteral("=?UTF-8?B?eA==?="), true},
        StoredValueCase{"NotQuiteEncoded", QStringLiteral("=?UTF-8?B?nem base64?="), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFileTest, FilesWrittenOnWindowsReadAsBefore) {
    // Values that only look encoded, whether a Q form or a marker inside a path, are read
    // literally by both programs.
    WriteRaw(EncodeCp1250(QStringLiteral("[KMFIGYELO]\r\nMentesekHelye=C:\\Mentés=?x?=\\\r\n"
                                         "LeoltesekHelye==?UTF-8?Q?x?=\r\n")));
    SettingsFile watcher(Path());
    const auto agent = SectionlessSettings::Load(Path());
    for (const auto& [key, value] :
         {std::pair{kKeyMentesekHelye, QStringLiteral("C:\\Mentés=?x?=\\")},
          std::pair{kKeyLeoltesekHelye, QStringLiteral("=?UTF-8?Q?x?=")}}) {
        EXPECT_EQ(watcher.ReadString(kSectionMain, key, kMissing), value);
        EXPECT_EQ(agent.Value(key), value);
    }
}

} // namespace
} // namespace km
