#pragma once

#include <QString>
#include <QStringList>

namespace km {

// The watcher's reader and writer of the settings file, with the behaviour of an
// initialization-file profile: sections and keys match without regard to letter case, blanks
// around keys and values are ignored, every write reaches the file at once. A value that
// Windows-1250 cannot hold is stored in the encoded form of EncodeSettingValue.
class SettingsFile {
public:
    explicit SettingsFile(QString path) : path_(std::move(path)) {}

    const QString& Path() const { return path_; }

    // The stored value, or the default when the key (or the file) is missing.
    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // The stored value as a whole number; a value that is no whole number gives the default.
    int ReadInteger(const QString& section, const QString& key, int def) const;

    // Stores the value, creating the file, the section or the entry as needed. The file is
    // replaced atomically. Throws km::Error when it cannot be written.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);

private:
    QStringList ReadLinesOrEmpty() const;

    QString path_;
};

// The agent's reader of the settings file: the whole file as lines, each value found as
// NameValue finds it (without sections, blanks kept), a value stored in the encoded form of
// EncodeSettingValue decoded. Load throws km::Error when the file cannot be read.
class SectionlessSettings {
public:
    static SectionlessSettings Load(const QString& path);
    explicit SectionlessSettings(QStringList lines) : lines_(std::move(lines)) {}

    QString Value(const QString& key) const;

private:
    QStringList lines_;
};

} // namespace km
