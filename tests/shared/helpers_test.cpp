#include "shared/figyelo_vegyes.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace km {
namespace {

// Advances on Sleep only, counting the pauses.
class CountingClock final : public Clock {
public:
    QDateTime Now() const override { return start_.addMSecs(elapsed_); }
    void Sleep(int ms) override {
        elapsed_ += ms;
        ++pauses_;
    }
    int pauses() const { return pauses_; }
    qint64 elapsed() const { return elapsed_; }

private:
    QDateTime start_ = QDateTime(QDate(2026, 12, 16), QTime(10, 0));
    qint64 elapsed_ = 0;
    int pauses_ = 0;
};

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

TEST(WaitForWindow, PresentAtOnceReturnsWithoutPausing) {
    CountingClock clock;
    EXPECT_TRUE(WaitForWindow(
        "w", [](const QString&) { return true; }, clock));
    EXPECT_TRUE(WaitForWindowGone(
        "w", [](const QString&) { return false; }, clock));
    EXPECT_EQ(clock.pauses(), 0);
}

TEST(WaitForWindow, GivesUpAfterSixtySevenPauses) {
    CountingClock clock;
    EXPECT_FALSE(WaitForWindowGone(
        "w", [](const QString&) { return true; }, clock));
    EXPECT_EQ(clock.pauses(), 67);
    EXPECT_EQ(clock.elapsed(), 20100);
}

TEST(WaitForWindow, LookAfterSixtySixPausesStillCountsButNotAfterSixtySeven) {
    for (const auto& [appearsAfter, expected] :
         {std::pair{66, true}, std::pair{67, false}, std::pair{1, true}}) {
        CountingClock clock;
        const bool result = WaitForWindow(
            "w", [&](const QString&) { return clock.pauses() >= appearsAfter; }, clock);
        EXPECT_EQ(result, expected) << "appears after " << appearsAfter << " pauses";
        EXPECT_EQ(clock.pauses(), appearsAfter);
    }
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

TEST(InstalledVersion, DescriptorFoundInAnyLetterCaseTheExactSpellingPreferred) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.folder());
    const auto write = [&](const QString& name, const QByteArray& version) {
        QFile file(folder + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("Kormalva Verzio=" + version + "\r\n");
    };
    write("VERZIO.TXT", "2.0.0");
    EXPECT_EQ(InstalledDescriptorPath(folder), folder + "VERZIO.TXT");
    EXPECT_EQ(InstalledVersion(folder), QStringLiteral("2.0.0"));
    write("Verzio.txt", "3.0.0");
    EXPECT_EQ(InstalledDescriptorPath(folder), folder + "Verzio.txt");
    EXPECT_EQ(InstalledVersion(folder), QStringLiteral("3.0.0"));
    // A folder of that name is no descriptor.
    test::TempDir other;
    const QString otherFolder = QString::fromStdString(other.folder());
    ASSERT_TRUE(QDir(otherFolder).mkdir("verzio.txt"));
    EXPECT_EQ(InstalledDescriptorPath(otherFolder), otherFolder + "Verzio.txt");
    EXPECT_EQ(InstalledVersion(otherFolder), QStringLiteral("xxx"));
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
    // A drive edited by hand without its trailing '/'.
    EXPECT_EQ(ProductFolderOnDrive(root.chopped(1)), root + "Kormalva/");
}

} // namespace
} // namespace km
