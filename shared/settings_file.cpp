#include "shared/settings_file.h"

#include "shared/name_value.h"
#include "shared/setting_value.h"
#include "shared/text_file.h"

#include <QFileInfo>

#include <optional>

namespace km {
namespace {

std::optional<QString> SectionName(const QString& line) {
    const QString trimmed = line.trimmed();
    if (!trimmed.startsWith(u'[')) {
        return std::nullopt;
    }
    const qsizetype close = trimmed.indexOf(u']');
    if (close < 0) {
        return std::nullopt;
    }
    return trimmed.mid(1, close - 1).trimmed();
}

bool SameName(QStringView a, QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Where a key lives in the file: the section's header line and the entry line, -1 when absent.
struct Location {
    qsizetype section = -1;
    qsizetype sectionEnd = -1; // one past the last line that belongs to the section
    qsizetype entry = -1;
};

Location Find(const QStringList& lines, const QString& section, const QString& key) {
    Location at;
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (const auto name = SectionName(lines.at(i))) {
            if (inSection) {
                break;
            }
            inSection = SameName(*name, section);
            if (inSection) {
                at.section = i;
                at.sectionEnd = i + 1;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (!lines.at(i).trimmed().isEmpty()) {
            at.sectionEnd = i + 1;
        }
        const qsizetype eq = lines.at(i).indexOf(u'=');
        if (at.entry < 0 && eq >= 0 && SameName(QStringView(lines.at(i)).left(eq).trimmed(), key)) {
            at.entry = i;
        }
    }
    return at;
}

QString Unquote(const QString& value) {
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
        return value.mid(1, value.size() - 2);
    }
    return value;
}

} // namespace

QStringList SettingsFile::ReadLinesOrEmpty() const {
    if (!QFileInfo::exists(path_)) {
        return {};
    }
    try {
        return ReadTextLines(path_);
    } catch (const std::exception&) {
        // An unreadable profile reads like a missing one: every key gives its default.
        return {};
    }
}

QString SettingsFile::ReadString(const QString& section, const QString& key,
                                 const QString& def) const {
    const QStringList lines = ReadLinesOrEmpty();
    const Location at = Find(lines, section, key);
    if (at.entry < 0) {
        return def;
    }
    const QString& line = lines.at(at.entry);
    return DecodeSettingValue(Unquote(line.mid(line.indexOf(u'=') + 1).trimmed()));
}

int SettingsFile::ReadInteger(const QString& section, const QString& key, int def) const {
    bool ok = false;
    const int value = ReadString(section, key, QString()).toInt(&ok, 10);
    return ok ? value : def;
}

void SettingsFile::WriteString(const QString& section, const QString& key, const QString& value) {
    // A file that exists but cannot be read must not be replaced by one holding a single key.
    QStringList lines = QFileInfo::exists(path_) ? ReadTextLines(path_) : QStringList();
    // A value is one line; a line break in it would plant entries of its own.
    QString stored = value;
    stored.replace(u'\r', u' ').replace(u'\n', u' ');
    stored = EncodeSettingValue(stored);
    const Location at = Find(lines, section, key);
    if (at.entry >= 0) {
        const QString& line = lines.at(at.entry);
        lines[at.entry] = line.left(line.indexOf(u'=')).trimmed() + u'=' + stored;
    } else if (at.section >= 0) {
        lines.insert(at.sectionEnd, key + u'=' + stored);
    } else {
        lines.append(u'[' + section + u']');
        lines.append(key + u'=' + stored);
    }
    WriteTextLines(path_, lines);
}

SectionlessSettings SectionlessSettings::Load(const QString& path) {
    return SectionlessSettings(NameValueFile::Load(path).Lines());
}

QString SectionlessSettings::Value(const QString& key) const {
    return DecodeSettingValue(NameValue(lines_, key));
}

void SettingsFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

} // namespace km
