/*
 * Builds the ZipError messages of the component, appending strerror text for a nonzero errno.
 */
#include "zip/zip_error.h"

#include <cstring>

namespace km {

ZipError FileNotFoundError(const std::string& fileName) {
    return ZipError("File \"" + fileName + "\" not found!");
}

ZipError CannotProcessError(const std::string& entryName) {
    // The trailing space is part of the message text.
    return ZipError("Cannot process this file: " + entryName + " ");
}

ZipError OpenFileError(const std::string& fileName, int errorNumber) {
    // Open and create failures join the reason with ". ", while StreamError uses ": ".
    return ZipError("Cannot open file \"" + fileName + "\". " + std::strerror(errorNumber));
}

ZipError CreateFileError(const std::string& fileName, int errorNumber) {
    return ZipError("Cannot create file \"" + fileName + "\". " + std::strerror(errorNumber));
}

ZipError DamagedEntryError(const std::string& entryName, const std::string& detail) {
    return ZipError("Entry \"" + entryName + "\" is damaged: " + detail);
}

ZipError StreamError(const std::string& what, int errorNumber) {
    // With no errno the message is the bare text, so a ReadError or WriteError for 0 only names
    // the file.
    if (errorNumber == 0) {
        return ZipError(what);
    }
    return ZipError(what + ": " + std::strerror(errorNumber));
}

ZipError ReadError(const std::string& fileName, int errorNumber) {
    return StreamError("Stream read error: \"" + fileName + "\"", errorNumber);
}

ZipError WriteError(const std::string& fileName, int errorNumber) {
    return StreamError("Stream write error: \"" + fileName + "\"", errorNumber);
}

} // namespace km
