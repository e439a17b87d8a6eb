/*
 * Sets up the watcher test fixture. The constructor seeds the exe folder with a machine-id file
 * and the default cached descriptor. The helpers then write settings and mount product drives.
 * Start wires the fake clock, mounts, dialogs and tray, plus whichever channel and launcher the
 * test selected, into a WatcherCore behind a TForm1, and runs the start-up. Anything the start-up
 * should see must therefore be written before Start. The destructor tears down the window before
 * the logic.
 */
#include "watcher_fixture.h"

#include "shared/dates.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/text_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>

namespace km::test {

// The call is recorded before the failure check, so a start that throws still shows up in starts.
// When fail is set, nothing is forwarded.
void RecordingLauncher::Start(const QString& executable, const QStringList& arguments) {
    starts.append(QStringList{executable} + arguments);
    if (fail) {
        throw Error(QStringLiteral("Cannot start \"%1\"").arg(executable));
    }
    if (forward != nullptr) {
        forward->Start(executable, arguments);
    }
}

void WriteLines(const QString& path, const QStringList& lines) {
    WriteTextLines(path, lines);
}

QStringList ReadLines(const QString& path) {
    return ReadTextLines(path);
}

// If the machine-id file cannot be opened, it is silently left unwritten. The descriptor is always
// written, with no overrides.
WatcherTest::WatcherTest() {
    QFile machineId(exeFolder() + QStringLiteral("machine-id"));
    if (machineId.open(QIODevice::WriteOnly)) {
        machineId.write("0123456789abcdef0123456789abcdef\n");
    }
    WriteCachedDescriptor();
}

// Without these resets, members would die in reverse declaration order, core before form. Here the
// window goes first while the logic it was given through SetLogic still exists.
WatcherTest::~WatcherTest() {
    form.reset();
    core.reset();
}

// Each override replaces the line sharing its text up to and including '=', or is appended when no
// line matches. For example, "Letolto Verzio=1.1.0" yields the key "Letolto Verzio=" and replaces
// "Letolto Verzio=1.0.0".
void WatcherTest::WriteCachedDescriptor(const QStringList& overrides) {
    QStringList lines{
        QStringLiteral("Kormalva Verzio=3.1.0"),
        QStringLiteral("kormalva Cim=http://127.0.0.1/kormalva/KorMalva310.zip"),
        QStringLiteral("Figyelo Verzio=1.0.3"),
        QStringLiteral("Figyelo Cim=http://127.0.0.1/kormalva/KMfigyelo"),
        QStringLiteral("Letolto Verzio=1.0.0"),
        QStringLiteral("Letolto Cim=http://127.0.0.1/kormalva/KMletolto"),
        QStringLiteral("Szöveges Üzenet=Jó napot!"),
        QStringLiteral("Kormalva Üzenet=Itt az új KorMalva, telepíthetem?"),
    };
    for (const QString& override : overrides) {
        const QString key = override.left(override.indexOf(u'=') + 1);
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const QString& l) { return l.startsWith(key); });
        if (line != lines.end()) {
            *line = override;
        } else {
            lines.append(override);
        }
    }
    WriteLines(exeFolder() + kDescriptorFileName, lines);
}

// Roots are numbered by the drives already added, so the first is "drive0/" and the second
// "drive1/". The product folder exists even when no installed descriptor is written. Every drive
// is reported as Fixed.
QString WatcherTest::AddProductDrive(const QStringList& installedLines) {
    const QString root = QString::fromStdString(drives_.folder()) +
                         QStringLiteral("drive%1/").arg(mounts.drives.size());
    QDir().mkpath(root + kProductFolderName);
    if (!installedLines.isEmpty()) {
        WriteLines(root + kProductFolderName + u'/' + kDescriptorFileName, installedLines);
    }
    mounts.drives.append(Drive{root, DriveType::Fixed});
    return root;
}

QString WatcherTest::settingsPath() const {
    return exeFolder() + kSettingsFileName;
}

void WatcherTest::WriteSetting(const QString& key, const QString& value) {
    // Keys beginning with "Pro" go to the proxy section; every other key goes to the main one.
    // Each call opens the settings file afresh.
    const bool proxy = key.startsWith(QStringLiteral("Pro"));
    SettingsFile(settingsPath()).WriteString(proxy ? kSectionProxy : kSectionMain, key, value);
}

void WatcherTest::WriteEstablishedSettings() {
    // Today(1) makes the next check due tomorrow by the fake clock.
    WriteSetting(kKeyMikor, Today(1));
    WriteSetting(kKeyPeriodus, QStringLiteral("1"));
    WriteSetting(kKeyKormalvaKonyvtar, kNo);
    WriteSetting(kKeyUzemMod, QStringLiteral("1"));
    WriteSetting(kKeyElozoVerzioMentese, kNo);
    WriteSetting(kKeyMentesekHelye, exeFolder() + QStringLiteral("Archiv/ElozoMentes/"));
    WriteSetting(kKeyLeoltesekHelye, exeFolder() + QStringLiteral("Archiv/"));
    for (const QString& flag : {kKeyUjVerzio, kKeyUjUzenet, kKeyUjFigyelo, kKeyUjLetolto}) {
        WriteSetting(flag, kNo);
    }
    WriteSetting(kKeyIdozites, QStringLiteral("2"));
    WriteSetting(kKeyLuffiKell, kYes);
}

QString WatcherTest::Setting(const QString& key, const QString& section) {
    // kMissing comes back for an absent key, so tests can tell absent from empty.
    return SettingsFile(settingsPath()).ReadString(section, key, kMissing);
}

QStringList WatcherTest::AgentLog() const {
    const QString path = exeFolder() + QStringLiteral("agent-log.txt");
    if (!QFile::exists(path)) {
        return {};
    }
    // Blank lines, including the one after the final newline, are dropped.
    return QString::fromUtf8(ReadBytes(path)).split(u'\n', Qt::SkipEmptyParts);
}

QString WatcherTest::Today(int plusDays) const {
    // Dates come from the fake clock, so they do not depend on when the test runs.
    return ShortDateText(clock.now.date().addDays(plusDays));
}

TForm1& WatcherTest::Start(const QString& argument) {
    const WatcherDeps deps{exeFolder(),
                           *watcherChannel,
                           *watcherLauncher,
                           dialogs,
                           clock,
                           mounts,
                           autostartFolderInUse,
                           exeFolder() + QStringLiteral("machine-id"),
                           QStringLiteral("http://www.example.hu")};
    // The lock is taken before the window exists. A failure is reported but does not stop the
    // start.
    auto lock = InstanceLock::TryAcquire(kWatcherInstanceName);
    EXPECT_NE(lock, nullptr);
    // The save dialog answers with chosenFolder joined to the suggested name ("/tmp/x" and "a.zip"
    // give "/tmp/x/a.zip"), or with an empty string when chosenFolder is empty.
    form = std::make_unique<TForm1>(tray, dialogs, [this](QWidget*, const QString& suggested) {
        return chosenFolder.isEmpty() ? QString() : chosenFolder + u'/' + suggested;
    });
    core = std::make_unique<WatcherCore>(deps, *form, std::move(lock));
    // The form gets its logic before FormCreate, so handlers fired during start-up find it.
    form->SetLogic(*core);
    core->FormCreate(argument);
    return *form;
}

void WatcherTest::ProcessEvents() {
    // Handles queued events for at most 50 ms.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

} // namespace km::test
