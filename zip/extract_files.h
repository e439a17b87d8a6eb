#pragma once

#include "platform/process_umask.h"

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace km {

void WriteAll(int fd, std::string_view data, const std::string& target);

// Writes a new file through write(fd) beside target and renames it over target (or a
// symbolic link standing there) only when complete, so a failure leaves the target as it was.
// The file is named ".kmzip-XXXXXX" and locked while it is written.
void WriteExtractedFile(const std::string& target, mode_t mode,
                        const std::function<void(int fd)>& write);

// Removes the ".kmzip-XXXXXX" files an interrupted extraction left in folder (those that no
// running extraction holds locked).
void RemoveLeftoverTempFiles(const std::string& folder);
// Whether a file name is that of an extraction's temporary file.
bool IsExtractionTempName(std::string_view name);

} // namespace km
