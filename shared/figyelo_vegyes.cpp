/*
 * Helpers for the watcher. A blocking wait polls for a window to appear or vanish through an
 * injected probe and Clock. The descriptor and the product folder are found in any letter case.
 * The installed version is read with a fallback text, and a file name is cut from a URL or path.
 */
#include "shared/figyelo_vegyes.h"

#include "shared/descriptor.h"
#include "shared/keys.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFileInfo>

namespace km {
namespace {

constexpr int kPollMs = 300;
constexpr int kWaitLimitMs = 20000;

bool WaitFor(const QString& caption, const WindowProbe& exists, Clock& clock, bool present) {
    // There is one look before any pause and another after each 300 ms pause. After 66 pauses
    // (19,800 ms) the last look that still counts is made. The 67th pause makes waited 20,100,
    // which ends the loop and gives false even if that final look succeeds.
    int waited = 0;
    bool holds = exists(caption) == present;
    while (!holds && waited < kWaitLimitMs) {
        clock.Sleep(kPollMs);
        waited += kPollMs;
        holds = exists(caption) == present;
    }
    return waited < kWaitLimitMs;
}

// The folder's entry of that name in any letter case, the exact spelling preferred; empty when
// there is none.
QString EntryIgnoringCase(const QString& folder, const QString& name, QDir::Filters kind) {
    // The exact name is tried first so that its spelling wins among entries differing only in
    // case. Otherwise the first case-insensitive match in the listing is used, hidden entries
    // included.
    const QDir dir(folder);
    const QFileInfo exact(dir.filePath(name));
    if (exact.exists() && (kind == QDir::Dirs ? exact.isDir() : exact.isFile())) {
        return name;
    }
    for (const QString& entry : dir.entryList(kind | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0) {
            return entry;
        }
    }
    return {};
}

} // namespace

QString UrlFileName(const QString& text) {
    const qsizetype slash = text.lastIndexOf(u'/');
    QString rest = slash >= 0 ? text.mid(slash + 1) : text;
    const qsizetype backslash = rest.lastIndexOf(u'\\');
    return backslash >= 0 ? rest.mid(backslash + 1) : rest;
}

bool WaitForWindow(const QString& caption, const WindowProbe& exists, Clock& clock) {
    return WaitFor(caption, exists, clock, true);
}

bool WaitForWindowGone(const QString& caption, const WindowProbe& exists, Clock& clock) {
    return WaitFor(caption, exists, clock, false);
}

QString InstalledDescriptorPath(const QString& folder) {
    const QString name = EntryIgnoringCase(folder, kDescriptorFileName, QDir::Files);
    // With no matching entry the exact name is still used, so the caller gets a path whose reading
    // fails later.
    return folder + (name.isEmpty() ? kDescriptorFileName : name);
}

QString InstalledVersion(const QString& folder) {
    try {
        // Any exception, a missing file included, gives the unknown-version text. A missing key
        // gives an empty value instead.
        return VersionDescriptor::Load(InstalledDescriptorPath(folder)).Value(kKeyKormalvaVerzio);
    } catch (const std::exception&) {
        return kVersionUnknown;
    }
}

QString ProductFolderOnDrive(const QString& drive) {
    if (drive.isEmpty()) {
        return {};
    }
    // A drive edited by hand may lack its trailing separator.
    const QString root = drive.endsWith(u'/') ? drive : drive + u'/';
    const QString name = EntryIgnoringCase(root, kProductFolderName, QDir::Dirs);
    return name.isEmpty() ? QString() : root + name + u'/';
}

} // namespace km
