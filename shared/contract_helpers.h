#pragma once

#include <QString>

namespace km {

// The text after the last "/" or "\" of a URL or path; the whole text when it holds neither,
// empty when it ends with one. A query after the last "/" stays part of the result.
QString UrlFileName(const QString& text);

// True when the file cannot be had for exclusive writing: missing, not writable, a running
// executable, or held open by any other process.
bool FileInUse(const QString& path);

// The value of "Kormalva Verzio" in folder + "Verzio.txt" (empty when the key is missing),
// or "xxx" when that file cannot be read. The folder ends with '/'.
QString InstalledVersion(const QString& folder);

// The product folder on a product drive: the drive root's entry named like "Kormalva" without
// regard to letter case (the exact spelling preferred), as drive root + name + '/'; empty when
// the drive holds none.
QString ProductFolderOnDrive(const QString& driveRoot);

// True when a text taken from a version descriptor can serve as one file or folder name: not
// empty, not "." or "..", and without "/", "\", ":" or NUL.
bool IsSingleName(const QString& name);

} // namespace km
