/*
 * Loads, edits and saves a version descriptor as name=value lines kept in file order, and marks
 * the installed copy after an install. MarkInstalledDescriptor reads the file, strips any marker
 * already on the version so it is not added twice, puts the marker in front and saves the result.
 * An unreadable file is replaced by a new descriptor holding only the marked fallback version. The
 * two display helpers only look at the marker, for text the watcher shows.
 */
#include "shared/descriptor.h"

#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/text_file.h"

namespace km {

VersionDescriptor VersionDescriptor::Load(const QString& path) {
    return VersionDescriptor(ReadTextLines(path));
}

void VersionDescriptor::Save(const QString& path) const {
    WriteTextLines(path, lines_);
}

QString VersionDescriptor::Value(const QString& key) const {
    return NameValue(lines_, key);
}

void VersionDescriptor::SetValue(const QString& key, const QString& value) {
    const qsizetype index = IndexOfName(lines_, key);
    if (index < 0) {
        lines_.append(key + u'=' + value);
        return;
    }
    // Everything up to and including the first '=' is kept, so only the value changes and the name
    // keeps its spelling: "A=1" set to "2" becomes "A=2".
    QString& line = lines_[index];
    line = line.left(line.indexOf(u'=') + 1) + value;
}

QString MarkInstalledDescriptor(const QString& path, const QString& fallbackVersion) {
    VersionDescriptor installed;
    QString version;
    try {
        installed = VersionDescriptor::Load(path);
        // Already marked when the release brought no descriptor of its own: marked once.
        version = WithoutInstalledMarker(installed.Value(kKeyKormalvaVerzio));
    } catch (const std::exception&) {
        // Starts from an empty descriptor so the saved file holds the version key alone.
        installed = VersionDescriptor();
        version = fallbackVersion;
    }
    // Save throws km::Error on a failed write, and that error reaches the caller.
    installed.SetValue(kKeyKormalvaVerzio, kInstalledMarker + version);
    installed.Save(path);
    return version;
}

QString WithoutInstalledMarker(const QString& installed) {
    return installed.startsWith(kInstalledMarker) ? installed.mid(kInstalledMarker.size())
                                                  : installed;
}

QString InstalledVersionDisplay(const QString& installed) {
    // kVersionUnknown is what InstalledVersion returns for an unreadable descriptor.
    if (installed == kVersionUnknown) {
        return kEarlyProductText;
    }
    if (installed.startsWith(kInstalledMarker)) {
        return installed.mid(kInstalledMarker.size()) + QStringLiteral(" +");
    }
    return installed;
}

} // namespace km
