#pragma once

#include "zip/dos_time.h"
#include "zip/records.h"
#include "zip/zip_error.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unordered_map>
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

using TOnDecompressFile = std::function<void(TArchive& sender, int32_t current, int32_t total)>;
using TOnCompressFile = std::function<void(TArchive& sender, int32_t current, int32_t total)>;
using TOnZipOpen = std::function<void(TArchive& sender, int32_t current, int32_t total)>;
using TOnRebuildZip = std::function<void(TArchive& sender, int32_t current, int32_t total)>;
using TOnRemoveItems = std::function<void(TArchive& sender, int32_t current, int32_t total)>;
using TOnZipChange = std::function<void(TArchive& sender, int changeType)>;
using TOnAddItem = std::function<void(TArchive& sender, const std::string& itemName)>;
using TOnOverwriteFile =
    std::function<void(TArchive& sender, std::string& fileName, TOverwriteAction& action)>;

// One entry of the archive, as its central directory describes it.
class TArchiveEntry {
public:
    TArchiveEntry(const TCentralDirectoryFile& central, const TLocalFile& local);

    const TCentralDirectoryFile& CentralRecord() const { return central_; }
    const TLocalFile& LocalRecord() const { return local_; }
    const std::string& FileName() const { return central_.FileName; }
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
    friend class TArchive;
    void SetCentralRecord(const TCentralDirectoryFile& central);

    TCentralDirectoryFile central_;
    // The stored name folded for comparisons ignoring case.
    std::string key_;
    TLocalFile local_;
    bool encrypted_ = false;
    bool folder_ = false;
    TDateTime date_;
    TZipCompressionType compressionType_ = ctUnknown;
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
    friend class TArchive;
    TArchive& owner_;
    std::vector<std::unique_ptr<TArchiveEntry>> items_;
    bool isZipFile_ = false;
};

class ArchiveStream;
class CompressionPool;
class CompressPipeline;
struct PreparedData;

// Opens, lists, extracts and writes ZIP archives (stored and deflated entries, no ZIP64).
// Every operation runs on the calling thread and raises its events there; errors are ZipError.
class TArchive {
public:
    TArchive();
    virtual ~TArchive();
    TArchive(const TArchive&) = delete;
    TArchive& operator=(const TArchive&) = delete;

    // Properties.
    const std::string& FileName() const { return fileName_; }
    bool IsZipFile() const { return isZipFile_; }
    void SetIsZipFile(bool) {}
    TZipSaveMethod SaveMethod() const { return saveMethod_; }
    void SetSaveMethod(TZipSaveMethod value) { saveMethod_ = value; }
    bool StoreRelativePath() const { return storeRelativePath_; }
    void SetStoreRelativePath(bool value) { storeRelativePath_ = value; }
    bool StoreFolders() const { return storeFolders_; }
    void SetStoreFolders(bool value) { storeFolders_ = value; }
    TZipCompressionType CompressionType() const { return compressionType_; }
    void SetCompressionType(TZipCompressionType value);
    // The archive comment as lines (split at CR LF, CR or LF).
    std::vector<std::string> Comment();
    // Writes the comment into the open archive (each line ends with CR LF); dropped when closed.
    void SetComment(const std::vector<std::string>& lines);
    // Entry names in archive order with '/' separators, drive removed.
    const std::vector<std::string>& FileNames();
    void SetFileNames(const std::vector<std::string>&) {}
    bool UseTempFiles() const { return useTempFiles_; }
    void SetUseTempFiles(bool value) { useTempFiles_ = value; }
    TOverwriteAction OverwriteAction() const { return overwriteAction_; }
    void SetOverwriteAction(TOverwriteAction value) { overwriteAction_ = value; }
    const std::string& ComponentVersion() const { return componentVersion_; }
    void SetComponentVersion(const std::string&) {}
    bool ReadOnly() const { return readOnly_; }
    bool ApplyAtributes() const { return applyAtributes_; }
    void SetApplyAtributes(bool value) { applyAtributes_ = value; }
    bool Active() const { return isZipFile_; }
    void SetActive(bool value);
    bool BadEntriesFound() const { return badEntriesFound_; }

