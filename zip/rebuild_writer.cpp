/*
 * Writes a complete new archive image into a file beside the archive, and replaces the archive
 * with it only through RebuildFile::Commit. DescriptorBuffer gives that file an ostream, and
 * RebuildFile owns the file, its stream and the commit. Every rebuild calls WriteLocalRecords,
 * WriteCentralDirectory and WriteEndRecord in that order, all advancing one Image. The directory
 * adopts the Image's positions only after the new file has taken the archive's place. Adding an
 * entry appends it to the directory first, and drops it again if the rebuild fails while the
 * archive is still open.
 */
#include "zip/rebuild_writer.h"

#include "files/durable_file.h"
#include "files/file_descriptor.h"
#include "files/whole_io.h"
#include "zip/entry_names.h"
#include "zip/entry_reader.h"
#include "zip/new_entry.h"
#include "zip/stream_compressor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <streambuf>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace km {

namespace {

// 1 MiB: the stream buffer's size and the largest block copied at once from the old archive.
// Writes of half of it or more bypass the buffer.
constexpr size_t kCopyBlock = 1u << 20;

// Writes to a descriptor through a buffer of its own, and seeks it, for the ostream of an
// image. A failed write leaves the stream bad with errno and Error() set.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(kCopyBlock) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    int Error() const { return error_; }

protected:
    // The base class calls this when the put area is full. It flushes, then stores c in the reset
    // buffer unless c is eof. Returning eof after a failed flush makes the ostream bad.
    int_type overflow(int_type c) override {
        if (Flush() != 0) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        // Large pieces go straight to the file, past the buffer.
        if (size < std::streamsize(buffer_.size()) / 2) {
            // Small pieces are copied into the buffer by the base class, which calls overflow
            // whenever the buffer fills.
            return std::streambuf::xsputn(data, size);
        }
        // Buffered bytes are flushed first so the file keeps the order of writes. Returning 0
        // makes ostream::write set badbit.
        if (Flush() != 0 || Fail(WriteAll(fd_, data, size_t(size))) != 0) {
            return 0;
        }
        return size;
    }
    // ostream::flush lands here, and -1 makes the stream bad.
    int sync() override { return Flush() == 0 ? 0 : -1; }
    pos_type seekoff(off_type offset, std::ios_base::seekdir way,
                     std::ios_base::openmode) override {
        // Pending bytes must reach the file at the current position before the seek moves it, or
        // they would land at the new position.
        if (Flush() != 0) {
            return pos_type(off_type(-1));
        }
        const int whence = way == std::ios_base::beg   ? SEEK_SET
                           : way == std::ios_base::cur ? SEEK_CUR
                                                       : SEEK_END;
        // lseek returns the absolute offset, which is handed back to seekp and tellp. A failure is
        // recorded as the stream's error.
        const off_t position = ::lseek(fd_, off_t(offset), whence);
        if (position < 0) {
            Fail(errno);
            return pos_type(off_type(-1));
        }
        return pos_type(off_type(position));
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    int Flush() {
        const size_t size = size_t(pptr() - pbase());
        // With nothing buffered this returns the error already recorded, so an earlier failure
        // stays visible to later flushes, seeks and Commit.
        if (size == 0) {
            return error_;
        }
        // The put area is reset before the write, so the buffer is empty again whether or not the
        // write succeeds.
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return Fail(WriteAll(fd_, buffer_.data(), size));
    }
    // A non-zero error is stored and copied to errno, so Write's messages, which read errno, name
    // it. A zero leaves any earlier error in place and returns it.
    int Fail(int error) {
        if (error != 0) {
            error_ = error;
            errno = error;
        }
        return error_;
    }

    int fd_;
    std::vector<char> buffer_;
    int error_ = 0;
};

// The new archive of a rebuild: a file beside the archive that replaces it by a rename only
// when complete, so that no failure (a full disk, a kill) damages the archive.
class RebuildFile {
public:
    // The initializers depend on declaration order: target_ is resolved first, file_ is created
    // from it, buffer_ wraps file_'s descriptor, and stream_ writes through buffer_.
    explicit RebuildFile(const std::string& archive)
        : target_(Resolved(archive)), file_(Created(target_)), buffer_(file_.Descriptor()),
          stream_(&buffer_) {}
    RebuildFile(const RebuildFile&) = delete;
    RebuildFile& operator=(const RebuildFile&) = delete;
    std::ostream& Stream() { return stream_; }
    // The archive the image stands for, which write errors name.
    const std::string& Target() const { return target_; }
    // Puts the image in place of the archive, with the archive's permissions, and returns the
    // descriptor of the new archive.
    FileDescriptor Commit() {
        // The flush pushes the last buffered bytes. Any failure recorded earlier stops the commit
        // before the archive is touched, even if the stream state no longer shows it.
        stream_.flush();
        if (!stream_ || buffer_.Error() != 0) {
            throw WriteError(target_, buffer_.Error());
        }
        // The caller gets its own duplicate of the image's descriptor, with close-on-exec set,
        // separate from the one file_ holds.
        FileDescriptor image(::fcntl(file_.Descriptor(), F_DUPFD_CLOEXEC, 0));
        if (!image.Valid()) {
            throw WriteError(target_, errno);
        }
        try {
            // An archive whose folder cannot be flushed (a network drive) is still replaced.
            file_.Commit(ModeKeptFrom(target_, kNewImageMode), FolderSync::BestEffort);
        } catch (const std::system_error& e) {
            throw WriteError(target_, e.code().value());
        }
        return image;
    }

private:
    // The image takes the mode of the archive it replaces; this one while there is none.
    static constexpr mode_t kNewImageMode = 0600;

