#include "agent/http_client.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

namespace km {
namespace {

// Far above what servers send (nginx: 20 bytes, a date: 29), far below a header line's cap.
constexpr qsizetype kValidatorLimit = 200;

bool Sendable(const QByteArray& value) {
    return value.size() <= kValidatorLimit &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// An opaque tag in quotes, with no blank or quote inside.
bool QuotedTag(const QByteArray& etag) {
    const QByteArray tag = etag.startsWith("W/") ? etag.mid(2) : etag;
    return tag.size() >= 2 && tag.startsWith('"') && tag.endsWith('"') && tag.count('"') == 2 &&
           !tag.contains(' ');
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); invalid for any other form. Both dates
// compared are GMT, so the zone is left aside.
QDateTime HttpDate(const QByteArray& text) {
    return QLocale::c().toDateTime(QString::fromLatin1(text.trimmed()),
                                   QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

} // namespace

HttpValidators HttpValidators::Checked(const QByteArray& etag, const QByteArray& lastModified) {
    HttpValidators validators;
    if (Sendable(etag) && QuotedTag(etag)) {
        validators.etag = etag;
    }
    if (Sendable(lastModified)) {
        validators.lastModified = lastModified.trimmed();
    }
    return validators;
}

HttpValidators HttpValidators::OfResponse(const QByteArray& etag, const QByteArray& lastModified,
                                          const QByteArray& date) {
    const QDateTime modified = HttpDate(lastModified);
    const QDateTime served = HttpDate(date);
    const bool strongDate = modified.isValid() && served.isValid() && modified.secsTo(served) >= 1;
    return Checked(etag, strongDate ? lastModified : QByteArray());
}

QByteArray HttpValidators::RangeValidator() const {
    // A weak ETag may name a file whose bytes changed, so it never guards a range.
    if (!etag.isEmpty() && !etag.startsWith("W/")) {
        return etag;
    }
    return lastModified;
}

} // namespace km
