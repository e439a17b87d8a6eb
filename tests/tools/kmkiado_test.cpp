#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace km::test {
namespace {

struct ToolRun {
    int exitCode;
    QString output;
};

ToolRun Kmkiado(const QStringList& arguments) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(KM_BIN_DIR "/kmkiado"), arguments);
    tool.waitForFinished(60000);
    return {tool.exitCode(), QString::fromUtf8(tool.readAll())};
}

class KmkiadoTest : public ::testing::Test {
protected:
    KmkiadoTest() : work_(QString::fromStdString(dir_.folder())) {
        EXPECT_EQ(Kmkiado({"keygen", work_ + "keys"}).exitCode, 0);
        MakeZip(work_ + "Kormalva-1.0.0.zip", {{"Kormalva", "program"}});
        WriteBytes(work_ + "agent", "agent");
        WriteBytes(work_ + "watcher", "watcher");
    }

    QStringList ReleaseArguments() const {
        return {"release",
                "--key",
                work_ + "keys/KMkiado.key",
                "--out",
                work_ + "out",
                "--base-url",
                "http://h/k/",
                "--product-version",
                "1.0.0",
                "--product",
                work_ + "Kormalva-1.0.0.zip",
                "--agent-version",
                "1.0.1",
                "--agent",
                work_ + "agent",
                "--watcher-version",
                "1.0.2",
                "--watcher",
                work_ + "watcher"};
    }

    TempDir dir_;
    QString work_;
};

TEST_F(KmkiadoTest, KeygenKeepsThePrivateKeyPrivateAndNeverOverwrites) {
    EXPECT_EQ(QFile::permissions(work_ + "keys/KMkiado.key"),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    const QByteArray key = ReadBytes(work_ + "keys/KMkiado.key");
    const ToolRun again = Kmkiado({"keygen", work_ + "keys"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_TRUE(again.output.contains("never overwritten"));
    EXPECT_EQ(ReadBytes(work_ + "keys/KMkiado.key"), key);
}

TEST_F(KmkiadoTest, SignAndVerifyAgree) {
    EXPECT_EQ(Kmkiado({"sign", "--key", work_ + "keys/KMkiado.key", "--role", "agent", "--version",
                       "1.0.1", work_ + "agent"})
                  .exitCode,
              0);
    const QStringList verify{"verify", "--pub",        work_ + "keys/KMkiado.pub",
                             "--role", "agent",        "--version",
                             "1.0.1",  work_ + "agent"};
    EXPECT_EQ(Kmkiado(verify).exitCode, 0);
    WriteBytes(work_ + "agent", "agenT");
    const ToolRun tampered = Kmkiado(verify);
    EXPECT_EQ(tampered.exitCode, 1);
    EXPECT_TRUE(tampered.output.contains("ellenőrzőösszege")) << tampered.output.toStdString();
}

TEST_F(KmkiadoTest, ReleaseLaysOutTheFolderAndVerifiesWithThePublicKey) {
    ASSERT_EQ(Kmkiado(ReleaseArguments()).exitCode, 0);
    EXPECT_EQ(FilesBelow(work_ + "out"),
              QStringList({"KMfigyelo", "KMfigyelo.sig", "KMletolto", "KMletolto.sig",
                           "Kormalva-1.0.0.zip", "Kormalva-1.0.0.zip.sig", "Verzio.txt"}));
    EXPECT_TRUE(QFileInfo(work_ + "out/KMletolto").isExecutable());
    EXPECT_TRUE(
        ReadBytes(work_ + "out/Verzio.txt").contains("\r\nLetolto Cim=http://h/k/KMletolto\r\n"));
    EXPECT_EQ(Kmkiado({"verify", "--pub", work_ + "keys/KMkiado.pub", "--role", "watcher",
                       "--version", "1.0.2", work_ + "out/KMfigyelo"})
                  .exitCode,
              0);
}

// Release arguments the tool refuses, each with a word of its message.
struct BadRelease {
    const char* name;
    const char* option;
    const char* value;
    const char* text;
};

class BadReleaseTest : public KmkiadoTest, public ::testing::WithParamInterface<BadRelease> {};

TEST_P(BadReleaseTest, IsRefusedWithAClearMessage) {
    QStringList arguments = ReleaseArguments();
    const QString option = QString::fromLatin1(GetParam().option);
    QString value = QString::fromUtf8(GetParam().value);
    if (value.startsWith("@")) {
        WriteBytes(work_ + value.mid(1), "not a zip");
        value = work_ + value.mid(1);
    }
    const qsizetype at = arguments.indexOf(option);
    if (at >= 0) {
        arguments[at + 1] = value;
    } else {
        arguments << option << value;
    }
    const ToolRun run = Kmkiado(arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains(QString::fromUtf8(GetParam().text)))
        << run.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(work_ + "out/Verzio.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadReleaseTest,
    ::testing::Values(BadRelease{"HttpsBase", "--base-url", "https://h/k/", "--base-url"},
                      BadRelease{"BaseWithoutSlash", "--base-url", "http://h/k", "--base-url"},
                      BadRelease{"VersionWithSlash", "--product-version", "1.0/../x", "version"},
                      BadRelease{"ProductNotZip", "--product", "@Kormalva.zip", "ZIP"},
                      BadRelease{"ProductNameWithBlank", "--product", "@Kormalva uj.zip", "name"},
                      BadRelease{"MessageOnTwoLines", "--message", "a\nb", "one line"},
                      BadRelease{"MessageOutsideCodePage", "--message", "日本", "Windows-1250"},
                      BadRelease{"MissingWatcher", "--watcher", "", "missing --watcher"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
