/*
 * Tests code page 1250 conversion, line splitting, reading and writing text files through
 * NameValueFile, and replacing files whole on write. Reading accepts CRLF, CR or LF line ends and
 * writing uses CRLF, so a file already in CRLF comes back byte for byte. One case runs python3 to
 * get a reference cp1250 file and fails if python3 cannot run. Another needs chattr and root to
 * make a folder refuse new files, and is skipped when that cannot be done.
 */
#include "shared/cp1250.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/text_file.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace km {
namespace {

using test::ReadBytes;
using test::WriteBytes;

TEST(Cp1250, EveryByteSurvivesARoundTrip) {
    QByteArray all;
    // All 256 byte values must decode to characters that encode back to the same bytes, including
    // bytes the code page leaves undefined.
    for (int b = 0; b < 256; ++b) {
        all.append(static_cast<char>(b));
    }
    EXPECT_EQ(EncodeCp1250(DecodeCp1250(all)), all);
}

TEST(Cp1250, MatchesPythonsCodecAndFindsAccentedKeys) {
    // A file written by another program in the code page: every accented key must be found.
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.folder()) + "keys.txt";
    // The script writes each key with a value of accented letters and a CRLF, using Python's
    // cp1250 codec. The doubled backslashes reach Python as \r\n escapes.
    const QString script = QStringLiteral(
        "import sys\n"
        "keys=['ÚjVerzió','ÚjÜzenet','ÚjFigyelo','ÚjLetolto','Szöveges Üzenet','Kormalva Üzenet']\n"
        "text=''.join(k+'=őűáéíóöüú ŐŰÁÉÍÓÖÜÚ\\r\\n' for k in keys)\n"
        "open(sys.argv[1],'wb').write(text.encode('cp1250'))\n");
    // QProcess::execute returns the exit code, or a negative value when python3 cannot be started,
    // so either failure stops the case.
    ASSERT_EQ(QProcess::execute(QStringLiteral("python3"), {QStringLiteral("-c"), script, path}),
              0);
    const auto file = NameValueFile::Load(path);
    for (const QString& key : {kKeyUjVerzio, kKeyUjUzenet, kKeyUjFigyelo, kKeyUjLetolto,
                               kKeySzovegesUzenet, kKeyKormalvaUzenet}) {
        EXPECT_EQ(file.Value(key), QStringLiteral("őűáéíóöüú ŐŰÁÉÍÓÖÜÚ")) << key.toStdString();
    }
    // Written back, the bytes are those Python wrote.
    const QString copy = QString::fromStdString(dir.folder()) + "copy.txt";
    // Writing the lines back must reproduce Python's bytes exactly, which checks the encoder and
    // the CRLF line ends together.
    WriteTextLines(copy, file.Lines());
    EXPECT_EQ(ReadBytes(copy), ReadBytes(path));
}

TEST(Cp1250, CharactersOutsideTheCodePageBecomeQuestionMarks) {
    // The euro sign exists in the code page and encodes to one byte; the other non-ASCII character
    // does not and becomes '?'.
    EXPECT_EQ(EncodeCp1250(QStringLiteral("a€\u4e2db")), QByteArray("a\x80?b"));
}

struct SplitCase {
    const char* text;
    QStringList lines;
};

class SplitLinesTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTest, EndsLinesAtCrLfCrOrLf) {
    EXPECT_EQ(SplitLines(QString::fromUtf8(GetParam().text)), GetParam().lines);
}

// A final line end adds no empty line, and empty text gives no lines. In "\n\r" the LF ends one
// line and the lone CR ends another. In "a\r\r\nb" the CR and then the CRLF each end a line.
INSTANTIATE_TEST_SUITE_P(Forms, SplitLinesTest,
                         ::testing::Values(SplitCase{"", {}}, SplitCase{"a", {"a"}},
                                           SplitCase{"a\r\n", {"a"}},
                                           SplitCase{"a\nb\rc\r\nd", {"a", "b", "c", "d"}},
                                           SplitCase{"a\r\n\r\nb\n", {"a", "", "b"}},
                                           SplitCase{"\n\r", {"", ""}},
                                           SplitCase{"a\r\r\nb", {"a", "", "b"}}));

