/*
 * Builds the fixture for agent tests where several members share one product drive. SetUp gives
 * the product folder to the shared group of the first unused member and publishes signed archives
 * of three versions on a local web server. AddSeat then gives each seat its own member, exe
 * folder, runtime folder and display. A test offers a version to a seat, starts that seat's agent,
 * presses the install button on its display and waits for log lines; ExpectProductIs compares the
 * product tree with the published one. logStart_ makes each agent's log count only from its own
 * start.
 */
#include "shared_seats.h"

#include "shared/protocol.h"
#include "shared/text_file.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

// Gives "uid:primary" text for chown; for example, uid 1001 with primary group 1001 gives
// "1001:1001".
QString Owner(const Member& member) {
    return QStringLiteral("%1:%2").arg(member.uid).arg(member.primary);
}

} // namespace

void SharedSeatsTest::SetUp() {
    const QString why = WhyAccountsCannotSwitch();
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    base_ = Folder(dir_);
    ::chmod(dir_.path().c_str(), 0755);
    drive_ = base_ + "drive/";
    product_ = drive_ + "Kormalva/";
    web_ = base_ + "web/";
    QDir().mkpath(web_);
    server_ = std::make_unique<TestWebServer>(web_);
    // The drive root belongs to root alone; the product folder to the group.
    WriteBytes(product_ + "Kormalva", "#!/bin/sh\necho 1.0.0\n", 0775);
    WriteBytes(product_ + "adat/a.dat", "old a", 0664);
    WriteBytes(product_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n", 0664);
    // Every entry goes to the shared group, and every folder gets set-group-ID with group write,
    // so entries made later inherit the group.
    ASSERT_TRUE(RunTool("chgrp", {"-R", QString::number(UnusedMember(0).shared), product_}));
    ASSERT_TRUE(RunTool("find", {product_, "-type", "d", "-exec", "chmod", "2775", "{}", "+"}));
    ::chmod(QFile::encodeName(drive_).constData(), 0755);
    for (const char* version : {"2.0.0", "3.0.0", "4.0.0"}) {
        // Publishing in this order numbers the releases 1, 2 and 3, and Offer passes these numbers
        // into the signed record.
        Publish(version);
    }
}

void SharedSeatsTest::Publish(const QString& version) {
    const QString tree = base_ + "tree" + version + "/";
    WriteBytes(tree + "Kormalva", "#!/bin/sh\necho " + version.toLatin1() + "\n", 0755);
    WriteBytes(tree + "adat/a.dat", "a of " + version.toLatin1(), 0644);
    // A file found only in this version lets ExpectProductIs tell leftovers of earlier versions
    // apart.
    WriteBytes(tree + "v" + version + "/uj.dat", "new in " + version.toLatin1(), 0644);
    const QString archive = web_ + "Kormalva-" + version + ".zip";
    ASSERT_TRUE(RunTool("zip", {"-q", "-r", archive, "."}, tree));
    maker_.Sign(archive, "product", version);
    trees_.insert(version, TreeOf(tree));
    // The size is read before the insert, so the first version gets 1.
    releases_.insert(version, int(releases_.size()) + 1);
}

Seat& SharedSeatsTest::AddSeat(const QString& name, const QStringList& settings,
                               const QString& drive) {
    // The member index equals the number of seats so far, so each seat runs as a different member.
    const Member member = UnusedMember(int(seats_.size()));
    auto seat = std::make_unique<Seat>(Seat{member,
                                            base_ + "exe" + name + "/",
                                            base_ + "run" + name,
                                            std::make_unique<PrivateDisplay>(),
                                            {},
                                            {}});
    QDir().mkpath(seat->exe);
    QDir().mkpath(seat->runtime);
    WriteBytes(seat->exe + "KMkiado.pub", maker_.PublicKeyText().toLatin1());
    // The extra settings sit before the PROXY section, so they belong to the KMFIGYELO section; an
    // empty drive means the fixture's drive.
    WriteTextLines(seat->exe + "KMfigyelo.ini",
                   QStringList{"[KMFIGYELO]", "FrissitoCim=" + server_->BaseUrl(),
                               "KormalvaKonyvtar=" + (drive.isEmpty() ? drive_ : drive),
                               "KormalvaElozoVerzioMentese=van", "Idozites=2"} +
                       settings + QStringList{"[PROXY]", "ProxyKell=nincs"});
    EXPECT_TRUE(RunTool("chown", {"-R", Owner(member), seat->exe}));
    EXPECT_TRUE(GiveTo(seat->runtime, {member.uid, member.primary}, 0700));
    seats_.push_back(std::move(seat));
    return *seats_.back();
}

bool SharedSeatsTest::MountStick(qint64 bytes) {
    stickFolder_ = base_ + "stick/";
    stick_ = std::make_unique<ExfatStick>(base_ + "stick.img", stickFolder_, bytes,
                                          UnusedMember(0).shared);
    if (stick_->Refusal().isEmpty()) {
        return true;
    }
    // GTEST_SKIP returns from the function it stands in, which must return void, so the lambda
    // takes that return and this function can still return false.
    [this] { GTEST_SKIP() << stick_->Refusal().toStdString(); }();
    return false;
}

void SharedSeatsTest::Offer(const Seat& seat, const QString& version) {
    const QString archive = web_ + "Kormalva-" + version + ".zip";
    WriteTextLines(seat.exe + "Verzio.txt",
                   {"Kormalva Verzio=" + version,
                    "kormalva Cim=" + server_->BaseUrl() + QFileInfo(archive).fileName()});
    // The record signs the descriptor bytes as written on disk. An unpublished version gets
    // release 0, which is what QMap::value returns for a missing key.
    WriteBytes(seat.exe + "Verzio.txt.sig",
               maker_.DescriptorRecordText(ReadBytes(seat.exe + "Verzio.txt"),
                                           releases_.value(version), {{"product", archive}}));
    // As the member's watcher leaves them: the member's, with the exe folder's sharing.
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(seat.exe).constData(), &folder), 0);
    // This copies the watcher's ownership: in a group-writable exe folder the files get the
    // folder's group with 0664, otherwise the member's primary group with 0644.
    const bool shared = (folder.st_mode & S_IWGRP) != 0;
    for (const QString& file : {seat.exe + "Verzio.txt", seat.exe + "Verzio.txt.sig"}) {
        EXPECT_TRUE(GiveTo(file, {seat.member.uid, shared ? folder.st_gid : seat.member.primary},
                           shared ? 0664 : 0644));
    }
}

