#pragma once

#include "shared/error.h"

#include <QString>

namespace km {

// What could not be done to a file.
enum class FileAction { Open, Create, Read, Write };

// The one form of a file error: "Cannot <action> file "<path>". <reason>", the reason left
// out when empty.
QString FileErrorText(FileAction action, const QString& path, const QString& reason = {});

// A km::Error carrying FileErrorText.
Error FileError(FileAction action, const QString& path, const QString& reason = {});

// The text of errno, for the reason of a failed system call.
QString ErrnoText(int errorNumber);

} // namespace km
