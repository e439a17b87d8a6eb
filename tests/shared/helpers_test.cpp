#include "shared/contract_helpers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace km {
namespace {

TEST(UrlFileName, TakesTheTextAfterTheLastSeparator) {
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

class FileInUseTest : public ::testing::Test {
protected:
    QString MakeFile(const QString& name) {
        const QString path = QString::fromStdString(dir_.folder()) + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        return path;
    }
    test::TempDir dir_;
};

TEST_F(FileInUseTest, FreeFileIsNotInUseMissingFileIs) {
    EXPECT_FALSE(FileInUse(MakeFile("free")));
    EXPECT_TRUE(FileInUse(QString::fromStdString(dir_.folder()) + "missing"));
    EXPECT_TRUE(FileInUse(QString::fromStdString(dir_.folder())));
}

TEST_F(FileInUseTest, FileHeldOpenByAnotherProcessIsInUseUntilItExits) {
    const QString path = MakeFile("held");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QFile held(path);
        held.open(QIODevice::ReadOnly);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_TRUE(FileInUse(path));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(FileInUse(path));
    close(ready[0]);
    close(ready[1]);
}

TEST(InstalledVersion, ValueEmptyOrUnknown) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.folder());
    EXPECT_EQ(InstalledVersion(folder), QStringLiteral("xxx"));
    QFile file(folder + "Verzio.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Termek=KorMalva\r\n");
    file.close();
    EXPECT_EQ(InstalledVersion(folder), QString());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("kormalva verzio=_3.1.0\r\n");
    file.close();
    EXPECT_EQ(InstalledVersion(folder), QStringLiteral("_3.1.0"));
}

TEST(ProductFolderOnDrive, FindsTheFolderInAnyLetterCase) {
    test::TempDir dir;
    const QString root = QString::fromStdString(dir.folder());
    EXPECT_EQ(ProductFolderOnDrive(root), QString());
    EXPECT_EQ(ProductFolderOnDrive(QString()), QString());
    ASSERT_TRUE(QDir(root).mkdir("KORMALVA"));
    EXPECT_EQ(ProductFolderOnDrive(root), root + "KORMALVA/");
    ASSERT_TRUE(QDir(root).mkdir("Kormalva"));
    EXPECT_EQ(ProductFolderOnDrive(root), root + "Kormalva/");
}

TEST(IsSingleName, RefusesWhatCouldLeaveTheFolder) {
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
