#pragma once

#include <QString>

namespace km {

// The agent's log file: Windows-1250 lines ended by CR LF, appended, never truncated; a
// character outside the code page (a folder named in Cyrillic) is kept in the settings
// file's encoded form. While it is open no second writer can open it.
class LogFile {
public:
    // Opens the file for appending, creating it when missing. Throws km::Error when it cannot
    // be opened or another process holds it.
    explicit LogFile(const QString& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Writes the whole line at once; a failed write goes unnoticed.
    void WriteLine(const QString& line);

private:
    int fd_ = -1;
};

} // namespace km
