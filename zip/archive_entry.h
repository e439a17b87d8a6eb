#pragma once

#include "zip/dos_time.h"
#include "zip/records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace km {

enum TZipSaveMethod : int { FastSave = 0, RebuildAll = 1 };

enum TZipCompressionType : int {
    ctNormal = 0,
    ctMaximum = 1,
    ctFast = 2,
    ctSuperFast = 3,
    ctNone = 4,
    ctUnknown = 5
};

enum TOverwriteAction : int { oaSkip = 0, oaSkipAll = 1, oaOverwrite = 2, oaOverwriteAll = 3 };

// MS-DOS attribute bits in the low byte of an entry's attributes.
inline constexpr uint32_t faReadOnly = 0x01;
inline constexpr uint32_t faHidden = 0x02;
inline constexpr uint32_t faSysFile = 0x04;
inline constexpr uint32_t faDirectory = 0x10;
inline constexpr uint32_t faArchive = 0x20;

class TArchive;

// One entry of the archive, as its central directory describes it.
class TArchiveEntry {
public:
    TArchiveEntry(const TCentralDirectoryFile& central, const TLocalFile& local,
                  const std::string& name);

    const TCentralDirectoryFile& CentralRecord() const { return central_; }
    const TLocalFile& LocalRecord() const { return local_; }
    // The name in UTF-8 (the stored bytes are CentralRecord().FileName).
    const std::string& FileName() const { return name_; }
    // Why the entry cannot be extracted as it lies in the archive (its local header missing,
    // its record overlapping another), or empty.
    const std::string& Problem() const { return problem_; }
    bool Encrypted() const { return encrypted_; }
    bool IsFolder() const { return folder_; }
    TDateTime Date() const { return date_; }
    TZipCompressionType CompressionType() const { return compressionType_; }
    // Low 16 bits: MS-DOS attributes; high 16 bits: the Unix mode when the entry carries one.
    uint32_t Attributes() const { return central_.ExternalAttributes; }
    // The Unix mode (type and permission bits) when a Unix host wrote one, else 0.
    uint32_t UnixMode() const;
    // Local header, name, extra field, data and data descriptor as they lie in the archive.
    uint64_t LocalRecordSize() const;
    uint64_t CentralRecordSize() const;

private:
    friend class ArchiveDirectory;

    TCentralDirectoryFile central_;
    std::string name_;
    // The stored form of the name, by which entries are looked up (letter case counts).
    std::string key_;
    std::string problem_;
    TLocalFile local_;
    bool encrypted_ = false;
    bool folder_ = false;
    TDateTime date_;
    TZipCompressionType compressionType_ = ctUnknown;
    // The data descriptor after the data (flag bit 3): 12 or 16 bytes, 20 or 24 with ZIP64 sizes.
    uint8_t descriptorSize_ = 0;
};

// The entries of the open archive in central directory order.
class TArchiveEntries {
public:
    explicit TArchiveEntries(TArchive& owner) : owner_(owner) {}
    int Count() const { return static_cast<int>(items_.size()); }
    TArchiveEntry& Items(int index) { return *items_.at(static_cast<size_t>(index)); }
    const TArchiveEntry& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }
    TArchiveEntry& operator[](int index) { return Items(index); }
    TArchive& Owner() const { return owner_; }
    // Whether the last load found a ZIP archive.
    bool IsZipFile() const { return isZipFile_; }

private:
    friend class ArchiveDirectory;
    TArchive& owner_;
    std::vector<std::unique_ptr<TArchiveEntry>> items_;
    bool isZipFile_ = false;
};

} // namespace km