    static std::string Resolved(const std::string& archive) {
        // realpath follows symbolic links, so the image replaces the file a link points to rather
        // than the link. When it fails, for example because the archive does not exist, the name
        // is used as given.
        char* resolved = ::realpath(archive.c_str(), nullptr);
        std::string target = resolved != nullptr ? resolved : archive;
        std::free(resolved);
        return target;
    }
    static DurableFile Created(const std::string& target) {
        // System errors from creating the file beside the archive become a CreateFileError that
        // names the archive.
        try {
            return DurableFile(target, ".kmzip-rebuild-");
        } catch (const std::system_error& e) {
            throw CreateFileError(target, e.code().value());
        }
    }

    std::string target_;
    DurableFile file_;
    DescriptorBuffer buffer_;
    std::ostream stream_;
};

// Appends bytes to the image; errors name the archive it stands for, when there is one.
void Write(std::ostream& out, uint64_t& position, const std::string& target,
           std::string_view bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Position advances only after a successful write, so it always equals the number of bytes in
    // the image. Without a target (WriteImage into a caller's stream) the error is a plain
    // StreamError.
    if (!out) {
        throw target.empty() ? StreamError("Stream write error", errno) : WriteError(target, errno);
    }
    position += bytes.size();
}

} // namespace

void RebuildWriter::WriteImage(std::ostream& out, const std::string& target) {
    Image image;
    image.Target = target;
    // Positions computed here are never adopted, because nothing replaces the archive.
    WriteLocalRecords(out, image);
    WriteCentralDirectory(out, image);
    WriteEndRecord(out, image);
}

TArchiveEntry& RebuildWriter::Add(const std::string& entryName, uint32_t attributes,
                                  const PreparedData& data, TDateTime date) {
    // Prepared data already has its CRC and sizes, so the first header is final and zip64 is
    // false. AppendLocalHeader still switches to the ZIP64 form when a size needs it.
    const NewEntryData newData{data.Method, data.Crc32, data.Compressed.size(),
                               data.UncompressedSize};
    return AddEntry(entryName, attributes, newData, date, false,
                    [&data](std::ostream& out, Image& image, TArchiveEntry&) {
                        Write(out, image.Position, image.Target, data.Compressed);
                    });
}

