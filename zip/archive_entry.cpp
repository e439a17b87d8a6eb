#include "zip/archive_entry.h"

#include "zip/names.h"

namespace km {

namespace {

constexpr uint32_t kUnixHost = 3;

TZipCompressionType CompressionTypeOf(const TCentralDirectoryFile& central) {
    if (central.Method != 8 && central.Method != 9) {
        return ctUnknown;
    }
    static constexpr TZipCompressionType kByFlags[] = {ctNormal, ctMaximum, ctFast, ctSuperFast};
    return kByFlags[(central.Flag >> 1) & 3];
}

} // namespace

TArchiveEntry::TArchiveEntry(const TCentralDirectoryFile& central, const TLocalFile& local,
                             const std::string& name)
    : central_(central), name_(name), key_(ToArchiveName(name)), local_(local) {
    encrypted_ = (central.Flag & 1) != 0;
    // Unix hosts often leave the MS-DOS bits empty; their mode tells a folder as well, and so
    // does a name ending in '/' (jar tools write folders without any attribute).
    folder_ = (central.ExternalAttributes & faDirectory) != 0 ||
              ((central.VersionMadeBy >> 8) == kUnixHost &&
               ((central.ExternalAttributes >> 16) & 0170000) == 0040000) ||
              (!name.empty() && name.back() == '/');
    date_ = FromDosDateTime(central.DateTime);
    compressionType_ = CompressionTypeOf(central);
    descriptorSize_ = (central.Flag & 8) ? kDataDescriptorSize : 0;
}

uint32_t TArchiveEntry::UnixMode() const {
    return (central_.VersionMadeBy >> 8) == kUnixHost ? central_.ExternalAttributes >> 16 : 0;
}

uint64_t TArchiveEntry::LocalRecordSize() const {
    // The local strings may differ from the central ones (a ZIP64 extra field holds both sizes
    // there); once the local header has been read, its own lengths count.
    if (local_.Signature == kLocalFileSignature) {
        return kLocalFixedSize + local_.FileName.size() + local_.ExtraField.size() +
               central_.CompressedSize + descriptorSize_;
    }
    return kLocalFixedSize + central_.FileNameLength + central_.ExtraFieldLength +
           central_.CompressedSize + descriptorSize_;
}

uint64_t TArchiveEntry::CentralRecordSize() const {
    return kCentralFixedSize + central_.FileNameLength + central_.ExtraFieldLength +
           central_.FileCommentLength;
}

} // namespace km
