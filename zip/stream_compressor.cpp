/*
 * Deflates a file in fixed-size slices on a CompressionPool while the calling thread keeps
 * reading, and passes the results on strictly in read order. The reader reads one slice ahead to
 * know which slice is last, keeps the CRC and sizes itself, and gives each slice to a pool task
 * that fills a shared Piece. At most Window() pieces wait before the oldest is written out.
 */
#include "zip/stream_compressor.h"

#include "files/whole_io.h"
#include "zip/deflate.h"
#include "zip/records.h"
#include "zip/zip_error.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace km {

namespace {

// Pieces being compressed at once: enough to keep every core busy.
size_t Window() {
    // With 4 cores this is 9; a reported 0 cores counts as 1, giving 3.
    return 2 * std::max(1u, std::thread::hardware_concurrency()) + 1;
}

std::string ReadPiece(int fd, const std::string& path) {
    std::string piece(kSliceSize, '\0');
    const ssize_t done = ReadFull(fd, piece.data(), piece.size());
    if (done < 0) {
        throw ReadError(path, errno);
    }
    // A short read means end of file, and a read of nothing gives an empty piece, which the caller
    // takes as the end.
    piece.resize(static_cast<size_t>(done));
    return piece;
}

// Slot shared by the reader and one pool task, which sets output or error and then done under
// mutex.
struct Piece {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::string output;
    std::exception_ptr error;
    uint64_t consumedAfter = 0;

    std::string Take() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return done; });
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(output);
    }
};

} // namespace

StreamedData CompressFileStreaming(CompressionPool& pool, int fd, const std::string& path,
                                   int level,
                                   const std::function<void(std::string_view, uint64_t)>& sink) {
    StreamedData result;
    std::deque<std::shared_ptr<Piece>> pieces;
    // Waits for the pieces still being compressed, also when this ends with an error, since
    // they refer to nothing but themselves.
    struct Drain {
        // Declared after pieces, so it is destroyed first and still sees the deque while an error
        // unwinds.
        std::deque<std::shared_ptr<Piece>>& pieces;
        ~Drain() {
            for (auto& piece : pieces) {
                std::unique_lock lock(piece->mutex);
                piece->ready.wait(lock, [&] { return piece->done; });
            }
        }
    } drain{pieces};
    auto writeFront = [&] {
        std::shared_ptr<Piece> front = pieces.front();
        const std::string output = front->Take();
        // Popped only after Take returns, so a piece whose error is rethrown stays in the deque
        // for Drain.
        pieces.pop_front();
        result.CompressedSize += output.size();
        sink(output, front->consumedAfter);
    };
    std::string current = ReadPiece(fd, path);
    for (;;) {
        // Once current is empty nothing more is read, so an empty file still submits one piece
        // marked final.
        std::string next = current.empty() ? std::string() : ReadPiece(fd, path);
        const bool final = next.empty();
        result.Crc32 = Crc32Update(result.Crc32, current);
        result.UncompressedSize += current.size();
        auto piece = std::make_shared<Piece>();
        // Cumulative input through this piece, e.g. 3 * kSliceSize for a third full slice.
        piece->consumedAfter = result.UncompressedSize;
        pool.Submit(0, [piece, input = std::move(current), level, final] {
            std::string output;
            std::exception_ptr error;
            try {
                output = CompressPiece(input, level, final);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(piece->mutex);
            piece->output = std::move(output);
            piece->error = error;
            piece->done = true;
            piece->ready.notify_all();
        });
        pieces.push_back(std::move(piece));
        // On the final piece everything left is written, so nothing is pending when this returns.
        while (pieces.size() >= Window() || (final && !pieces.empty())) {
            writeFront();
        }
        if (final) {
            return result;
        }
        current = std::move(next);
    }
}

bool StartsAsZip64(int fd) {
    // Files from this size on: their compressed size may pass 4 GiB.
    constexpr uint64_t kZip64FileSize = 0xF0000000u;
    struct stat info {};
    // A failed fstat gives false.
    return ::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) >= kZip64FileSize;
}

StreamedData CompressFileEntry(CompressionPool& pool, int fd, const std::string& path, int level,
                               bool zip64, const std::function<void(std::string_view)>& write,
                               const std::function<void(uint64_t)>& onProgress) {
    uint64_t written = 0;
    uint64_t nextEvent = kProgressBlock;
    const StreamedData result = CompressFileStreaming(
        pool, fd, path, level, [&](std::string_view piece, uint64_t consumed) {
            write(piece);
            written += piece.size();
            // A piece crossing several block boundaries raises several events with the same
            // consumed: with block B, a first piece of 2.5 B gives two calls and leaves nextEvent
            // at 3 B.
            for (; nextEvent <= written; nextEvent += kProgressBlock) {
                onProgress(consumed);
            }
        });
    if (!zip64 &&
        (result.CompressedSize >= kZip64Escape || result.UncompressedSize >= kZip64Escape)) {
        throw ZipError("\"" + path + "\" grew while it was being added");
    }
    return result;
}

} // namespace km
