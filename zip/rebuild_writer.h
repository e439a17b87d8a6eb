#pragma once

#include "zip/archive_state.h"
#include "zip/compress_pipeline.h"
#include "zip/compression_pool.h"
#include "zip/dos_time.h"
#include "zip/new_entry.h"

#include <functional>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace km {

// Writes the whole archive anew (the rebuild save method): every entry's local record copied
// in directory order, then the central directory, the end record and the comment. The new
// archive is written beside the old one and replaces it only when complete.
class RebuildWriter {
public:
    // onRebuild(i, count - 1) is raised after each record copied and each central record
    // written, (100, 100) after the end record; it may throw to stop the rebuild.
    RebuildWriter(ArchiveState& state, StepProgress onRebuild)
        : state_(state), onRebuild_(std::move(onRebuild)) {}

    // The image of the archive as the directory describes it, into any stream; write errors
    // name target when it is given.
    void WriteImage(std::ostream& image, const std::string& target = {});
    // Rebuilds the archive with a new entry of prepared data after the others.
    TArchiveEntry& Add(const std::string& entryName, uint32_t attributes, const PreparedData& data,
                       TDateTime date);
    // Rebuilds the archive with a new entry compressed from the open file fd while it is read,
    // in bounded memory; onProgress(consumed) for each 64 KiB of output.
    TArchiveEntry& AddStreamed(const std::string& entryName, uint32_t attributes,
                               const std::string& path, int fd, TDateTime date,
                               CompressionPool& pool, int level,
                               const std::function<void(uint64_t consumed)>& onProgress);
    // Rebuilds the archive with the entries the directory holds; the caller reads it again.
    void Rebuild();

private:
    // Positions of the image being written, adopted by the directory once it replaced the file.
    struct Image {
        std::string Target;
        uint64_t Position = 0;
        std::vector<uint64_t> LocalOffsets;
        TZipEndRecord EndRecord;
        uint64_t EndRecordPosition = 0;
        uint64_t CommentPosition = 0;
    };
    void WriteLocalRecords(std::ostream& out, Image& image);
    void WriteCentralDirectory(std::ostream& out, Image& image);
    void WriteEndRecord(std::ostream& out, Image& image);
    void Adopt(const Image& image);
    // Rebuilds with a new entry after the others, whose data writeData(out, image, entry)
    // writes after its local header; the header is written again once the data is done.
    TArchiveEntry&
    AddEntry(const std::string& entryName, uint32_t attributes, const NewEntryData& data,
             TDateTime date, bool zip64,
             const std::function<void(std::ostream&, Image&, TArchiveEntry&)>& writeData);

    ArchiveState& state_;
    StepProgress onRebuild_;
};

} // namespace km
