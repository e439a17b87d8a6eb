#include "agent_fixture.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>

namespace km::test {
namespace {

// A product address that serves, with a genuine record of the maker, a file other than the
// one the accepted descriptor names.
struct ForeignFile {
    const char* name;
    const char* version;
    qsizetype size;
    const char* logged;
};

// The release accepted here names a product archive of 20,000 bytes; nginx serves the files.
class TransferBoundTest : public AgentFixture, public ::testing::WithParamInterface<ForeignFile> {
protected:
    static constexpr qsizetype kAcceptedSize = 20000;

    TransferBoundTest() : nginx_(web_, Folder(nginxDir_), {}) {
        settings_["FrissitoCim"] = nginx_.BaseUrl();
        settings_["KormalvaKonyvtar"] = "nincs";
        Publish("Kormalva.zip", QByteArray(kAcceptedSize, 'p'), "product", "3.0.0");
        WriteDescriptor(
            {"Kormalva Verzio=3.0.0", "kormalva Cim=" + nginx_.BaseUrl() + "Kormalva.zip"});
    }

    TempDir nginxDir_;
    TestNginx nginx_;
};

TEST_P(TransferBoundTest, IsRefusedBeforeItsBodyIsAskedFor) {
    // Published after the descriptor was accepted, as an attacker would serve it.
    Publish("Kormalva.zip", QByteArray(GetParam().size, 'o'), "product", GetParam().version);
    StartAgent();
    qint64 mostReceived = 0;
    view_.onProcessEvents = [&] { mostReceived = std::max(mostReceived, view_.progressPosition); };
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);

    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALL_FAILED});
    const QString line = LastLogLine("Hiba az új verzió letöltése közben: ");
    EXPECT_TRUE(line.contains(QString::fromUtf8(GetParam().logged))) << line.toStdString();
    qint64 bodyBytes = 0;
    for (const TestNginx::Request& request : nginx_.Requests()) {
        EXPECT_NE(request.uri, "/Kormalva.zip") << "the body was asked for";
        bodyBytes += request.uri == "/Kormalva.zip" ? request.bodyBytes : 0;
    }
    EXPECT_LE(bodyBytes, kAcceptedSize);
    EXPECT_LE(mostReceived, kAcceptedSize);
    EXPECT_TRUE(QDir(exe_ + "Archiv/KM3.0.0").entryList(QDir::Files | QDir::Hidden).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferBoundTest,
    ::testing::Values(ForeignFile{"OldReleasesGenuineRecord", "2.0.0", 8 << 20, "más verzióé"},
                      ForeignFile{"SameVersionRebuiltLarger", "3.0.0", 8 << 20, "más kiadásból"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
