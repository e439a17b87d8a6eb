/*
 * Reads version strings into three signed 32-bit numbers and compares them place by place. Every
 * public function parses both texts in full, so a bad number in either one throws ConversionError,
 * except in IsVersionText, which turns the throw into false.
 */
#include "shared/versions.h"

#include "shared/error.h"
#include "shared/outside_text.h"

#include <array>
#include <limits>

namespace km {
namespace {

// Signed 32-bit decimal with optional leading blanks and sign, nothing after the digits.
int ToInt32(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text.at(i) == u' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    const qsizetype firstDigit = i;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t ch = text.at(i).unicode();
        if (ch < u'0' || ch > u'9') {
            break;
        }
        value = value * 10 + (ch - u'0');
        // Stopping once the value passes INT_MAX+1 keeps the qint64 from overflowing. The loop
        // then ends before the text does, so the check below throws.
        if (value > qint64(std::numeric_limits<int>::max()) + 1) {
            break;
        }
    }
    // Only a negative number may reach INT_MAX+1, giving -2147483648.
    const qint64 limit = negative ? qint64(std::numeric_limits<int>::max()) + 1
                                  : qint64(std::numeric_limits<int>::max());
    // No digits, any trailing character ("1a", "1 ") or a value out of range throws.
    if (i == firstDigit || i != text.size() || value > limit) {
        throw ConversionError(
            QStringLiteral("'%1' is not a valid integer value").arg(OutsideText(text)));
    }
    return static_cast<int>(negative ? -value : value);
}

std::array<int, 3> VersionNumbers(const QString& version) {
    // Only a lower-case "v" is dropped.
    QString rest = version.startsWith(u'v') ? version.mid(1) : version;
    std::array<QString, 3> texts;
    for (int place = 0; place < 2; ++place) {
        const qsizetype dot = rest.indexOf(u'.');
        if (dot >= 0) {
            texts[place] = rest.left(dot);
            rest = rest.mid(dot + 1);
        } else {
            texts[place] = rest;
        }
    }
    texts[2] = rest;
    return {ToInt32(texts[0]), ToInt32(texts[1]), ToInt32(texts[2])};
}

} // namespace

bool IsVersionText(const QString& text) {
    try {
        VersionNumbers(text);
        return true;
    } catch (const ConversionError&) {
        return false;
    }
}

int VersionPart(const QString& text, int n) {
    const auto numbers = VersionNumbers(text);
    return n >= 1 && n <= 3 ? numbers[n - 1] : 0;
}

bool VersionIsNewer(const QString& candidate, const QString& baseline) {
    const auto c = VersionNumbers(candidate);
    const auto b = VersionNumbers(baseline);
    // Each place is compared on its own: candidate 1.9.0 against baseline 2.0.0 gives true from
    // the minor place.
    return c[0] > b[0] || c[1] > b[1] || c[2] > b[2];
}

bool VersionDiffers(const QString& a, const QString& b) {
    return VersionNumbers(a) != VersionNumbers(b);
}

bool VersionDiffersInEveryPart(const QString& a, const QString& b) {
    const auto x = VersionNumbers(a);
    const auto y = VersionNumbers(b);
    return x[0] != y[0] && x[1] != y[1] && x[2] != y[2];
}

} // namespace km
