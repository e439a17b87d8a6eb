#pragma once

#include <QString>

namespace km {

// How a settings value is stored in the Windows-1250 settings file. A value the code page
// holds is stored as it is, so files written on Windows read the same. Any other value (a
// folder named in Cyrillic, for instance) is stored as "=?UTF-8?B?" + base64 of its UTF-8
// bytes + "?=", a form no Windows path or flag word takes; so is a value that would itself
// read as that form.
QString EncodeSettingValue(const QString& value);

// The value a stored text stands for: the encoded form decoded, any other text as it is.
QString DecodeSettingValue(const QString& stored);

} // namespace km