TEST(TextFile, WritesCrLfAndReadsAnyLineEnd) {
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.folder()) + "t.txt";
    WriteBytes(path, "k1=v1\nk2=v2\rk3=v3\r\n");
    const QStringList lines = ReadTextLines(path);
    EXPECT_EQ(lines, (QStringList{"k1=v1", "k2=v2", "k3=v3"}));
    WriteTextLines(path, lines);
    EXPECT_EQ(ReadBytes(path), QByteArray("k1=v1\r\nk2=v2\r\nk3=v3\r\n"));
}

TEST(TextFile, HostileBytesNeitherCrashNorDisturbOtherLines) {
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.folder()) + "t.txt";
    QByteArray bytes("first=1\r\n");
    // One MiB of 'x' with no line end joins the next bytes into one huge line.
    bytes.append(QByteArray(1 << 20, 'x'));
    // The length is given explicitly because the leading NUL would otherwise end the literal. The
    // line mixes a NUL with bytes the code page does not define.
    bytes.append(QByteArray("\0nul=\x81\x98\xff", 8));
    bytes.append("\r\nlast=2\r\n");
    WriteBytes(path, bytes);
    const auto file = NameValueFile::Load(path);
    EXPECT_EQ(file.Value(QStringLiteral("first")), QStringLiteral("1"));
    EXPECT_EQ(file.Value(QStringLiteral("last")), QStringLiteral("2"));
    WriteTextLines(path, file.Lines());
    // The hostile middle line is written back unchanged along with its neighbours.
    EXPECT_EQ(ReadBytes(path), bytes);
}

TEST(TextFile, MissingFileIsAnError) {
    EXPECT_THROW(ReadTextLines(QStringLiteral("/nonexistent/Verzio.txt")), Error);
}

// Makes a folder refuse new files, also for root (immutable attribute); false when impossible.
bool FreezeFolder(const QString& folder, bool frozen) {
    // Taking away write permission is enough for an ordinary account, but root ignores mode bits.
    QFile::setPermissions(folder, frozen ? QFile::ReadOwner | QFile::ExeOwner
                                         : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!frozen) {
        // The exit code is ignored because the immutable attribute may never have been set.
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), folder});
        return true;
    }
    // If even this probe cannot be created, the mode bits already refuse new files. Otherwise, as
    // root, the folder also gets the immutable attribute, and false means chattr failed.
    QFile probe(folder + "probe");
    if (!probe.open(QIODevice::WriteOnly)) {
        return true;
    }
    probe.remove();
    return QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), folder}) == 0;
}

// Only the folder is frozen and the file keeps its write permission. The expected Error therefore
// shows the write needs a new entry in the folder, and the old content must survive.
TEST(AtomicWrite, FailedWriteKeepsTheOldFile) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.folder());
    const QString path = folder + "KMfigyelo.ini";
    WriteTextLines(path, {"old=1"});
    if (!FreezeFolder(folder, true)) {
        GTEST_SKIP() << "cannot make a folder refuse new files here";
    }
    EXPECT_THROW(WriteTextLines(path, {"new=2"}), Error);
    // The folder is unfrozen before reading and before TempDir is cleaned up, even if the
    // expectation above failed.
    FreezeFolder(folder, false);
    EXPECT_EQ(ReadBytes(path), QByteArray("old=1\r\n"));
}

TEST(AtomicWrite, AReaderNeverSeesHalfAFile) {
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.folder()) + "Verzio.txt";
    // The two contents differ in line count, so any other count seen by the reader means it caught
    // a partly written file.
    const QStringList small(200, QStringLiteral("key=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
    const QStringList large(400, QStringLiteral("key=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
    WriteTextLines(path, small);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const qsizetype n = ReadTextLines(path).size();
            if (n != small.size() && n != large.size()) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Writes alternate, starting with the large content, while the reader thread loops.
        WriteTextLines(path, i % 2 ? small : large);
    }
    // Set only after all writes, so the reader stops and can be joined.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
} // namespace km
