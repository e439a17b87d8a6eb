#pragma once

#include <QString>
#include <QStringList>

namespace km {

// Index of the first line whose text before its first '=' equals the key, ignoring letter
// case; -1 when none. Lines without '=' (section lines among them) never match.
qsizetype IndexOfName(const QStringList& lines, const QString& key);

// The rest of that line after its first '=', blanks included; empty text when no line matches.
QString NameValue(const QStringList& lines, const QString& key);

// The agent's way of reading a settings or descriptor file: the whole file as lines, each
// time a value is needed. Throws km::Error when the file cannot be read.
class NameValueFile {
public:
    static NameValueFile Load(const QString& path);
    explicit NameValueFile(QStringList lines) : lines_(std::move(lines)) {}

    QString Value(const QString& key) const { return NameValue(lines_, key); }
    const QStringList& Lines() const { return lines_; }

private:
    QStringList lines_;
};

} // namespace km
