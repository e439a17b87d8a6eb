/*
 * Builds the shared agent test setup: temporary exe, web, drive and machine-id folders, a fixed
 * clock, a machine id, the maker's public key next to the agent, and default settings that put
 * downloads and backups under Archiv/. The helpers write the settings file, publish signed files
 * on the web server, and write a descriptor with its signed record, either on the server or cached
 * next to the agent. Records are built with FilesNamedBy, which maps each role to the web-folder
 * file its descriptor address names, so a record lists only files that exist there. LogMessages
 * and LastLogLine read the log back with the time stamp removed.
 */
#include "agent_fixture.h"

#include "shared/contract_helpers.h"
#include "shared/cp1250.h"
#include "shared/name_value.h"
#include "shared/text_file.h"

#include <QDir>
#include <QFileInfo>

namespace km::test {
namespace {

// The published files (role -> path in the web folder) that a descriptor's addresses name.
QMap<QString, QString> FilesNamedBy(const QStringList& lines, const QString& webFolder) {
    QMap<QString, QString> files;
    const QMap<QString, QString> addressKeys{
        {"product", "kormalva Cim"}, {"agent", "Letolto Cim"}, {"watcher", "Figyelo Cim"}};
    // Visits the three roles; QMap order makes this agent, product, watcher.
    for (auto it = addressKeys.begin(); it != addressKeys.end(); ++it) {
        // Only the address's file name is joined to the web folder, so the address's server and
        // path prefix do not matter here.
        const QString path = webFolder + UrlFileName(NameValue(lines, it.value()));
        // Roles whose file is absent or not a regular file are left out of the record.
        if (QFileInfo(path).isFile()) {
            files.insert(it.key(), path);
        }
    }
    return files;
}

} // namespace

// The initializers rely on the header's declaration order: product_ reads drive_ and server_ reads
// web_, both declared before them.
AgentFixture::AgentFixture()
    : exe_(QString::fromStdString(exeDir_.folder())),
      web_(QString::fromStdString(webDir_.folder())),
      drive_(QString::fromStdString(driveDir_.folder())), product_(drive_ + "Kormalva/"),
      machineId_(QString::fromStdString(machineIdDir_.folder()) + "machine-id"), server_(web_) {
    // A fixed time keeps time-dependent output the same on every run.
    clock_.now = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
    WriteBytes(machineId_, "0123456789abcdef0123456789abcdef\n");
    QDir().mkpath(product_);
    // The maker's key is written next to the agent; tests that remove or overwrite it exercise the
    // built-in key and broken-key paths.
    WriteBytes(exe_ + "KMkiado.pub", maker_.PublicKeyText().toLatin1() + "\n");
    // With LeoltesekHelye at Archiv/, downloads land in Archiv/<prefix><version>/, which the
    // tests' paths assume.
    settings_ = {
        {"FrissitoCim", server_.BaseUrl()},
        {"KormalvaKonyvtar", drive_},
        {"KormalvaElozoVerzioMentese", "van"},
        {"MentesekHelye", exe_ + "Archiv/ElozoMentes/"},
        {"LeoltesekHelye", exe_ + "Archiv/"},
        {"Idozites", "2"},
        {"ProxyKell", "nincs"},
    };
}

void AgentFixture::WriteSettings() {
    QStringList lines{"[KMFIGYELO]"};
    for (auto it = settings_.begin(); it != settings_.end(); ++it) {
        lines.append(it.key() + "=" + it.value());
    }
    WriteTextLines(exe_ + "KMfigyelo.ini", lines);
}

// Each call makes a new agent and drops the previous one; builtInKey_ and installStepHook_ are
// copied now, so they must be set before the call.
void AgentFixture::StartAgent(const QString& firstArgument) {
    WriteSettings();
    agent_ = std::make_unique<UpdateAgent>(AgentSetup{exe_, firstArgument, server_.BaseUrl(),
                                                      builtInKey_, machineId_, installStepHook_},
                                           view_,
                                           AgentDeps{http_, channel_, launcher_, dialogs_, clock_});
    agent_->FormCreate();
}

QString AgentFixture::Publish(const QString& name, const QByteArray& bytes, const QString& role,
                              const QString& version) {
    WriteBytes(web_ + name, bytes);
    maker_.Sign(web_ + name, role, version);
    return server_.BaseUrl() + name;
}

// The descriptor bytes are decoded from CP1250 to find the addresses whose files the record must
// name.
void AgentFixture::PublishDescriptor(const QByteArray& bytes, qint64 release) {
    WriteBytes(web_ + "Verzio.txt", bytes);
    WriteBytes(web_ + "Verzio.txt.sig",
               maker_.DescriptorRecordText(bytes, release,
                                           FilesNamedBy(SplitLines(DecodeCp1250(bytes)), web_)));
}

// The file is read back after writing so the record covers exactly the bytes on disk; the release
// is always 1 here.
void AgentFixture::WriteDescriptor(const QStringList& lines) {
    WriteTextLines(exe_ + "Verzio.txt", lines);
    WriteBytes(exe_ + "Verzio.txt.sig", maker_.DescriptorRecordText(ReadBytes(exe_ + "Verzio.txt"),
                                                                    1, FilesNamedBy(lines, web_)));
}

QStringList AgentFixture::LogMessages() const {
    QStringList messages;
    for (const QString& line : ReadTextLines(exe_ + "Archiv/Logolas.log")) {
        // Only the first ": " is cut, so a message that itself holds ": " keeps it; for example
        // "T: A hiba oka: x" gives "A hiba oka: x", and a line with no ": " is kept whole.
        const qsizetype colon = line.indexOf(QStringLiteral(": "));
        messages.append(colon >= 0 ? line.mid(colon + 2) : line);
    }
    return messages;
}

// Searches from the newest message backwards and returns an empty string when none matches, so a
// contains() check on the result then fails.
QString AgentFixture::LastLogLine(const QString& prefix) const {
    const QStringList messages = LogMessages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->startsWith(prefix)) {
            return *it;
        }
    }
    return {};
}

} // namespace km::test
