/*
 * Finds name=value lines in a file's lines without regard to sections; the first matching line
 * wins.
 */
#include "shared/name_value.h"

#include "shared/text_file.h"

namespace km {

qsizetype IndexOfName(const QStringList& lines, const QString& key) {
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        const qsizetype eq = line.indexOf(u'=');
        // The name is not trimmed, so with key Mikor the line "Mikor =5" does not match while
        // "mikor=5" does.
        if (eq >= 0 && QStringView(line).left(eq).compare(key, Qt::CaseInsensitive) == 0) {
            return i;
        }
    }
    return -1;
}

QString NameValue(const QStringList& lines, const QString& key) {
    const qsizetype index = IndexOfName(lines, key);
    if (index < 0) {
        return {};
    }
    const QString& line = lines.at(index);
    // The split is at the first '=' only, so "a=b=c" gives "b=c".
    return line.mid(line.indexOf(u'=') + 1);
}

NameValueFile NameValueFile::Load(const QString& path) {
    return NameValueFile(ReadTextLines(path));
}

} // namespace km