std::unique_ptr<AgentProgram> SharedSeatsTest::Start(const Seat& seat, const QString& pauseAt,
                                                     const QStringList& arguments) {
    auto agent = std::make_unique<AgentProgram>(seat.exe, seat.member, seat.runtime);
    agent->SetEnvironment("DISPLAY", seat.display->Name());
    agent->SetEnvironment("QT_QPA_PLATFORM", "xcb");
    if (!pauseAt.isEmpty()) {
        agent->SetEnvironment("KM_AGENT_PAUSE_AT", pauseAt);
    }
    // The seat's own environment is applied after the pause variable, so it can replace it.
    for (auto it = seat.environment.begin(); it != seat.environment.end(); ++it) {
        agent->SetEnvironment(it.key(), it.value());
    }
    if (!seat.hostName.isEmpty()) {
        agent->SetHostName(seat.hostName);
    }
    // The log length is taken before the start, so Logged shows only lines from this run.
    const qsizetype earlier = agent->LogMessages().size();
    agent->Start(arguments);
    logStart_.insert(agent.get(), earlier);
    return agent;
}

QStringList SharedSeatsTest::Logged(const AgentProgram& agent) const {
    // An agent not started through Start has no entry, so value gives 0 and the whole log.
    return agent.LogMessages().mid(logStart_.value(&agent));
}

bool SharedSeatsTest::Logs(const AgentProgram& agent, const QString& line) const {
    return Logged(agent).contains(line);
}

bool SharedSeatsTest::WaitForLine(const AgentProgram& agent, const QString& line,
                                  int timeoutMs) const {
    if (PumpUntil([&] { return Logs(agent, line); }, timeoutMs)) {
        return true;
    }
    // On a timeout the failure carries the agent's whole log since its start.
    ADD_FAILURE() << "not logged: " << line.toStdString() << "\n"
                  << Logged(agent).join('\n').toStdString();
    return false;
}

bool SharedSeatsTest::Press(const Seat& seat, const AgentProgram& agent, int timeoutMs) const {
    // The click is repeated on every poll because the button may still be off. A timeout returns
    // false without a failure, so callers can expect the button to stay off.
    return PumpUntil(
        [&] {
            seat.display->ClickIn("KorMalva telep", kButtonX, kButtonY);
            return Logs(agent, "Engedély megadva");
        },
        timeoutMs);
}

