#pragma once

#include "zip/records.h"

#include <string>
#include <string_view>

namespace km {

// Legacy code pages in which archives made on Windows store names without the UTF-8 flag, named
// as iconv knows them.
inline constexpr const char* kDefaultLegacyEncoding = "CP1250";
bool IsKnownEncoding(const std::string& encoding);
// The iconv name of a Windows code page number ("CP866", "KOI8-R" for 20866), or empty when
// iconv knows none.
std::string CodePageEncoding(int codePage);

// General purpose flag bit 11: the name and comment are UTF-8.
inline constexpr uint16_t kUtf8Flag = 1u << 11;

bool IsValidUtf8(std::string_view text);
// The bytes of a name in the given legacy encoding as UTF-8.
std::string DecodeLegacyName(std::string_view raw, const std::string& encoding);
// The UTF-8 name of a central record: its bytes when the UTF-8 flag is set, else the Unicode
// path extra field when its checksum matches the stored bytes, else the bytes when they are
// valid UTF-8, else the bytes read in the legacy code page.
std::string DecodeEntryName(const TCentralDirectoryFile& central, const std::string& encoding);

inline constexpr const char* kControlCharacterProblem = "its name holds a control character";
// NUL, C0 and C1 control characters and DEL, which no file name here should hold.
bool HasControlCharacter(std::string_view name);
// The name with every control character written as \xNN, safe to print and to log.
std::string PrintableName(std::string_view name);
// Whether a stored name needs the UTF-8 flag (it holds a byte beyond ASCII).
bool NeedsUtf8Flag(std::string_view name);

} // namespace km
