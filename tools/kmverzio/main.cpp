// kmverzio: a look at the shared update contract from the command line, for makers and tests.
#include "shared/descriptor.h"
#include "shared/error.h"
#include "shared/file_errors.h"
#include "shared/keys.h"
#include "shared/settings_file.h"
#include "shared/versions.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

namespace {

// Writes the text as UTF-8, followed by a newline, to standard output.
void Print(const QString& text) {
    std::fputs((text + u'\n').toUtf8().constData(), stdout);
}

// Prints the three forms to stderr and returns 2; main falls back to it for any command or
// argument count it does not match.
int Usage() {
    std::fputs(
        "usage:\n"
        "  kmverzio versions DESCRIPTOR        the versions and addresses a descriptor offers\n"
        "  kmverzio compare A B                the three version rules applied to A and B\n"
        "  kmverzio setting FILE SECTION KEY   a settings value as the watcher and the agent read "
        "it\n",
        stderr);
    return 2;
}

// Prints the eight descriptor keys in this fixed order, one "key: value" line each; a load failure
// throws to main.
int Versions(const QString& path) {
    const auto descriptor = km::VersionDescriptor::Load(path);
    for (const QString& key : {km::kKeyKormalvaVerzio, km::kKeyKormalvaCim, km::kKeyFigyeloVerzio,
                               km::kKeyFigyeloCim, km::kKeyLetoltoVerzio, km::kKeyLetoltoCim,
                               km::kKeySzovegesUzenet, km::kKeyKormalvaUzenet}) {
        Print(key + QStringLiteral(": ") + descriptor.Value(key));
    }
    return 0;
}

QString YesNo(bool value) {
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// Asks the newer question both ways, since two equal versions answer no to both, then asks each
// difference rule once.
int Compare(const QString& a, const QString& b) {
    Print(QStringLiteral("%1 is newer than %2: %3").arg(a, b, YesNo(km::VersionIsNewer(a, b))));
    Print(QStringLiteral("%1 is newer than %2: %3").arg(b, a, YesNo(km::VersionIsNewer(b, a))));
    Print(QStringLiteral("differ: %1").arg(YesNo(km::VersionDiffers(a, b))));
    Print(
        QStringLiteral("differ in every part: %1").arg(YesNo(km::VersionDiffersInEveryPart(a, b))));
    return 0;
}

// An absent file throws an open error instead of letting either reader report a missing value.
int Setting(const QString& path, const QString& section, const QString& key) {
    if (!QFileInfo::exists(path)) {
        throw km::FileError(km::FileAction::Open, path);
    }
    const km::SettingsFile settings(path);
    // The watcher reads by section with kMissing as the fallback; the agent reads the key without
    // a section, and the brackets make an empty value visible.
    Print(QStringLiteral("watcher: ") + settings.ReadString(section, key, km::kMissing));
    Print(QStringLiteral("agent: [") + km::SectionlessSettings::Load(path).Value(key) + u']');
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    try {
        // Each command matches only with its exact argument count; anything else reaches Usage.
        if (args.size() == 2 && args[0] == QStringLiteral("versions")) {
            return Versions(args[1]);
        }
        if (args.size() == 3 && args[0] == QStringLiteral("compare")) {
            return Compare(args[1], args[2]);
        }
        if (args.size() == 4 && args[0] == QStringLiteral("setting")) {
            return Setting(args[1], args[2], args[3]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kmverzio: %s\n", e.what());
        return 1;
    }
    return Usage();
}
