#pragma once

#include "agent/curl_http_client.h"
#include "agent/update_agent.h"
#include "agent_test_support.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace km::test {

// An agent in a temporary exe folder with its fakes, a real web server serving a temporary
// folder, a product drive holding "Kormalva", and a maker whose public key lies next to the
// agent.
class AgentFixture : public ::testing::Test {
public:
    AgentFixture();

    // Writes the settings file from `settings` (all keys in one section, as the agent reads).
    void WriteSettings();
    // Writes the settings, makes the agent and runs its start-up with the argument.
    void StartAgent(const QString& firstArgument = QString());
    // Puts a file on the web server, signed for role and version; returns its URL.
    QString Publish(const QString& name, const QByteArray& bytes, const QString& role,
                    const QString& version);
    // Verzio.txt on the web server with its signed record, which names the published files
    // the descriptor's addresses point to.
    void PublishDescriptor(const QByteArray& bytes, qint64 release = 1);
    // The cached descriptor next to the agent and its accepted record, as the last version
    // check would have left them.
    void WriteDescriptor(const QStringList& lines);
    // The messages of the log file (the date-time text and ": " removed).
    QStringList LogMessages() const;
    // The log's last message that starts with the prefix, or empty.
    QString LastLogLine(const QString& prefix) const;

    TempDir exeDir_;
    TempDir webDir_;
    TempDir driveDir_;
    TempDir machineIdDir_;
    QString exe_;
    QString web_;
    QString drive_;
    QString product_;
    // The machine identity the agent unprotects the proxy password with.
    QString machineId_;
    TestMaker maker_;
    TestWebServer server_;
    FakeView view_;
    FakeClock clock_;
    RecordingChannel channel_;
    RecordingLauncher launcher_;
    ScriptedDialogs dialogs_;
    THttpClient http_;
    QMap<QString, QString> settings_;
    // The maker's key built into the agent (base64); none by default.
    QString builtInKey_;
    // Told of each step of putting a new version in place.
    InstallJournal::StepHook installStepHook_;
    std::unique_ptr<UpdateAgent> agent_;
};

} // namespace km::test
