#pragma once

#include "files/file_descriptor.h"

#include <QString>

namespace km {

// The agent's log file: Windows-1250 lines ended by CR LF, appended, never truncated; a
// character outside the code page (a folder named in Cyrillic) is kept in the settings
// file's encoded form. Agents of several accounts of one exe folder write it at once: each
// line is appended whole under a lock taken for that line only.
class LogFile {
public:
    // Opens the file for appending, creating it when missing. Throws km::Error when it cannot
    // be opened.
    explicit LogFile(const QString& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Writes the whole line at once; a failed write goes unnoticed.
    void WriteLine(const QString& line);

private:
    FileDescriptor fd_;
};

} // namespace km
