#pragma once

#include "zip/archive_entry.h"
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
#include <vector>

namespace km {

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

class AppendWriter;
class ArchiveStream;
class CompressionPool;
class CompressPipeline;
class RebuildWriter;
struct ArchiveState;
struct ExtractionPlan;
struct FileStep;
struct WalkRules;
struct PreparedData;
struct TargetState;

// Opens, lists, extracts and writes ZIP archives (stored and deflated entries, ZIP64 where counts,
// sizes or offsets need it). Every operation runs on the calling thread and raises its events
// there; errors are ZipError. A handler that closes or reopens the archive makes the running
// operation stop with a ZipError.
class TArchive {
public:
    TArchive();
    virtual ~TArchive();
    TArchive(const TArchive&) = delete;
    TArchive& operator=(const TArchive&) = delete;

    // Properties.
    const std::string& FileName() const;
    bool IsZipFile() const { return isZipFile_; }
    void SetIsZipFile(bool) {}
    TZipSaveMethod SaveMethod() const { return saveMethod_; }
    void SetSaveMethod(TZipSaveMethod value) { saveMethod_ = value; }
    bool StoreRelativePath() const { return storeRelativePath_; }
    void SetStoreRelativePath(bool value) { storeRelativePath_ = value; }
    bool StoreFolders() const { return storeFolders_; }
    void SetStoreFolders(bool value) { storeFolders_ = value; }
    // Whether AddFolder packs what a file link names (true) or leaves links out, so that
    // nothing outside the folder is read. Linked folders are never followed.
    bool FollowFileLinks() const { return followFileLinks_; }
    void SetFollowFileLinks(bool value) { followFileLinks_ = value; }
    // Folders (full paths, no trailing '/') that AddFolder leaves out with all they hold.
    void SetSkippedFolders(std::vector<std::string> folders) {
        skippedFolders_ = std::move(folders);
    }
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
    // True when the archive could be opened for reading only (no write permission, a read-only
    // file system); every writing operation then fails before anything changes.
    bool ReadOnly() const { return readOnly_; }
    // The code page of names stored without the UTF-8 flag that are not valid UTF-8: 1250 by
    // default, or any other that iconv knows, by its Windows number (852, 866, 932, 20866) or,
    // as text, by number or iconv name ("KOI8-R"; LegacyCodePage is then 0). Takes effect at
    // the next OpenArchive; an unknown code page raises ZipError.
    int LegacyCodePage() const { return legacyCodePage_; }
    const std::string& LegacyEncoding() const { return legacyEncoding_; }
    void SetLegacyCodePage(int codePage);
    void SetLegacyCodePage(const std::string& codePage);
    bool ApplyAtributes() const { return applyAtributes_; }
    void SetApplyAtributes(bool value) { applyAtributes_ = value; }
    bool Active() const { return isZipFile_; }
    void SetActive(bool value);
    bool BadEntriesFound() const;

    // Events, raised only when assigned, always on the calling thread. OnCompressFile and
    // OnDecompressFile count bytes of the entry; for an entry of 2 GiB or more Current and Total
    // count units of a power of two of bytes, so that both fit and keep their ratio.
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
    // Index of the first entry whose stored name equals name's stored form exactly, or -1.
    int IndexOfName(const std::string& name) const;

    // Reading. OpenArchive raises "File "x" not found!", the open error, or an error naming what
    // cannot be read (a ZIP64 count or size, a directory holding fewer entries than it claims);
    // a file that is not a ZIP archive leaves the component closed without an error. Entries
    // that cannot be extracted as they lie name their Problem(): a missing local header (which
    // makes BadEntriesFound true), records that overlap, a name with a control character.
    void OpenArchive(const std::string& fileName);
    void CloseArchive() noexcept;
    virtual void NotifyChange(int changeType);

