#pragma once

#include <stdexcept>
#include <string>

namespace km {

// Every failure of the ZIP component; what() is UTF-8 text meant for a log or a user.
class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "File "x" not found!"
ZipError FileNotFoundError(const std::string& fileName);
// "Cannot process this file: x " (the stored name followed by one space)
ZipError CannotProcessError(const std::string& entryName);
// "Cannot open file "x". reason"
ZipError OpenFileError(const std::string& fileName, int errorNumber);
// "Cannot create file "x". reason"
ZipError CreateFileError(const std::string& fileName, int errorNumber);
// "Entry "x" is damaged: detail"
ZipError DamagedEntryError(const std::string& entryName, const std::string& detail);
// A read or write of an open file failed: "Stream read error: reason" and the like.
ZipError StreamError(const std::string& what, int errorNumber);
// The same naming the file: "Stream write error: "x": reason".
ZipError ReadError(const std::string& fileName, int errorNumber);
ZipError WriteError(const std::string& fileName, int errorNumber);

} // namespace km
