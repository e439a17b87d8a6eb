#pragma once

#include <QString>
#include <QStringView>

#include <exception>

namespace km {

// The most characters of an outside text that a log line, a label or a box shows; a path, or
// an error's text that mixes our own words with outside values, is shown whole up to the
// longer limit.
inline constexpr qsizetype kOutsideTextLimit = 200;
inline constexpr qsizetype kOutsideLineLimit = 1000;

// A text that came from outside without a signature (a server's status line or error, a name
// in an archive, a value read from a file), made fit to show: every run of characters that
// are not printable (controls, escape sequences, line and paragraph breaks, format and
// unassigned characters) becomes one space, the ends are trimmed, and a text longer than the
// limit is cut with "…". What remains can neither break a log line nor rewrite a terminal.
QString OutsideText(QStringView text, qsizetype limit = kOutsideTextLimit);

// A caught error's text as a log line, a label or a box shows it: through OutsideText, since
// it may carry a server's words, names in an archive or values read from files.
QString ShownErrorText(const std::exception& e);

} // namespace km
