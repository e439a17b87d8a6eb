#pragma once

#include "files/file_descriptor.h"

#include <QString>

#include <functional>
#include <string_view>

namespace km::kmkiado {

// The longest line of an access log that is read; a longer one is skipped whole. nginx writes
// a request line of up to its largest header buffer (8 KiB by default) plus the referer and the
// user agent of the same size.
inline constexpr size_t kMaxAccessLogLine = 32 * 1024;

// An access log named on the command line, plain or gzip-compressed (told by its first bytes,
// not its name, since rotation names vary), read line by line in bounded memory.
class AccessLogFile {
public:
    // Opens the file (a link at its name followed: the user named it). Throws km::Error naming
    // the file when it is missing, unreadable or no regular file.
    explicit AccessLogFile(const QString& path);

    // Calls line for every line without its line end (LF or CR LF), or tooLong for a line
    // longer than kMaxAccessLogLine. Throws km::Error naming the file when it cannot be read
    // or its compressed data is damaged or cut short.
    void ReadLines(const std::function<void(std::string_view)>& line,
                   const std::function<void()>& tooLong);

private:
    QString path_;
    FileDescriptor fd_;
};

} // namespace km::kmkiado