    // Events, raised only when assigned, always on the calling thread.
    TOnDecompressFile OnDecompressFile;
    TOnCompressFile OnCompressFile;
    TOnZipChange OnZipChange;
    TOnZipOpen OnZipOpen;
    TOnAddItem OnAddItem;
    TOnRebuildZip OnRebuildZip;
    TOnRemoveItems OnRemoveItems;
    TOnOverwriteFile OnOverwriteFile;

    // Entries.
    TArchiveEntries& Entries() { return entries_; }
    int Count() const { return entries_.Count(); }
    TArchiveEntry& Items(int index) { return entries_.Items(index); }
    // Index of the first entry whose stored name equals name's stored form ignoring case, or -1.
    int IndexOfName(const std::string& name) const;

    // Reading. OpenArchive raises "File "x" not found!" or the open error; a file that is not a
    // ZIP archive leaves the component closed without an error.
    void OpenArchive(const std::string& fileName);
    void CloseArchive() noexcept;
    virtual void NotifyChange(int changeType);

    // Extraction. Every entry goes below folder (which must exist) by the OverwriteAction and
    // OnOverwriteFile; a ".." component, another method than stored or deflated, or encryption
    // raise "Cannot process this file: name "; damaged data (size or CRC-32 wrong, missing local
    // header) raises "Entry "name" is damaged: ...". Each file is written to a temporary file
    // beside its target and renamed over it only when complete and checked, so a failure never
    // leaves a partial file; a symbolic link at the target is replaced, not written through.
    // With ApplyAtributes the entry's Unix permission bits (without set-ID and sticky bits), or
    // else its read-only attribute, are applied. Does nothing while closed.
    void ExtractAllTo(const std::string& folder);
    // One entry to exactly target (a folder entry makes the folder).
    void ExtractEntryTo(TArchiveEntry& entry, const std::string& target);
    // Appends the entry's checked data to output.
    void DecompressEntry(TArchiveEntry& entry, std::ostream& output);

    // Writing. Every writing operation needs an archive opened for writing; stream errors
    // (disk full, read-only archive) raise ZipError.
    // Writes the 22-byte empty archive; the component's state is not touched.
    static void CreateEmptyArchive(std::ostream& stream);
    static void CreateEmptyArchive(const std::string& fileName);
    // Adds the rest of stream as an entry (replacing one of the same name in any letter case)
    // by the SaveMethod; attributes as TArchiveEntry::Attributes, the Unix mode derived from the
    // MS-DOS bits when the high half is 0. OnCompressFile reports each 64 KiB of output.
    TArchiveEntry* AddStream(const std::string& name, uint32_t attributes, std::istream& stream,
                             TDateTime date);
    void AddFolderEntries(const std::string& name, uint32_t attributes, TDateTime date);
    void RemoveEntry(int index);
    void WriteArchiveImage(std::ostream& image);

    // Adding files and folders. AddPaths adds each listed file, and each listed folder's tree
    // (files whose whole path matches "*.*", folders in name order, depth first), under names
    // relative to base; one NotifyChange(2) at the end, also after an error, which propagates.
    // A path that does not exist is skipped. Files are read and compressed ahead on worker
    // threads; all events are still raised on the calling thread, in order.
    bool AddPaths(const std::vector<std::string>& list, const std::string& base, bool recurse);
    TArchiveEntry* AddFile(const std::string& path, const std::string& name);
    void AddFolder(const std::string& folder, const std::string& base, bool recurse,
                   const std::string& mask);
    static std::string RelativeName(const std::string& path, const std::string& base);

private:
    struct FileStep;

    // Reading.
    bool LoadEntries();
    bool FindEndRecord();
    bool ReadCentralDirectory();
    void CheckLocalHeaders();
    bool ScanLocalHeaders();
    TLocalFile ReadLocalHeader(const TArchiveEntry& entry) const;
    TArchiveEntry& AppendEntry(const TCentralDirectoryFile& central, const TLocalFile& local);
    void ReadComment();
    void RaiseZipOpen(int32_t current, int32_t total);