TArchiveEntry& RebuildWriter::AddStreamed(const std::string& entryName, uint32_t attributes,
                                          const std::string& path, int fd, TDateTime date,
                                          CompressionPool& pool, int level,
                                          const std::function<void(uint64_t)>& onProgress) {
    // The ZIP64 choice must be made before compression, because the header is rewritten in place
    // afterwards and has to keep its length.
    const bool zip64 = StartsAsZip64(fd);
    NewEntryData placeholder;
    // Method 8 (deflate) with zero CRC and sizes is a placeholder, since the real values are only
    // known once compression ends.
    placeholder.Method = 8;
    return AddEntry(
        entryName, attributes, placeholder, date, zip64,
        [&](std::ostream& out, Image& image, TArchiveEntry& entry) {
            const StreamedData result = CompressFileEntry(
                pool, fd, path, level, zip64,
                [&](std::string_view piece) { Write(out, image.Position, image.Target, piece); },
                onProgress);
            // The directory entry is updated first so that the header rewritten below carries the
            // real CRC and sizes.
            state_.Directory.SetData(entry, result.Crc32, result.CompressedSize,
                                     result.UncompressedSize);
            out.seekp(static_cast<std::streamoff>(image.LocalOffsets.back()));
            // A separate counter is advanced by this rewrite so that image.Position still points
            // past the data. Example: header at 1000 and data ending at 5000; the header is
            // rewritten at 1000, and the seek then returns to 5000.
            uint64_t header = image.LocalOffsets.back();
            Write(out, header, image.Target, LocalHeaderBytes(entry.LocalRecord(), zip64));
            out.seekp(static_cast<std::streamoff>(image.Position));
        });
}

TArchiveEntry& RebuildWriter::AddEntry(
    const std::string& entryName, uint32_t attributes, const NewEntryData& data, TDateTime date,
    bool zip64, const std::function<void(std::ostream&, Image&, TArchiveEntry&)>& writeData) {
    ArchiveDirectory& directory = state_.Directory;
    // The shared reference keeps the old archive stream alive for the whole rebuild, and the catch
    // passes it to StillOpen.
    const std::shared_ptr<ArchiveStream> held = state_.Stream;
    TArchiveEntry* added = nullptr;
    Image image;
    try {
        RebuildFile file(state_.FileName);
        image.Target = file.Target();
        std::ostream& out = file.Stream();
        // The existing entries are copied first, so image.Position is then the new entry's local
        // header offset.
        WriteLocalRecords(out, image);
        const NewEntryRecords records =
            MakeEntryRecords(entryName, attributes, data, date, image.Position, zip64);
        // The entry joins the directory before its data is written, because writeData and
        // WriteCentralDirectory read it from there.
        added = &directory.AppendWritten(records.Central, records.Local, date);
        // WriteLocalRecords sized LocalOffsets to the old count. This adds the new entry's offset
        // so Adopt finds one offset per entry.
        image.LocalOffsets.push_back(image.Position);
        Write(out, image.Position, image.Target, LocalHeaderBytes(added->LocalRecord(), zip64));
        writeData(out, image, *added);
        WriteCentralDirectory(out, image);
        WriteEndRecord(out, image);
        // The stream switches to the new file only after Commit succeeds. Any earlier throw leaves
        // the old archive and stream as they were.
        held->Replace(file.Commit());
    } catch (...) {
        if (added != nullptr && state_.StillOpen(held)) {
            // Removing the appended entry makes the directory match the unchanged archive again.
            directory.DropLast();
        }
        throw;
    }
    // Positions are adopted only after the replacement, so the directory never holds offsets of a
    // file that did not replace the archive.
    Adopt(image);
    return *added;
}

void RebuildWriter::Rebuild() {
    RebuildFile file(state_.FileName);
    WriteImage(file.Stream(), file.Target());
    // No Adopt here, so the directory keeps its old positions.
    state_.Stream->Replace(file.Commit());
}

void RebuildWriter::Adopt(const Image& image) {
    ArchiveDirectory& directory = state_.Directory;
    directory.EndRecord = image.EndRecord;
    directory.EndRecordPosition = image.EndRecordPosition;
    directory.CommentPosition = image.CommentPosition;
    for (int i = 0; i < directory.Count(); ++i) {
        directory.SetLocalOffset(directory.At(i), image.LocalOffsets[static_cast<size_t>(i)]);
    }
}

