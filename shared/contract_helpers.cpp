/*
 * Finds a product folder and its installed descriptor on disk without regard to letter case, reads
 * the installed version, and checks names taken from descriptors or URLs. Each case-insensitive
 * lookup goes through one private matcher, which prefers the exact spelling.
 */
#include "shared/contract_helpers.h"

#include "shared/descriptor.h"
#include "shared/keys.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFileInfo>

namespace km {
namespace {

// The folder's entry of that name in any letter case, the exact spelling preferred; empty when
// there is none.
QString EntryIgnoringCase(const QString& folder, const QString& name, QDir::Filters kind) {
    const QDir dir(folder);
    const QFileInfo exact(dir.filePath(name));
    // The exact name is tried first, so when several entries differ only in case, the one spelled
    // as asked wins. kind decides whether a folder or a file must match.
    if (exact.exists() && (kind == QDir::Dirs ? exact.isDir() : exact.isFile())) {
        return name;
    }
    // Hidden entries are listed as well, so a name that starts with a dot can still be matched.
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

QString InstalledDescriptorPath(const QString& folder) {
    const QString name = EntryIgnoringCase(folder, kDescriptorFileName, QDir::Files);
    // With no match, the default spelling is appended anyway, so the returned path may not exist.
    return folder + (name.isEmpty() ? kDescriptorFileName : name);
}

QString InstalledVersion(const QString& folder) {
    try {
        // Any std::exception from loading becomes kVersionUnknown, so callers always get a text
        // and never an exception.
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

bool IsSingleName(const QString& name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(u':') && !name.contains(u'\0');
}

} // namespace km
