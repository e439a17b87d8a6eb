/*
 * Keeps the entry list of an open archive together with a count of entries per stored name and a
 * cached serialization of the central directory. Each change to the set or order of entries, or to
 * a central record's fields, marks the cache stale, and CentralDirectoryBytes rebuilds it from the
 * entries on its next call. Append alone extends a valid cache in place, since its record belongs
 * at the end. MarkOverlaps checks the local records' byte ranges against one another and against
 * the central directory.
 */
#include "zip/archive_directory.h"

#include "zip/entry_names.h"
#include "zip/names.h"

#include <algorithm>
#include <vector>

namespace km {

TArchiveEntry& ArchiveDirectory::Append(const TCentralDirectoryFile& central,
                                        const TLocalFile& local) {
    entries_.items_.push_back(
        std::make_unique<TArchiveEntry>(central, local, DecodeEntryName(central, legacyEncoding_)));
    TArchiveEntry& entry = *entries_.items_.back();
    // Names are counted rather than kept in a set, so several entries may share a stored name.
    ++nameCounts_[entry.key_];
    if (centralDirectoryValid_) {
        AppendCentralRecord(centralDirectory_, central);
    }
    return entry;
}

TArchiveEntry& ArchiveDirectory::AppendWritten(const TCentralDirectoryFile& central,
                                               const TLocalFile& local, TDateTime date) {
    TArchiveEntry& entry = Append(central, local);
    entry.date_ = date;
    return entry;
}

// Expects at least one entry; as with Take, the cache is marked stale because its last record no
// longer matches.
void ArchiveDirectory::DropLast() {
    ForgetName(entries_.items_.back()->key_);
    entries_.items_.pop_back();
    centralDirectoryValid_ = false;
}

// index must lie in [0, Count()). The entry is handed back so that a caller whose change fails can
// Insert it at the same place.
std::unique_ptr<TArchiveEntry> ArchiveDirectory::Take(int index) {
    const auto position = entries_.items_.begin() + index;
    std::unique_ptr<TArchiveEntry> taken = std::move(*position);
    entries_.items_.erase(position);
    ForgetName(taken->key_);
    centralDirectoryValid_ = false;
    return taken;
}

void ArchiveDirectory::Insert(int index, std::unique_ptr<TArchiveEntry> entry) {
    ++nameCounts_[entry->key_];
    entries_.items_.insert(entries_.items_.begin() + index, std::move(entry));
    centralDirectoryValid_ = false;
}

void ArchiveDirectory::Clear() {
    entries_.items_.clear();
    nameCounts_.clear();
    centralDirectoryValid_ = false;
}

// The count is lowered and the name erased at zero, so HasName turns false only when the last
// entry of that name goes: two "a/" entries give a count of 2, and taking one leaves 1.
void ArchiveDirectory::ForgetName(const std::string& key) {
    auto found = nameCounts_.find(key);
    if (found != nameCounts_.end() && --found->second == 0) {
        nameCounts_.erase(found);
    }
}

// A name absent from the map is answered at once; a present one is found by a scan, which yields
// the first matching entry in directory order.
int ArchiveDirectory::IndexOfName(const std::string& name) const {
    const std::string wanted = ToArchiveName(name);
    if (nameCounts_.find(wanted) == nameCounts_.end()) {
        return -1;
    }
    for (int i = 0; i < Count(); ++i) {
        if (At(i).key_ == wanted) {
            return i;
        }
    }
    return -1;
}

bool ArchiveDirectory::HasName(const std::string& name) const {
    return nameCounts_.find(ToArchiveName(name)) != nameCounts_.end();
}

// An offset change alters the entry's central record, so the cached directory is marked stale.
void ArchiveDirectory::SetLocalOffset(TArchiveEntry& entry, uint64_t offset) {
    entry.central_.LocalHeaderOffset = offset;
    centralDirectoryValid_ = false;
}

// Writes the same CRC and sizes into both the local and the central record, then marks the cache
// stale.
void ArchiveDirectory::SetData(TArchiveEntry& entry, uint32_t crc32, uint64_t compressedSize,
                               uint64_t uncompressedSize) {
    entry.local_.Crc32 = entry.central_.Crc32 = crc32;
    entry.local_.CompressedSize = entry.central_.CompressedSize = compressedSize;
    entry.local_.UncompressedSize = entry.central_.UncompressedSize = uncompressedSize;
    centralDirectoryValid_ = false;
}

// Rebuilt only when stale, from each entry's CentralRecord in directory order.
const std::string& ArchiveDirectory::CentralDirectoryBytes() {
    if (!centralDirectoryValid_) {
        centralDirectory_.clear();
        for (int i = 0; i < Count(); ++i) {
            AppendCentralRecord(centralDirectory_, At(i).CentralRecord());
        }
        centralDirectoryValid_ = true;
    }
    return centralDirectory_;
}

void ArchiveDirectory::MarkOverlaps(uint64_t directoryOffset, uint64_t fileSize) {
    // Every local record (header, name, extra field and data) must lie before the central
    // directory and apart from every other: records that share bytes would let a small archive
    // unpack into far more than it holds.
    struct Span {
        uint64_t Start;
        uint64_t End;
        TArchiveEntry* Entry;
    };
    std::vector<Span> spans;
    spans.reserve(static_cast<size_t>(Count()));
    for (int i = 0; i < Count(); ++i) {
        TArchiveEntry& entry = At(i);
        // An entry that already has a problem is left out of the check.
        if (!entry.problem_.empty()) {
            continue;
        }
        const uint64_t start = entry.central_.LocalHeaderOffset;
        const uint64_t end = start + kLocalFixedSize + entry.local_.FileName.size() +
                             entry.local_.ExtraField.size() + entry.central_.CompressedSize;
        // The end covers the fixed header, name, extra field and compressed data; a sum that wraps
        // below start is clamped to UINT64_MAX so the span still reaches past everything.
        spans.push_back(Span{start, end < start ? UINT64_MAX : end, &entry});
    }
    // In file order (directory order among equal offsets) a record that starts inside an
    // earlier one is the one out of place.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& a, const Span& b) { return a.Start < b.Start; });
    // reaching is the span with the greatest end so far, not only the previous one: A [0,100), B
    // [50,80) and C [90,120) mark B and also C against A, because A still reaches 100, past C's
    // start 90. The pointer stays valid because spans is not resized in this loop.
    const Span* reaching = nullptr;
    for (Span& span : spans) {
        if (reaching != nullptr && span.Start < reaching->End) {
            span.Entry->problem_ = "its record overlaps that of \"" +
                                   PrintableName(reaching->Entry->FileName()) + "\"";
        } else if (span.End > directoryOffset && span.End <= fileSize) {
            // Data beyond the end of the file is reported as such when it is read.
            span.Entry->problem_ = "its data runs into the central directory";
        }
        // An entry already marked as overlapping can still become the farthest-reaching span.
        if (reaching == nullptr || span.End > reaching->End) {
            reaching = &span;
        }
    }
}

} // namespace km
