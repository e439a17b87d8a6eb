/*
 * Tests small path helpers: the file name at the end of a URL or path, finding the installed
 * descriptor and reading its version, finding the product folder on a drive, and deciding whether
 * a name is a single folder entry.
 */
#include "shared/contract_helpers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace km {
namespace {

TEST(UrlFileName, TakesTheTextAfterTheLastSeparator) {
    // Either slash or backslash counts as a separator, whichever comes last; a query stays in the
    // name, and a trailing separator gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"http://example.org/files/KMletolto", "KMletolto"},
        {"C:\\Program Files\\KM\\KMfigyelo.exe", "KMfigyelo.exe"},
        {"http://example.org/dir/", ""},
        {"http://example.org/a\\b.zip", "b.zip"},
        {"plain.zip", "plain.zip"},
        {"http://x/get?file=a.zip", "get?file=a.zip"},
        {"", ""},
    };
    for (const auto& [text, name] : cases) {
        EXPECT_EQ(UrlFileName(QString::fromUtf8(text)), QString::fromUtf8(name)) << text;
    }
}

TEST(InstalledVersion, ValueEmptyOrUnknown) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.folder());
    // "xxx" means no descriptor file, while an empty string means the file exists without the
    // version key.
    EXPECT_EQ(InstalledVersion(folder), QStringLiteral("xxx"));
    QFile file(folder + "Verzio.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Termek=KorMalva\r\n");
    file.close();
    EXPECT_EQ(InstalledVersion(folder), QString());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("kormalva verzio=_3.1.0\r\n");
    file.close();
    // The key matches in any letter case and the value comes back raw, marker included.
    EXPECT_EQ(InstalledVersion(folder), QStringLiteral("_3.1.0"));
}

TEST(InstalledVersion, DescriptorFoundInAnyLetterCaseTheExactSpellingPreferred) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.folder());
    const auto write = [&](const QString& name, const QByteArray& version) {
        QFile file(folder + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("Kormalva Verzio=" + version + "\r\n");
    };
    write("VERZIO.TXT", "2.0.0");
    // Only the upper-case file exists, so it is found; once the exact spelling exists as well, it
    // is preferred.
    EXPECT_EQ(InstalledDescriptorPath(folder), folder + "VERZIO.TXT");
    EXPECT_EQ(InstalledVersion(folder), QStringLiteral("2.0.0"));
    write("Verzio.txt", "3.0.0");
    EXPECT_EQ(InstalledDescriptorPath(folder), folder + "Verzio.txt");
    EXPECT_EQ(InstalledVersion(folder), QStringLiteral("3.0.0"));
    // A folder of that name is no descriptor.
    test::TempDir other;
    const QString otherFolder = QString::fromStdString(other.folder());
    ASSERT_TRUE(QDir(otherFolder).mkdir("verzio.txt"));
    // A directory named like the descriptor is passed over; the path falls back to the exact
    // spelling and the version reads as "xxx".
    EXPECT_EQ(InstalledDescriptorPath(otherFolder), otherFolder + "Verzio.txt");
    EXPECT_EQ(InstalledVersion(otherFolder), QStringLiteral("xxx"));
}

TEST(ProductFolderOnDrive, FindsTheFolderInAnyLetterCase) {
    test::TempDir dir;
    const QString root = QString::fromStdString(dir.folder());
    // No product folder, or no drive, gives an empty string; a found folder comes back with a
    // trailing '/'.
    EXPECT_EQ(ProductFolderOnDrive(root), QString());
    EXPECT_EQ(ProductFolderOnDrive(QString()), QString());
    ASSERT_TRUE(QDir(root).mkdir("KORMALVA"));
    EXPECT_EQ(ProductFolderOnDrive(root), root + "KORMALVA/");
    ASSERT_TRUE(QDir(root).mkdir("Kormalva"));
    EXPECT_EQ(ProductFolderOnDrive(root), root + "Kormalva/");
    // A drive edited by hand without its trailing '/'.
    EXPECT_EQ(ProductFolderOnDrive(root.chopped(1)), root + "Kormalva/");
}

TEST(IsSingleName, RefusesWhatCouldLeaveTheFolder) {
    // Names that start with dots, even "...", pass; an empty name, "." and "..", either slash, a
    // drive colon and an embedded NUL do not.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("KMletolto"), true},
        {QStringLiteral("LE3.0.1"), true},
        {QStringLiteral("..."), true},
        {QStringLiteral(".rejtett"), true},
        {QString(), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("C:x"), false},
        {QString::fromUtf16(u"a\0b", 3), false},
    };
    for (const auto& [name, single] : cases) {
        EXPECT_EQ(IsSingleName(name), single) << name.toStdString();
    }
}

} // namespace
} // namespace km
