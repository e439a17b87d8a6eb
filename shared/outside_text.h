#pragma once

#include <QString>
#include <QStringView>

namespace km {

// The most characters of an outside text that a log line, a label or a box shows; a path
// read from a file is shown whole up to the longer limit.
inline constexpr qsizetype kOutsideTextLimit = 200;
inline constexpr qsizetype kOutsidePathLimit = 1000;

// A text that came from outside without a signature (a server's status line or error, a name
// in an archive, a value read from a file), made fit to show: every run of characters that
// are not printable (controls, escape sequences, line and paragraph breaks, format and
// unassigned characters) becomes one space, the ends are trimmed, and a text longer than the
// limit is cut with "…". What remains can neither break a log line nor rewrite a terminal.
QString OutsideText(QStringView text, qsizetype limit = kOutsideTextLimit);

} // namespace km
