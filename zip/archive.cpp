/*
 * Is the public face of the ZIP code. It owns the entry list and the shared ArchiveState, and
 * hands that state to an AppendWriter for in-place changes and to a RebuildWriter. Opening stats
 * the file, creates a stream, and lets an ArchiveReader fill the directory, raising OnZipOpen as
 * it goes. Event handlers run on the calling thread. After each handler, CheckStillOpen compares
 * the current stream with a held copy, so a handler that closes or reopens the archive ends the
 * operation. Closing ends any pending run, clears the directory and drops the stream.
 */
#include "zip/archive.h"

#include "zip/append_writer.h"
#include "zip/archive_reader.h"
#include "zip/archive_state.h"
#include "zip/compression_pool.h"
#include "zip/entry_names.h"
#include "zip/names.h"
#include "zip/rebuild_writer.h"

#include <algorithm>
#include <sys/stat.h>
#include <thread>

namespace km {

// The members are built in declaration order, and each one here takes the one before it: state_
// takes entries_, and both writers take *state_.
TArchive::TArchive()
    : entries_(*this), state_(std::make_unique<ArchiveState>(entries_)),
      appendWriter_(std::make_unique<AppendWriter>(*state_)),
      rebuildWriter_(std::make_unique<RebuildWriter>(
          *state_, [this](int32_t current, int32_t total) { RaiseRebuildZip(current, total); })) {}

TArchive::~TArchive() = default;

const std::string& TArchive::FileName() const {
    return state_->FileName;
}

bool TArchive::BadEntriesFound() const {
    return state_->Directory.BadEntriesFound();
}

void TArchive::SetCompressionType(TZipCompressionType value) {
    // ctUnknown is stored as ctNormal, so CompressionType never returns ctUnknown.
    compressionType_ = value == ctUnknown ? ctNormal : value;
}

void TArchive::SetActive(bool value) {
    // FileName is set only at the end of a successful OpenArchive, so this does nothing before the
    // first open.
    if (state_->FileName.empty()) {
        return;
    }
    if (value) {
        OpenArchive(state_->FileName);
    } else {
        CloseArchive();
    }
}

void TArchive::NotifyChange(int changeType) {
    if (OnZipChange) {
        OnZipChange(*this, changeType);
    }
}

void TArchive::RaiseZipOpen(int32_t current, int32_t total) {
    if (OnZipOpen) {
        OnZipOpen(*this, current, total);
    }
}

void TArchive::RaiseRebuildZip(int32_t current, int32_t total) {
    if (OnRebuildZip) {
        const std::shared_ptr<ArchiveStream> held = state_->Stream;
        OnRebuildZip(*this, current, total);
        state_->CheckStillOpen(held);
    }
}

void TArchive::SetLegacyCodePage(int codePage) {
    const std::string encoding = CodePageEncoding(codePage);
    if (encoding.empty()) {
        throw ZipError("Unknown code page " + std::to_string(codePage));
    }
    legacyCodePage_ = codePage;
    legacyEncoding_ = encoding;
}

void TArchive::SetLegacyCodePage(const std::string& codePage) {
    // Up to five digits count as a Windows code page number, which also keeps stoi within range.
    // For example, "852" goes to the numeric overload, while "KOI8-R" is checked as an encoding
    // name and sets LegacyCodePage to 0.
    if (!codePage.empty() && codePage.find_first_not_of("0123456789") == std::string::npos &&
        codePage.size() < 6) {
        SetLegacyCodePage(std::stoi(codePage));
        return;
    }
    if (!IsKnownEncoding(codePage)) {
        throw ZipError("Unknown code page " + codePage);
    }
    legacyCodePage_ = 0;
    legacyEncoding_ = codePage;
}

int TArchive::IndexOfName(const std::string& name) const {
    return state_->Directory.IndexOfName(name);
}

void TArchive::OpenArchive(const std::string& fileName) {
    CloseArchive();
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) {
        throw FileNotFoundError(fileName);
    }
    // Without any write permission the file counts as read-only, as the attribute would; a
    // file this account may read but not write opens read-only as well.
    state_->Stream = std::make_shared<ArchiveStream>(fileName, (info.st_mode & 0222) == 0);
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    readOnly_ = held->ReadOnly();
    state_->Directory.SetLegacyEncoding(legacyEncoding_);
    try {
        Load(held);
        isZipFile_ = state_->Directory.IsZipFile();
    } catch (...) {
        // The archive is closed only if it is still the stream opened here, so a handler that
        // reopened the archive is not undone.
        if (state_->StillOpen(held)) {
            CloseArchive();
        }
        throw;
    }
    // A file that is not a ZIP archive closes without error. The change notice and the stored file
    // name below still follow.
    if (!isZipFile_) {
        CloseArchive();
    }
    dirty_ = true;
    NotifyChange(1);
    state_->FileName = fileName;
}

void TArchive::Load(const std::shared_ptr<ArchiveStream>& held) {
    ArchiveReader reader(*held, state_->Directory, [this, &held](int32_t current, int32_t total) {
        RaiseZipOpen(current, total);
        state_->CheckStillOpen(held);
    });
    reader.Load();
    state_->CheckStillOpen(held);
}

void TArchive::CloseArchive() noexcept {
    // A handler that closes the archive in the middle of a run still leaves a directory.
    if (appendWriter_->InRun() && state_->Stream) {
        try {
            appendWriter_->EndRun(false);
        } catch (...) {
            // The directory was put back as it was before the run.
        }
    }
    state_->Directory.Clear();
    appendWriter_->Forget();
    state_->Stream.reset();
    isZipFile_ = false;
    dirty_ = true;
    readOnly_ = false;
    try {
        NotifyChange(0);
    } catch (...) {
        // A failing change handler must not make closing fail.
    }
}

std::vector<std::string> TArchive::Comment() {
    commentLines_.clear();
    const std::string& bytes = state_->Directory.CommentBytes;
    if (!isZipFile_ || state_->Directory.EndRecord.CommentLength == 0) {
        return commentLines_;
    }
    std::string line;
    // A CR LF pair makes one break. Text after the last break still forms a line. For example,
    // "a\r\nb" gives "a","b", and "a\r\r" gives "a","".
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            commentLines_.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        commentLines_.push_back(line);
    }
    return commentLines_;
}

const std::vector<std::string>& TArchive::FileNames() {
    // The list is rebuilt only after an open or close set dirty_.
    if (dirty_) {
        fileNames_.clear();
        for (int i = 0; i < entries_.Count(); ++i) {
            const std::string& name = entries_.Items(i).FileName();
            fileNames_.push_back(EntryFolder(name) + EntryFileName(name));
        }
        dirty_ = false;
    }
    return fileNames_;
}

void TArchive::RequireOpenArchive() const {
    if (!state_->Stream) {
        throw ZipError("No archive is open");
    }
}

void TArchive::RequireWritable() const {
    RequireOpenArchive();
    if (readOnly_) {
        throw ZipError("The archive \"" + state_->FileName +
                       "\" is read-only; nothing was changed");
    }
}

CompressionPool& TArchive::Pool() {
    if (!pool_) {
        pool_ =
            std::make_unique<CompressionPool>(std::max(1u, std::thread::hardware_concurrency()));
    }
    return *pool_;
}

} // namespace km
