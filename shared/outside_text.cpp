/*
 * Cleans an outside text for display in one pass over its code points, keeping printable ones and
 * folding each run of blanks or unprintable ones into a single space, then cutting to the limit.
 */
#include "shared/outside_text.h"

#include "shared/error.h"

#include <QChar>
#include <QList>

namespace km {
namespace {

const char32_t kEllipsis = U'\u2026';

bool Shows(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    case QChar::Separator_Space:
        return c == U' ';
    default:
        return true;
    }
}

} // namespace

QString OutsideText(QStringView text, qsizetype limit) {
    QList<char32_t> kept;
    bool gap = false;
    for (const char32_t c : text.toUcs4()) {
        if (!Shows(c) || c == U' ') {
            // A gap is remembered only after something was kept, and written only before the next
            // kept character, so leading and trailing runs vanish.
            gap = !kept.isEmpty();
            continue;
        }
        if (gap) {
            kept.append(U' ');
            gap = false;
        }
        kept.append(c);
    }
    if (limit > 0 && kept.size() > limit) {
        // The cut keeps limit − 1 characters plus the ellipsis: 250 kept with limit 200 gives 199
        // and "…", 200 in all.
        kept.resize(limit - 1);
        kept.append(kEllipsis);
    }
    return QString::fromUcs4(kept.constData(), kept.size());
}

QString ShownErrorText(const std::exception& e) {
    return OutsideText(ErrorText(e), kOutsideLineLimit);
}

} // namespace km
