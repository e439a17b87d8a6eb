/*
 * Builds and decodes the zstd frames of delta entries. MakeFrame maps the new file and, for a
 * patch, the old one. It sets the old bytes as the compressor's prefix and compresses in one call,
 * with long-distance matching and a checksum. DecodeFrame maps the old file by its descriptor and
 * sets the same prefix, with a window limit taken from the same WindowLogFor rule. It then streams
 * the reader's payload through the decoder into the sink.
 */
#include "shared/delta_patch.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "shared/error.h"

#include <QFile>

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace km {
namespace {

constexpr int kLevel = 19;

// A read-only view of a whole file, mapped so that an old file of any size costs no heap.
class MappedFile {
public:
    // Maps the open file; fd stays the caller's.
    explicit MappedFile(int fd) { Map(fd); }
    // A link at the name is followed (the maker's trees may hold links); a FIFO is refused.
    explicit MappedFile(const QString& path) {
        struct stat info {};
        const FileDescriptor fd(
            OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY, LastLink::Followed, info));
        if (!fd.Valid()) {
            throw Error(QStringLiteral("A fájl nem olvasható: %1 (%2)")
                            .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        }
        Map(fd.Get());
    }
    ~MappedFile() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const void* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    void Map(int fd) {
        struct stat status {};
        // Only regular files are mapped; a descriptor that cannot be examined, or that is not a
        // regular file, throws.
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            throw Error(QStringLiteral("A fájl nem olvasható"));
        }
        size_ = static_cast<size_t>(status.st_size);
        // An empty file is not mapped, since mmap of zero bytes fails; Data() then stays null and
        // Size() zero.
        if (size_ > 0) {
            data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data_ == MAP_FAILED) {
                data_ = nullptr;
                throw Error(QStringLiteral("A fájl nem olvasható: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(errno))));
            }
        }
    }

    void* data_ = nullptr;
    size_t size_ = 0;
};

// Large enough to reach from the end of the new file back over the whole old one.
int WindowLogFor(qint64 largest) {
    // bit_width plus one gives a window at least twice the larger size: for 1,000,000 bytes,
    // bit_width is 20 and the log is 21 (2 MiB). The clamp keeps the log within what the linked
    // zstd accepts, so a size of zero or a huge size still gives a valid parameter.
    const auto bytes = static_cast<unsigned long long>(std::max<qint64>(largest, 1));
    const int log = static_cast<int>(std::bit_width(bytes)) + 1;
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    return std::clamp(log, bounds.lowerBound, bounds.upperBound);
}

void Check(size_t result, const QString& what) {
    if (ZSTD_isError(result)) {
        throw Error(
            QStringLiteral("%1: %2").arg(what, QString::fromUtf8(ZSTD_getErrorName(result))));
    }
}

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

} // namespace

QByteArray MakeFrame(const QString& oldPath, const QString& newPath) {
    const MappedFile source(newPath);
    std::unique_ptr<MappedFile> old;
    if (!oldPath.isEmpty()) {
        old = std::make_unique<MappedFile>(oldPath);
    }
    const qint64 largest =
        static_cast<qint64>(std::max(source.Size(), old ? old->Size() : size_t(0)));
    std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
    const QString what = QStringLiteral("cannot compress %1").arg(newPath);
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kLevel), what);
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, WindowLogFor(largest)), what);
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1), what);
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1), what);
    if (old && old->Size() > 0) {
        Check(ZSTD_CCtx_refPrefix(context.get(), old->Data(), old->Size()), what);
    }
    // ZSTD_compressBound is the largest frame one call can produce, so a single compress2 call
    // fits; the buffer is then cut to the bytes written.
    QByteArray frame(static_cast<qsizetype>(ZSTD_compressBound(source.Size())), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(context.get(), frame.data(), size_t(frame.size()),
                                          source.Data(), source.Size());
    Check(written, what);
    frame.truncate(static_cast<qsizetype>(written));
    return frame;
}

void DecodeFrame(DeltaReader& reader, int oldFd, qint64 expectedSize,
                 const std::function<void(std::string_view)>& sink) {
    std::unique_ptr<MappedFile> old;
    if (oldFd >= 0) {
        old = std::make_unique<MappedFile>(oldFd);
    }
    const qint64 largest =
        std::max(expectedSize, old ? static_cast<qint64>(old->Size()) : qint64(0));
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> context(ZSTD_createDCtx());
    const QString what = QStringLiteral("Hibás a különbségfájl");
    // The decoder refuses a frame whose window exceeds what the expected and old sizes need, which
    // bounds its memory.
    Check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, WindowLogFor(largest)), what);
    if (old && old->Size() > 0) {
        Check(ZSTD_DCtx_refPrefix(context.get(), old->Data(), old->Size()), what);
    }
    QByteArray out(static_cast<qsizetype>(ZSTD_DStreamOutSize()), Qt::Uninitialized);
    qint64 produced = 0;
    // lastResult is zero only once a whole frame has been decoded and flushed; starting at one
    // marks the frame as not yet complete.
    size_t lastResult = 1;
    reader.ReadPayload([&](std::string_view piece) {
        ZSTD_inBuffer input{piece.data(), piece.size(), 0};
        // A full output buffer may leave more in the decoder for the same input.
        bool full = true;
        // The loop goes on while input remains, and also after a full output buffer, because the
        // decoder may still hold output for input it has already taken.
        while (input.pos < input.size || (full && lastResult != 0)) {
            if (lastResult == 0) {
                // Input left after a finished frame is refused, so the payload must hold exactly
                // one frame.
                throw Error(what + QStringLiteral(": adat a keret után"));
            }
            ZSTD_outBuffer output{out.data(), size_t(out.size()), 0};
            lastResult = ZSTD_decompressStream(context.get(), &output, &input);
            Check(lastResult, what);
            full = output.pos == output.size;
            produced += static_cast<qint64>(output.pos);
            // The count is checked before the sink sees the piece, so no byte beyond expectedSize
            // is ever handed on.
            if (produced > expectedSize) {
                throw Error(what + QStringLiteral(": a fájl hosszabb az aláírtnál"));
            }
            sink(std::string_view(out.constData(), output.pos));
        }
    });
    // A payload that ends before its frame is complete is damaged, even when every byte it held
    // decoded cleanly.
    if (lastResult != 0) {
        throw Error(what + QStringLiteral(": csonka keret"));
    }
}

} // namespace km
