#pragma once

#include <QString>

namespace km {

// The n-th number (1 major, 2 minor, 3 release) of a version string: an optional lower-case
// "v", then up to three decimal numbers joined by "."; "1.2" reads as (1, 2, 2) and "7" as
// (7, 7, 7). All three numbers are converted on every call, so one bad number fails every n;
// any n other than 1 to 3 gives 0. Throws km::ConversionError naming the text that failed.
int VersionPart(const QString& text, int n);

// True when VersionPart can read the text (the rules below would not throw on it).
bool IsVersionText(const QString& text);

// True when any of the candidate's numbers is greater than the baseline's at the same place,
// major first; a smaller number at a higher place does not end the test.
bool VersionIsNewer(const QString& candidate, const QString& baseline);

// True when a and b differ in at least one of the three numbers.
bool VersionDiffers(const QString& a, const QString& b);

// True only when a and b differ in all three numbers.
bool VersionDiffersInEveryPart(const QString& a, const QString& b);

} // namespace km