void SharedSeatsTest::InstallInTurn(const Seat& seat, const QString& version) {
    SCOPED_TRACE(version.toStdString());
    Offer(seat, version);
    const auto agent = Start(seat);
    agent->Send(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(Press(seat, *agent)) << Logged(*agent).join('\n').toStdString();
    ASSERT_TRUE(WaitForLine(*agent, "Telepítés sikeresen befejeződött"));
    agent->Send(CMD_CLOSE);
    EXPECT_TRUE(agent->EndedCleanly());
    ExpectProductIs(version);
}

void SharedSeatsTest::ExpectProductIs(const QString& version) const {
    QMap<QString, QString> found = TreeOf(product_);
    // The agent writes Verzio.txt itself, so it is not compared.
    found.remove("Verzio.txt");
    for (const QString& earlier : trees_.keys()) {
        // The comparison is by string, which orders these single-digit versions; checking 4.0.0
        // drops the v2.0.0 and v3.0.0 folders and their files.
        if (earlier < version) {
            for (const QString& path : trees_.value(earlier).keys()) {
                if (path.startsWith("v" + earlier)) {
                    found.remove(path);
                }
            }
        }
    }
    QMap<QString, QString> expected = trees_.value(version);
    for (QString& entry : expected) {
        // The group's read and write bits, run bits kept, folders set-group-ID.
        QStringList fields = entry.split(u' ');
        // Folders become 2775, files with mode 755 become 775, and every other file becomes 664;
        // for example, "file 644 …" becomes "file 664 …".
        fields[1] = fields[0] == "folder" ? "2775" : fields[1] == "755" ? "775" : "664";
        entry = fields.join(u' ');
    }
    const auto lines = [](const QMap<QString, QString>& tree) {
        std::string text;
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            // Each value is cut to 16 characters so a mismatch prints as a short, readable diff.
            text += (it.key() + ": " + it.value().left(16) + "\n").toStdString();
        }
        return text;
    };
    EXPECT_EQ(lines(found), lines(expected));
    const gid_t group = UnusedMember(0).shared;
    // Hidden entries are included, and lstat checks each link itself rather than its target.
    QDirIterator it(product_, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat info {};
        ::lstat(QFile::encodeName(it.next()).constData(), &info);
        EXPECT_EQ(info.st_gid, group) << it.filePath().toStdString();
    }
}

QStringList ArchiveNames(const QString& archive) {
    QProcess unzip;
    unzip.start("unzip", {"-Z1", archive});
    unzip.waitForFinished(kProgramWaitMs);
    QStringList names;
    for (const QString& line : QString::fromUtf8(unzip.readAllStandardOutput()).split(u'\n')) {
        if (!line.isEmpty()) {
            // unzip -Z1 prints one name per line and marks folders with a trailing slash, so "uj/"
            // becomes "uj".
            names.append(line.endsWith(u'/') ? line.chopped(1) : line);
        }
    }
    return names;
}

ExfatStick::ExfatStick(const QString& image, const QString& mountPoint, qint64 bytes, gid_t group)
    : mountPoint_(mountPoint) {
    QDir().mkpath(mountPoint);
    // The image is sized to the given number of bytes before it is formatted. Each failing step
    // sets refusal_ and stops, so later steps never run.
    if (!RunTool("truncate", {"-s", QString::number(bytes), image}) ||
        !RunTool("mkfs.exfat", {image})) {
        refusal_ = "mkfs.exfat (exfatprogs) cannot format an image here";
        return;
    }
    QProcess losetup;
    losetup.start("losetup", {"-f", "--show", image});
    losetup.waitForFinished(kProgramWaitMs);
    device_ = QString::fromLatin1(losetup.readAllStandardOutput()).trimmed();
    if (device_.isEmpty()) {
        refusal_ = "no loop device here";
        return;
    }
    // No owners or modes on the medium: the mount gives every entry the group.
    if (!RunTool("mount.exfat-fuse", {"-o", QStringLiteral("uid=0,gid=%1,umask=0002").arg(group),
                                      device_, mountPoint})) {
        refusal_ = "exfat-fuse cannot mount an image here";
    }
}

ExfatStick::~ExfatStick() {
    // The folder is unmounted only when the mount succeeded, but an attached loop device is always
    // detached.
    if (refusal_.isEmpty()) {
        RunTool("umount", {mountPoint_});
    }
    if (!device_.isEmpty()) {
        RunTool("losetup", {"-d", device_});
    }
}

} // namespace km::test
