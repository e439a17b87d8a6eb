#pragma once

#include <QString>

namespace km {

// The text after the last "/" or "\" of a URL or path; the whole text when it holds neither,
// empty when it ends with one. A query after the last "/" stays part of the result.
QString UrlFileName(const QString& text);

// The installed descriptor of a product folder (ending with '/'): its file named like
// "Verzio.txt" in any letter case (the exact spelling preferred), else folder + "Verzio.txt".
QString InstalledDescriptorPath(const QString& folder);

// The value of "Kormalva Verzio" in the installed descriptor (empty when the key is missing),
// or "xxx" when that file cannot be read. The folder ends with '/'.
QString InstalledVersion(const QString& folder);

// The product folder on a product drive: the drive root's entry named like "Kormalva" without
// regard to letter case (the exact spelling preferred), as drive root + '/' (added when the
// drive lacks it) + name + '/'; empty when the drive holds none.
QString ProductFolderOnDrive(const QString& drive);

// True when a text taken from a version descriptor can serve as one file or folder name: not
// empty, not "." or "..", and without "/", "\", ":" or NUL.
bool IsSingleName(const QString& name);

} // namespace km