void RebuildWriter::WriteLocalRecords(std::ostream& out, Image& image) {
    const std::shared_ptr<ArchiveStream> held = state_.Stream;
    const ArchiveDirectory& directory = state_.Directory;
    const int count = directory.Count();
    image.LocalOffsets.assign(static_cast<size_t>(count), 0);
    std::string buffer;
    for (int i = 0; i < count; ++i) {
        const TArchiveEntry& entry = directory.At(i);
        image.LocalOffsets[static_cast<size_t>(i)] = image.Position;
        // The header is read from the old archive at the entry's recorded offset, so it is copied
        // with its own name and extra field.
        const TLocalFile local = ReadLocalHeaderAt(*held, entry.CentralRecord());
        if (local.Signature != kLocalFileSignature) {
            throw DamagedEntryError(PrintableName(entry.FileName()), "local header not found");
        }
        // A descriptor with 8-byte sizes belongs to a header with a ZIP64 field.
        const size_t descriptor = ArchiveDirectory::DataDescriptorSize(entry);
        Write(out, image.Position, image.Target,
              LocalHeaderBytes(local, descriptor >= kZip64DataDescriptorSize - 4));
        // Data starts after the old header, whose length may differ from the rewritten one.
        // Example: offset 100, name 8 bytes, no extra field gives data at 138.
        uint64_t dataOffset = entry.CentralRecord().LocalHeaderOffset + kLocalFixedSize +
                              local.FileName.size() + local.ExtraField.size();
        // The data descriptor follows the data and is copied with it in blocks of at most 1 MiB,
        // so memory stays bounded for any entry size.
        uint64_t left = entry.CentralRecord().CompressedSize + descriptor;
        while (left > 0) {
            size_t block = static_cast<size_t>(std::min<uint64_t>(left, kCopyBlock));
            buffer.resize(block);
            held->ReadExactAt(dataOffset, block, buffer.data());
            Write(out, image.Position, image.Target, buffer);
            dataOffset += block;
            left -= block;
        }
        onRebuild_(i, count - 1);
    }
}

void RebuildWriter::WriteCentralDirectory(std::ostream& out, Image& image) {
    const ArchiveDirectory& directory = state_.Directory;
    const int count = directory.Count();
    // The old end record supplies the disk numbers and comment. Counts and the directory offset
    // are replaced with the image's values.
    image.EndRecord = directory.EndRecord;
    image.EndRecord.Signature = kEndRecordSignature;
    image.EndRecord.EntriesOnDisk = image.EndRecord.TotalEntries = static_cast<uint64_t>(count);
    image.EndRecord.CentralDirectoryOffset = image.Position;
    const uint64_t start = image.Position;
    for (int i = 0; i < count; ++i) {
        TCentralDirectoryFile central = directory.At(i).CentralRecord();
        central.LocalHeaderOffset = image.LocalOffsets[static_cast<size_t>(i)];
        std::string bytes;
        AppendCentralRecord(bytes, central);
        Write(out, image.Position, image.Target, bytes);
        onRebuild_(i, count - 1);
    }
    // The size is the bytes written since start; for example, three 60-byte records give 180.
    image.EndRecord.CentralDirectorySize = image.Position - start;
}

void RebuildWriter::WriteEndRecord(std::ostream& out, Image& image) {
    const std::string& comment = state_.Directory.CommentBytes;
    image.EndRecord.CommentLength = static_cast<uint16_t>(comment.size());
    std::string zip64;
    // The ZIP64 end record and its locator are written only when needed, and image.Position is
    // where that record starts.
    AppendZip64EndRecords(zip64, image.EndRecord, image.Position);
    Write(out, image.Position, image.Target, zip64);
    // These positions let the directory find the end record and the comment in the new file once
    // it adopts them.
    image.EndRecordPosition = image.Position;
    std::string bytes;
    AppendEndRecord(bytes, image.EndRecord);
    Write(out, image.Position, image.Target, bytes);
    image.CommentPosition = image.Position;
    Write(out, image.Position, image.Target, comment);
    onRebuild_(100, 100);
}

} // namespace km
