/*
 * Writes ZIP changes directly into the open file through the shared ArchiveState. That state holds
 * the stream and an in-memory ArchiveDirectory, and the directory is updated only alongside the
 * bytes it describes. WriteDirectoryAt is the common tail of every operation: it lays any leading
 * parts, the central directory, the end records and the comment down in one write, then trims the
 * file to that end. A run starts with BeginRun. StartRunWrite cuts the file at the old directory,
 * AddInRun and AddStreamed append at NextOffset, and EndRun, FlushRun or RollBack write a
 * directory again.
 */
#include "zip/append_writer.h"

#include "zip/deflate.h"
#include "zip/new_entry.h"
#include "zip/stream_compressor.h"

#include <algorithm>

namespace km {

namespace {

constexpr size_t kMoveBlock = 1u << 20;

NewEntryData DataOf(const PreparedData& data) {
    return NewEntryData{data.Method, data.Crc32, data.Compressed.size(), data.UncompressedSize};
}

// The const_cast is needed because iovec holds a non-const pointer. The string must outlive the
// WriteAt call that uses it.
iovec Bytes(const std::string& bytes) {
    return iovec{const_cast<char*>(bytes.data()), bytes.size()};
}

} // namespace

// The directory lands after the leading parts. For example, offset 1000 with a 40-byte header and
// 500 data bytes puts it at 1540. Any ZIP64 end records go between the directory and the classic
// end record, so endPosition is measured after them. The in-memory end record and positions change
// only after the write and resize succeed.
void AppendWriter::WriteDirectoryAt(uint64_t offset, std::vector<iovec> before) {
    ArchiveDirectory& directory = state_.Directory;
    uint64_t directoryOffset = offset;
    for (const iovec& part : before) {
        directoryOffset += part.iov_len;
    }
    const std::string& central = directory.CentralDirectoryBytes();
    TZipEndRecord record = directory.EndRecord;
    record.Signature = kEndRecordSignature;
    record.EntriesOnDisk = record.TotalEntries = static_cast<uint64_t>(directory.Count());
    record.CentralDirectorySize = central.size();
    record.CentralDirectoryOffset = directoryOffset;
    record.CommentLength = static_cast<uint16_t>(directory.CommentBytes.size());
    const uint64_t directoryEnd = directoryOffset + central.size();
    std::string endBytes;
    AppendZip64EndRecords(endBytes, record, directoryEnd);
    const uint64_t endPosition = directoryEnd + endBytes.size();
    AppendEndRecord(endBytes, record);
    const uint64_t end = endPosition + kEndRecordSize + directory.CommentBytes.size();
    before.push_back(Bytes(central));
    before.push_back(Bytes(endBytes));
    before.push_back(Bytes(directory.CommentBytes));
    state_.Stream->WriteAt(offset, std::move(before));
    // Resizing after the write removes any tail left over when the new layout is shorter than the
    // old one, for example after a removal.
    state_.Stream->Resize(end);
    directory.EndRecord = record;
    directory.EndRecordPosition = endPosition;
    directory.CommentPosition = endPosition + kEndRecordSize;
}

TArchiveEntry& AppendWriter::Add(const std::string& entryName, uint32_t attributes,
                                 const PreparedData& data, TDateTime date) {
    if (run_.Active) {
        return AddInRun(entryName, attributes, data, date);
    }
    ArchiveDirectory& directory = state_.Directory;
    // The new local record overwrites the old central directory from its first byte, and the
    // rebuilt directory follows the new data.
    const uint64_t offset = directory.EndRecord.CentralDirectoryOffset;
    const TZipEndRecord previousEnd = directory.EndRecord;
    const NewEntryRecords records =
        MakeEntryRecords(entryName, attributes, DataOf(data), date, offset, false);
    TArchiveEntry& entry = directory.AppendWritten(records.Central, records.Local, date);
    const std::string header = LocalHeaderBytes(entry.LocalRecord());
    try {
        WriteDirectoryAt(offset, {Bytes(header), Bytes(data.Compressed)});
    } catch (...) {
        // Put the previous directory back where it was, so the archive stays readable.
        directory.DropLast();
        directory.EndRecord = previousEnd;
        try {
            // This rewrites the previous directory at its old offset with no leading parts. The
            // resize inside then cuts off the failed entry's bytes.
            WriteDirectoryAt(offset, {});
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    return entry;
}

void AppendWriter::BeginRun() {
    run_.Active = true;
    run_.Truncated = false;
    // Snapshots the offset, entry count and end record, which EndRun and RollBack restore on
    // failure.
    run_.StartOffset = run_.NextOffset = state_.Directory.EndRecord.CentralDirectoryOffset;
    run_.EntriesBefore = static_cast<size_t>(state_.Directory.Count());
    run_.EndBefore = state_.Directory.EndRecord;
}

// This clears the run entirely, so further additions are not part of a run until BeginRun is
// called again.
void AppendWriter::FlushRun() {
    if (run_.Truncated) {
        WriteDirectoryAt(run_.NextOffset, {});
    }
    run_ = Run{};
}

void AppendWriter::EndRun(bool success) {
    if (!run_.Active) {
        return;
    }
    // The run is cleared before anything is written, so RollBack and any later calls see no active
    // run.
    const Run run = run_;
    run_ = Run{};
    if (!run.Truncated) {
        return;
    }
    try {
        // Whatever was written completely stays, as it would after single additions.
        WriteDirectoryAt(run.NextOffset, {});
        return;
    } catch (...) {
        // The success flag only matters when the directory write fails. A failing end of a
        // successful run reports its error, while after an earlier failure that first error stays
        // the one reported.
        if (success) {
            RollBack(run);
            throw;
        }
    }
    RollBack(run);
}

// For example, with 7 entries before the run, 10 now and count 2, first is 8. Entries 8 and 9 go,
// and their bytes are overwritten by the next addition. A count reaching back before the run
// returns false and changes nothing.
bool AppendWriter::DropFromRun(int count) {
    ArchiveDirectory& directory = state_.Directory;
    const int first = directory.Count() - count;
    if (!run_.Active || first < static_cast<int>(run_.EntriesBefore)) {
        return false;
    }
    // The next addition starts where the first dropped local record began.
    run_.NextOffset = directory.At(first).CentralRecord().LocalHeaderOffset;
    while (directory.Count() > first) {
        directory.DropLast();
    }
    return true;
}

void AppendWriter::RollBack(const Run& run) {
    // The directory as it was goes back where it was: that needs no more room than before.
    ArchiveDirectory& directory = state_.Directory;
    while (static_cast<size_t>(directory.Count()) > run.EntriesBefore) {
        directory.DropLast();
    }
    directory.EndRecord = run.EndBefore;
    try {
        // StartOffset is where the old directory began, so it fits in the same space it had before
        // the run.
        WriteDirectoryAt(run.StartOffset, {});
    } catch (...) {
        // The error that ended the run is the one to report.
    }
}

void AppendWriter::StartRunWrite() {
    // Until the run ends the archive has no directory; a kill then leaves local records that
    // a reader finds by scanning, rather than a directory that no longer matches them.
    if (!run_.Truncated) {
        // The file is cut only once per run, at the first write. Later additions just extend it.
        state_.Stream->Resize(run_.StartOffset);
        run_.Truncated = true;
    }
}

TArchiveEntry& AppendWriter::AddInRun(const std::string& entryName, uint32_t attributes,
                                      const PreparedData& data, TDateTime date) {
    StartRunWrite();
    const uint64_t offset = run_.NextOffset;
    const NewEntryRecords records =
        MakeEntryRecords(entryName, attributes, DataOf(data), date, offset, false);
    TArchiveEntry& entry = state_.Directory.AppendWritten(records.Central, records.Local, date);
    const std::string header = LocalHeaderBytes(entry.LocalRecord());
    try {
        state_.Stream->WriteAt(offset, {Bytes(header), Bytes(data.Compressed)});
    } catch (...) {
        state_.Directory.DropLast();
        throw;
    }
    // No directory is written here; the run's end writes it at this NextOffset.
    run_.NextOffset = offset + header.size() + data.Compressed.size();
    return entry;
}

TArchiveEntry& AppendWriter::AddStreamed(const std::string& entryName, uint32_t attributes,
                                         const std::string& path, int fd, TDateTime date,
                                         CompressionPool& pool, int level,
                                         const std::function<void(uint64_t)>& onProgress) {
    // The held copy keeps the stream alive if a progress handler closes the archive during
    // compression.
    const std::shared_ptr<ArchiveStream> held = state_.Stream;
    ArchiveDirectory& directory = state_.Directory;
    // ZIP64 is decided before writing, because it changes the local header size and so where the
    // data begins.
    const bool zip64 = StartsAsZip64(fd);
    StartRunWrite();
    const uint64_t offset = run_.NextOffset;
    NewEntryData placeholder;
    // Method 8 is deflate. The CRC and sizes are filled in by SetData once compression has
    // finished.
    placeholder.Method = 8;
    const NewEntryRecords records =
        MakeEntryRecords(entryName, attributes, placeholder, date, offset, zip64);
    TArchiveEntry& entry = directory.AppendWritten(records.Central, records.Local, date);
    try {
        uint64_t position = offset + LocalHeaderBytes(entry.LocalRecord(), zip64).size();
        const StreamedData result = CompressFileEntry(
            pool, fd, path, level, zip64,
            [&](std::string_view piece) {
                held->WriteAt(position, piece);
                position += piece.size();
            },
            onProgress);
        directory.SetData(entry, result.Crc32, result.CompressedSize, result.UncompressedSize);
        // The local header is written last, over the space left for it, once it carries the real
        // CRC and sizes.
        held->WriteAt(offset, LocalHeaderBytes(entry.LocalRecord(), zip64));
        run_.NextOffset = position;
    } catch (...) {
        // If the archive was closed meanwhile, its directory was already cleared and there is no
        // entry to drop.
        if (state_.StillOpen(held)) {
            directory.DropLast();
        }
        throw;
    }
    return entry;
}

bool AppendWriter::CanRemove(const TArchiveEntry& removed) const {
    // Overlapping or out-of-range records cannot be moved as a block; a rebuild copies them
    // one by one and reports what is wrong.
    const ArchiveDirectory& directory = state_.Directory;
    const uint64_t offset = removed.CentralRecord().LocalHeaderOffset;
    const uint64_t end = offset + removed.LocalRecordSize();
    uint64_t moved = 0;
    for (int i = 0; i < directory.Count(); ++i) {
        const TArchiveEntry& entry = directory.At(i);
        const uint64_t start = entry.CentralRecord().LocalHeaderOffset;
        // A record starting inside the removed one fails here. A record starting before it fails
        // in the else branch if it reaches past the removed record's start.
        if (start > offset) {
            if (start < end) {
                return false;
            }
            moved += entry.LocalRecordSize();
        } else if (start + entry.LocalRecordSize() > offset) {
            return false;
        }
    }
    // Every record behind the removed one is read from after its end, so together they must lie
    // within the file.
    return end + moved <= state_.Stream->Size();
}

void AppendWriter::Remove(const TArchiveEntry& removed) {
    ArchiveDirectory& directory = state_.Directory;
    const uint64_t offset = removed.CentralRecord().LocalHeaderOffset;
    const uint64_t size = removed.LocalRecordSize();
    uint64_t moved = 0;
    for (int i = 0; i < directory.Count(); ++i) {
        TArchiveEntry& entry = directory.At(i);
        const uint64_t start = entry.CentralRecord().LocalHeaderOffset;
        if (start > offset) {
            moved += entry.LocalRecordSize();
            // Offsets are shifted in memory first. The copy below then moves the bytes to match.
            directory.SetLocalOffset(entry, start - size);
        }
    }
    std::string buffer;
    // Blocks are copied in ascending order toward lower offsets, so no block is written over bytes
    // still to be read. For example, removing 50 bytes at 100 with 300 behind copies 150..450 to
    // 100..400, and the directory then starts at 400.
    for (uint64_t done = 0; done < moved;) {
        size_t block = static_cast<size_t>(std::min<uint64_t>(moved - done, kMoveBlock));
        buffer.resize(block);
        state_.Stream->ReadExactAt(offset + size + done, block, buffer.data());
        state_.Stream->WriteAt(offset + done, buffer);
        done += block;
    }
    WriteDirectoryAt(offset + moved, {});
}

void AppendWriter::WriteComment(const std::string& text) {
    ArchiveDirectory& directory = state_.Directory;
    TZipEndRecord record = directory.EndRecord;
    // Only the end record and the comment are rewritten; the central directory stays where it is.
    // The resize trims a longer old comment.
    record.CommentLength = static_cast<uint16_t>(text.size());
    std::string bytes;
    AppendEndRecord(bytes, record);
    bytes += text;
    state_.Stream->WriteAt(directory.EndRecordPosition, bytes);
    state_.Stream->Resize(directory.EndRecordPosition + bytes.size());
    directory.EndRecord = record;
    directory.CommentBytes = text;
    directory.CommentPosition = directory.EndRecordPosition + kEndRecordSize;
}

} // namespace km