    // Extraction. Every entry goes below folder (made when missing) by the OverwriteAction and
    // OnOverwriteFile; a ".." component, another method than stored or deflated, or encryption
    // raise "Cannot process this file: name "; damaged data (size or CRC-32 wrong, missing local
    // header) raises "Entry "name" is damaged: ...", and so does, before anything is written,
    // an entry whose record overlaps another or whose name holds a control character. Files are
    // written ahead on worker threads, each to a temporary file beside its target (in folder
    // while the target's folder is not made yet) that is renamed to the target only when
    // complete and checked and its turn has come in archive order, so a failure never leaves a
    // partial file nor anything of the entries after it; a symbolic link at the target is
    // replaced, not written through, and one on the way below folder fails the entry, so
    // nothing is written outside folder whatever another account plants in it meanwhile. Folders
    // are made with their parent's sharing (group, group write, default ACL). With ApplyAtributes
    // the entry's Unix permission bits (without set-ID and sticky bits), or else its read-only
    // attribute, are applied. Does nothing while closed.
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
    // Adds the rest of stream as an entry (replacing one of exactly the same name) by the
    // SaveMethod; attributes as TArchiveEntry::Attributes, the Unix mode derived from the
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
    // threads; all events are still raised on the calling thread, in order. With FastSave one
    // AddPaths or AddFolder call writes the central directory once, at its end. After a
    // failure the archive holds the entries added before it; the file that failed leaves no
    // entry, nor the folder entries added for its path.
    bool AddPaths(const std::vector<std::string>& list, const std::string& base, bool recurse);
    TArchiveEntry* AddFile(const std::string& path, const std::string& name);
    void AddFolder(const std::string& folder, const std::string& base, bool recurse,
                   const std::string& mask);
    static std::string RelativeName(const std::string& path, const std::string& base);

private:
    // Reading.
    void Load(const std::shared_ptr<ArchiveStream>& held);
    void RaiseZipOpen(int32_t current, int32_t total);

    // Writing.
    static int CompressionLevel(TZipCompressionType type);
    void RequireOpenArchive() const;
    void RequireWritable() const;
    CompressionPool& Pool();
    void RaiseCompressProgress(uint64_t current);
    void RaiseRemoveItems();
    void RaiseRebuildZip(int32_t current, int32_t total);
    std::string EntryNameFor(const std::string& name) const;
    void CheckNewName(const std::string& entryName) const;
    void RemoveExisting(const std::string& entryName);
    // Adds the folder entries of name, removes an entry of the same name, runs write and
    // raises OnAddItem; after a failure the archive holds what it held before.
    TArchiveEntry* Addition(const std::string& name, const std::function<TArchiveEntry*()>& write);
    void DropLastEntries(int count);
    TArchiveEntry* AddFromPipeline(const std::string& name, uint32_t attributes,
                                   CompressPipeline& pipeline, size_t index, TDateTime date);
    TArchiveEntry* WriteEntry(const std::string& name, uint32_t attributes,
                              const PreparedData& data, TDateTime date);

    // Adding files and folders.
    WalkRules RulesFor(const std::string& base, bool recurse, const std::string& mask) const;
    TArchiveEntry* RunSteps(std::vector<FileStep>& steps);
    TArchiveEntry* AddLargeFile(const FileStep& step);

    // Extraction.
    // Writes what the plan lists in its order, asking about files that stand in the way.
    void CommitExtraction(ExtractionPlan& plan, const std::string& folder);
    void RaiseDecompressProgress(uint64_t current);
    void StreamEntry(const TArchiveEntry& entry, int fd, const std::string& target);
    // Checks that the entry can be written over what stands at target; the mode it gets.
    mode_t TargetMode(const TArchiveEntry& entry, const std::string& target,
                      const TargetState& state, mode_t umask) const;

    TArchiveEntries entries_;
    // The open file and its directory, shared by the reader and the writers.
    std::unique_ptr<ArchiveState> state_;
    std::unique_ptr<AppendWriter> appendWriter_;
    std::unique_ptr<RebuildWriter> rebuildWriter_;
    bool dirty_ = true;
    std::vector<std::string> commentLines_;
    bool isZipFile_ = false;
    std::vector<std::string> fileNames_;
    TZipSaveMethod saveMethod_ = FastSave;
    bool storeRelativePath_ = true;
    TZipCompressionType compressionType_ = ctMaximum;
    // The size of the entry being compressed or decompressed, the Total of its progress.
    uint64_t progressSize_ = 0;
    bool batchMode_ = false;
    bool useTempFiles_ = false;
    bool storeFolders_ = true;
    bool followFileLinks_ = true;
    std::vector<std::string> skippedFolders_;
    std::string componentVersion_ = "2.0";
    TOverwriteAction overwriteAction_ = oaSkip;
    bool readOnly_ = false;
    bool applyAtributes_ = true;
    int legacyCodePage_ = 1250;
    std::string legacyEncoding_ = "CP1250";
    std::unique_ptr<CompressionPool> pool_;
};

} // namespace km
