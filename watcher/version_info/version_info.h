#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>

namespace km {

// The watcher's own version resource, read into one record.
struct TVersionInfo {
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint16_t Release = 0;
    std::uint16_t Build = 0;
    QString Translation;
    QString CompanyName;
    QString FileDescription;
    QString FileVersion;
    QString InternalName;
    QString LegalNotice;
    QString LegalTrademarks;
    QString OriginalFilename;
    QString ProductName;
    QString ProductVersion;
    QString Comments;
};

extern TVersionInfo AppVersion;
extern bool VersionLoaded;

// Clears AppVersion and VersionLoaded, then loads the program's own resource.
void ReloadVersionInfo();
// Fills AppVersion from the program's resource 1 of type RT_VERSION.
void LoadVersionInfo();
// Fills AppVersion from this VS_VERSIONINFO block; an empty, truncated or malformed block
// leaves AppVersion and VersionLoaded as they are.
void LoadVersionInfo(std::span<const std::byte> block);

// Major.Minor.Release of AppVersion, such as "1.0.3".
QString OwnVersionText();

} // namespace km
