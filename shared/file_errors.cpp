/*
 * Builds English error texts for failed file actions and wraps them in km::Error. ErrnoText turns
 * an errno value into text and handles kNotRegularFile itself, since strerror would not describe
 * it.
 */
#include "shared/file_errors.h"

#include "files/regular_file.h"

#include <cstring>

namespace km {
namespace {

QString ActionWord(FileAction action) {
    switch (action) {
    case FileAction::Open:
        return QStringLiteral("open");
    case FileAction::Create:
        return QStringLiteral("create");
    case FileAction::Read:
        return QStringLiteral("read");
    case FileAction::Write:
        return QStringLiteral("write");
    }
    // A value outside the four actions gives an empty word, "Cannot  file ...".
    return {};
}

} // namespace

QString FileErrorText(FileAction action, const QString& path, const QString& reason) {
    const QString text = QStringLiteral("Cannot %1 file \"%2\".").arg(ActionWord(action), path);
    // Read, "a.txt" and an empty reason give exactly: Cannot read file "a.txt".
    return reason.isEmpty() ? text : text + u' ' + reason;
}

Error FileError(FileAction action, const QString& path, const QString& reason) {
    return Error(FileErrorText(action, path, reason));
}

QString ErrnoText(int errorNumber) {
    // This code is checked before strerror because strerror has no text for it.
    if (errorNumber == kNotRegularFile) {
        return QStringLiteral("Not a regular file (a FIFO, a socket or a device)");
    }
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

} // namespace km