    // Extraction.
    void CheckStillOpen(const std::shared_ptr<ArchiveStream>& held) const;
    void RaiseDecompressProgress(int32_t current);
    std::string DecompressToMemory(const TArchiveEntry& entry);
    // What lstat found at an extraction target.
    struct TargetState {
        bool Exists = false;
        struct stat Info {};
    };
    void ExtractOne(const TArchiveEntry& entry, const std::string& target, const TargetState& state,
                    const std::function<std::string()>& data);
    static void WriteExtractedFile(const std::string& target, const std::string& contents,
                                   mode_t mode);

    // Writing.
    static int CompressionLevel(TZipCompressionType type);
    void RequireOpenArchive() const;
    CompressionPool& Pool();
    void RaiseCompressProgress(int32_t current);
    std::string EntryNameFor(const std::string& name) const;
    void RemoveExisting(const std::string& entryName);
    TArchiveEntry* AddFromPipeline(const std::string& name, uint32_t attributes,
                                   CompressPipeline& pipeline, size_t index, TDateTime date);
    TArchiveEntry* WriteEntry(const std::string& name, uint32_t attributes,
                              const PreparedData& data, TDateTime date);
    TArchiveEntry& NewEntry(const std::string& entryName, uint32_t attributes,
                            const PreparedData& data, TDateTime date, uint64_t offset);
    bool HasName(const std::string& name) const;
    void DropLastEntry();
    void ForgetName(const std::string& key);
    std::string CentralDirectoryBytes() const;
    void WriteDirectoryAt(uint64_t offset, std::vector<iovec> before);
    TArchiveEntry* WriteEntryInPlace(const std::string& entryName, uint32_t attributes,
                                     const PreparedData& data, TDateTime date);
    void RaiseRemoveItems();
    TArchiveEntry* WriteEntryRebuilt(const std::string& entryName, uint32_t attributes,
                                     const PreparedData& data, TDateTime date);
    void AdoptRebuild();
    void WriteLocalRecords(std::ostream& image, uint64_t& position);
    void WriteCentralDirectory(std::ostream& image, uint64_t& position);
    void WriteEndRecord(std::ostream& image, uint64_t& position);
    void ReplaceContent(std::iostream& image, uint64_t size);
    bool CanRemoveInPlace(const TArchiveEntry& removed) const;
    void RemoveInPlace(const TArchiveEntry& removed);
    void RemoveByRebuild();

    // Adding.
    void WalkFolder(const std::string& folder, const std::string& base, bool recurse,
                    const std::string& mask, std::vector<FileStep>& steps);
    TArchiveEntry* RunSteps(std::vector<FileStep>& steps);

    TArchiveEntries entries_;
    bool dirty_ = true;
    uint64_t endRecordPosition_ = 0;
    TZipEndRecord endRecord_;
    uint64_t commentPosition_ = 0;
    std::vector<std::string> commentLines_;
    std::string commentBytes_;
    uint64_t rebuildEndRecordPosition_ = 0;
    uint64_t rebuildCommentPosition_ = 0;
    bool isZipFile_ = false;
    bool badEntriesFound_ = false;
    std::string fileName_;
    std::vector<std::string> fileNames_;
    TZipSaveMethod saveMethod_ = FastSave;
    bool storeRelativePath_ = true;
    TZipCompressionType compressionType_ = ctMaximum;
    uint32_t progressSize_ = 0;
    bool batchMode_ = false;
    std::vector<uint32_t> newLocalOffsets_;
    TZipEndRecord newEndRecord_;
    bool useTempFiles_ = false;
    bool storeFolders_ = true;
    std::string componentVersion_ = "2.0";
    TOverwriteAction overwriteAction_ = oaSkip;
    bool readOnly_ = false;
    bool applyAtributes_ = true;
    std::shared_ptr<ArchiveStream> stream_;
    // Folded stored names of the entries with their number of occurrences, for fast lookups.
    std::unordered_map<std::string, int> nameCounts_;
    // The serialized central directory of the entries while it is known to match them.
    std::string centralDirectory_;
    bool centralDirectoryValid_ = false;
    std::unique_ptr<CompressionPool> pool_;
};

} // namespace km
