#pragma once

#include <QString>
#include <QStringList>

namespace km {

// A version descriptor (Verzio.txt): name=value lines kept in the order read.
class VersionDescriptor {
public:
    VersionDescriptor() = default;
    explicit VersionDescriptor(QStringList lines) : lines_(std::move(lines)) {}

    // Throws km::Error when the file cannot be read.
    static VersionDescriptor Load(const QString& path);
    // Writes every line ended by CR LF, in Windows-1250, replacing the file atomically.
    void Save(const QString& path) const;

    QString Value(const QString& key) const;
    // Sets the value on the key's line in place; a missing key becomes a new last line.
    void SetValue(const QString& key, const QString& value);

    const QStringList& Lines() const { return lines_; }

private:
    QStringList lines_;
};

// Marks the installed descriptor at path after an install: "Kormalva Verzio" gets the
// installed marker in front of its value, every other line kept. When the file cannot be read
// it is written anew with the single line "Kormalva Verzio=_" + fallbackVersion. Returns the
// version text without the marker (what the watcher shows followed by " +"). Throws km::Error
// when the file cannot be written.
QString MarkInstalledDescriptor(const QString& path, const QString& fallbackVersion);

// An installed descriptor's version without the installed marker in front.
QString WithoutInstalledMarker(const QString& installed);

// The installed product version as the watcher shows it: "xxx" as the early-product text, a
// marked value without its marker and with " +" appended, anything else unchanged.
QString InstalledVersionDisplay(const QString& installed);

// Shown when the stored product drive holds no product folder.
inline const QString kNoProductInstalledText = QStringLiteral("Nincs Kormalva telepítve a gépre");
inline const QString kEarlyProductText = QStringLiteral("Korai KorMalva, verziója ismeretlen");

} // namespace km
