#pragma once

#include "zip/archive_state.h"
#include "zip/compress_pipeline.h"
#include "zip/compression_pool.h"
#include "zip/dos_time.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace km {

// Changes the archive in place (the fast save method): a new local record goes where the
// central directory began and the directory is written after it; a removal moves the records
// behind the removed one down. In a run (AddPaths, AddFolder) the directory is written once,
// at its end, or put back as it was after a failure.
class AppendWriter {
public:
    explicit AppendWriter(ArchiveState& state) : state_(state) {}

    // Writes a new entry of prepared data; on failure the archive keeps its directory.
    TArchiveEntry& Add(const std::string& entryName, uint32_t attributes, const PreparedData& data,
                       TDateTime date);
    // Compresses the open file fd while it is read, in a run, in bounded memory.
    // onProgress(consumed) is raised for each 64 KiB of output; read errors name path.
    TArchiveEntry& AddStreamed(const std::string& entryName, uint32_t attributes,
                               const std::string& path, int fd, TDateTime date,
                               CompressionPool& pool, int level,
                               const std::function<void(uint64_t consumed)>& onProgress);
    // Whether the removed entry's record can be cut out as a block (no overlaps).
    bool CanRemove(const TArchiveEntry& removed) const;
    // Cuts the removed entry's record out; the entry has left the directory already.
    void Remove(const TArchiveEntry& removed);
    // Writes the end record with the comment text.
    void WriteComment(const std::string& text);

    // A run of additions.
    void BeginRun();
    bool InRun() const { return run_.Active; }
    // Writes what the run added so far (records move when an entry is removed); the run goes
    // on with BeginRun.
    void FlushRun();
    // Writes the directory of what the run added; after a failure (success false), or when
    // that write fails, puts the directory as it was before the run back.
    void EndRun(bool success);
    // Takes the last count entries out again when the run wrote them all; false otherwise.
    bool DropFromRun(int count);
    // The archive was closed: a run in progress is over.
    void Forget() { run_ = Run{}; }

private:
    struct Run {
        bool Active = false;
        // The old directory has been cut off and new records are being written.
        bool Truncated = false;
        uint64_t NextOffset = 0;
        uint64_t StartOffset = 0;
        size_t EntriesBefore = 0;
        TZipEndRecord EndBefore;
    };
    void WriteDirectoryAt(uint64_t offset, std::vector<iovec> before);
    void StartRunWrite();
    TArchiveEntry& AddInRun(const std::string& entryName, uint32_t attributes,
                            const PreparedData& data, TDateTime date);
    void RollBack(const Run& run);

    ArchiveState& state_;
    Run run_;
};

} // namespace km
