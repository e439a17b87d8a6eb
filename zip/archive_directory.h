#pragma once

#include "zip/archive_entry.h"
#include "zip/entry_names.h"
#include "zip/records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace km {

// What the open archive's directory says: its entries in directory order with their names and
// problems, the end record with where it lies, and the archive comment. The reader fills it,
// the writers change it as they change the file.
class ArchiveDirectory {
public:
    explicit ArchiveDirectory(TArchiveEntries& entries) : entries_(entries) {}
    ArchiveDirectory(const ArchiveDirectory&) = delete;
    ArchiveDirectory& operator=(const ArchiveDirectory&) = delete;

    // Entries.
    int Count() const { return entries_.Count(); }
    TArchiveEntry& At(int index) { return entries_.Items(index); }
    const TArchiveEntry& At(int index) const { return entries_.Items(index); }
    // A new last entry, its name decoded by the legacy encoding.
    TArchiveEntry& Append(const TCentralDirectoryFile& central, const TLocalFile& local);
    // As Append, for an entry just written: it keeps the exact date it was given.
    TArchiveEntry& AppendWritten(const TCentralDirectoryFile& central, const TLocalFile& local,
                                 TDateTime date);
    void Reserve(size_t count) { entries_.items_.reserve(count); }
    void DropLast();
    std::unique_ptr<TArchiveEntry> Take(int index);
    void Insert(int index, std::unique_ptr<TArchiveEntry> entry);
    void Clear();
    void SetIsZipFile(bool value) { entries_.isZipFile_ = value; }
    bool IsZipFile() const { return entries_.isZipFile_; }

    // Names, by their stored form (letter case counts).
    int IndexOfName(const std::string& name) const;
    bool HasName(const std::string& name) const;
    void SetLegacyEncoding(const std::string& encoding) { legacyEncoding_ = encoding; }

    // Changes of an entry's records.
    void SetProblem(TArchiveEntry& entry, const std::string& problem) { entry.problem_ = problem; }
    void SetLocalRecord(TArchiveEntry& entry, const TLocalFile& local) { entry.local_ = local; }
    void SetLocalOffset(TArchiveEntry& entry, uint64_t offset);
    void SetDataDescriptorSize(TArchiveEntry& entry, size_t size) {
        entry.descriptorSize_ = static_cast<uint8_t>(size);
    }
    static size_t DataDescriptorSize(const TArchiveEntry& entry) { return entry.descriptorSize_; }
    void SetData(TArchiveEntry& entry, uint32_t crc32, uint64_t compressedSize,
                 uint64_t uncompressedSize);

    // Problems: marks the entries whose local records share bytes or reach into the central
    // directory at directoryOffset.
    void MarkOverlaps(uint64_t directoryOffset, uint64_t fileSize);
    bool BadEntriesFound() const { return badEntriesFound_; }
    void SetBadEntriesFound(bool value) { badEntriesFound_ = value; }

    // The central directory of the entries as it is to be written.
    const std::string& CentralDirectoryBytes();

    // The end record as it lies in the file: its position, the comment's position and bytes,
    // and the bytes in front of the archive (a self-extracting stub), added to every offset.
    TZipEndRecord EndRecord;
    uint64_t EndRecordPosition = 0;
    uint64_t CommentPosition = 0;
    std::string CommentBytes;
    uint64_t LeadingBytes = 0;

private:
    void ForgetName(const std::string& key);

    TArchiveEntries& entries_;
    // Stored names with their number of occurrences, for fast lookups.
    std::unordered_map<std::string, int> nameCounts_;
    std::string legacyEncoding_ = kDefaultLegacyEncoding;
    bool badEntriesFound_ = false;
    // The serialized central directory while it is known to match the entries.
    std::string centralDirectory_;
    bool centralDirectoryValid_ = false;
};

} // namespace km
