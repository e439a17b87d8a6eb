/*
 * Tests the version descriptor: case-blind lookup and in-place setting in VersionDescriptor, and
 * MarkInstalledDescriptor, which marks the installed version with a leading underscore and
 * rewrites the file with CRLF line ends. It also tests how a stored version is displayed.
 */
#include "shared/descriptor.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QFile>

#include <gtest/gtest.h>

namespace km {
namespace {

using test::ReadBytes;

TEST(VersionDescriptor, LooksUpWithoutCaseAndSetsInPlace) {
    // Lookup ignores letter case and takes the first matching line, so 3.1.0 wins over 9.9.9; a
    // line without '=' is kept as it stands.
    VersionDescriptor d({"kormalva verzio=3.1.0", "Kormalva Cim=http://x/a.zip",
                         "Kormalva Verzio=9.9.9", "no separator"});
    EXPECT_EQ(d.Value(kKeyKormalvaVerzio), QStringLiteral("3.1.0"));
    EXPECT_EQ(d.Value(kKeyKormalvaCim), QStringLiteral("http://x/a.zip"));
    EXPECT_EQ(d.Value(kKeySzovegesUzenet), QString());
    // SetValue changes the first match in place with its stored spelling, and appends a key that
    // is not yet present at the end.
    d.SetValue(kKeyKormalvaVerzio, QStringLiteral("_3.1.0"));
    d.SetValue(kKeyFigyeloVerzio, QStringLiteral("1.0.3"));
    EXPECT_EQ(d.Lines(),
              (QStringList{"kormalva verzio=_3.1.0", "Kormalva Cim=http://x/a.zip",
                           "Kormalva Verzio=9.9.9", "no separator", "Figyelo Verzio=1.0.3"}));
}

TEST(MarkInstalledDescriptor, MarksTheVersionKeepingEveryOtherLine) {
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.folder()) + "Verzio.txt";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Kormalva Verzio=3.1.0\nTermek=KorMalva\n");
    file.close();
    // The version is read from the file and returned without its marker; the second argument is
    // not used when a version is present.
    EXPECT_EQ(MarkInstalledDescriptor(path, QStringLiteral("9.9.9")), QStringLiteral("3.1.0"));
    EXPECT_EQ(ReadBytes(path), QByteArray("Kormalva Verzio=_3.1.0\r\nTermek=KorMalva\r\n"));
    // A release without a descriptor of its own leaves the marked one of the install before.
    EXPECT_EQ(MarkInstalledDescriptor(path, QStringLiteral("9.9.9")), QStringLiteral("3.1.0"));
    EXPECT_EQ(ReadBytes(path), QByteArray("Kormalva Verzio=_3.1.0\r\nTermek=KorMalva\r\n"));
}

TEST(MarkInstalledDescriptor, UnreadableFileIsWrittenAnewFromTheBaseline) {
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.folder()) + "Verzio.txt";
    // With no file, the given baseline is written marked and returned.
    EXPECT_EQ(MarkInstalledDescriptor(path, QStringLiteral("3.2.0")), QStringLiteral("3.2.0"));
    EXPECT_EQ(ReadBytes(path), QByteArray("Kormalva Verzio=_3.2.0\r\n"));
    EXPECT_THROW(MarkInstalledDescriptor(QStringLiteral("/nonexistent/dir/Verzio.txt"),
                                         QStringLiteral("1.0.0")),
                 Error);
}

TEST(InstalledVersionDisplay, ShowsMarkerUnknownAndPlainValues) {
    // The leading underscore is shown as a trailing " +".
    EXPECT_EQ(InstalledVersionDisplay(QStringLiteral("_3.1.0")), QStringLiteral("3.1.0 +"));
    EXPECT_EQ(InstalledVersionDisplay(kVersionUnknown), kEarlyProductText);
    EXPECT_EQ(InstalledVersionDisplay(QStringLiteral("3.0.9")), QStringLiteral("3.0.9"));
}

} // namespace
} // namespace km
