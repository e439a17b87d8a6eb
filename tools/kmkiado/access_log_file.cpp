/*
 * Reads an access log file line by line, plain or gzip, telling the two apart by the first two
 * bytes of the first chunk. The constructor opens the file, and ReadLines reads it in 256 KiB
 * chunks. A plain chunk goes straight to LineSplitter, while a gzip chunk goes through GzipStream,
 * which inflates it and feeds the output on to the same splitter. At end of file,
 * GzipStream::Finish must first confirm that the last gzip member ended, and then the splitter
 * hands over a last line that has no line end.
 */
#include "tools/kmkiado/access_log_file.h"

#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/error.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

namespace km::kmkiado {
namespace {

// Sizes both the read buffer and the inflate output buffer.
constexpr size_t kChunk = 256 * 1024;
constexpr unsigned char kGzipMagic0 = 0x1f;
constexpr unsigned char kGzipMagic1 = 0x8b;
// zlib's window bits plus 16: gzip framing only.
constexpr int kGzipWindowBits = 15 + 16;

// strerror text, decoded from the local 8-bit encoding.
QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Splits bytes into lines across chunk borders, keeping at most one line's worth.
class LineSplitter {
public:
    // Keeps references to the callbacks, not copies, so they must outlive the splitter. In
    // ReadLines they are that method's own parameters.
    LineSplitter(const std::function<void(std::string_view)>& line,
                 const std::function<void()>& tooLong)
        : line_(line), tooLong_(tooLong) {}

    void Feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const size_t end = bytes.find('\n');
            const std::string_view part = bytes.substr(0, end);
            if (!skipping_) {
                // The limit allows one byte more than kMaxAccessLogLine for a trailing CR, which
                // EndLine strips. Once a line is over the limit, pending_ is cleared and the rest
                // of that line is dropped up to its LF, which keeps memory bounded.
                if (pending_.size() + part.size() > kMaxAccessLogLine + 1) {
                    skipping_ = true;
                    pending_.clear();
                } else {
                    pending_.append(part);
                }
            }
            // With no LF in this chunk, the part stays in pending_ and continues with the next
            // chunk.
            if (end == std::string_view::npos) {
                return;
            }
            EndLine();
            bytes.remove_prefix(end + 1);
        }
    }

    // A last line without a line end still counts.
    void Finish() {
        // An empty pending_ without skipping means the input ended right after an LF (or was
        // empty), so no empty last line is reported. Empty lines in the middle are still passed to
        // line.
        if (skipping_ || !pending_.empty()) {
            EndLine();
        }
    }

private:
    void EndLine() {
        // Only one CR is stripped. A line of 32768 characters plus CR fits the limit in Feed and
        // goes to line with 32768 characters, while 32769 characters without a CR go to tooLong.
        if (!skipping_ && !pending_.empty() && pending_.back() == '\r') {
            pending_.pop_back();
        }
        if (skipping_ || pending_.size() > kMaxAccessLogLine) {
            tooLong_();
        } else {
            line_(pending_);
        }
        skipping_ = false;
        pending_.clear();
    }

    const std::function<void(std::string_view)>& line_;
    const std::function<void()>& tooLong_;
    std::string pending_;
    bool skipping_ = false;
};

// Inflates gzip members one after the other (a log compressed in parts is several members).
class GzipStream {
public:
    explicit GzipStream(const QString& path) : path_(path) {
        // Window bits of 15 + 16 make inflate accept gzip framing only. A failure here is reported
        // as lack of memory.
        if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) {
            throw Error(QStringLiteral("cannot read %1: out of memory").arg(path_));
        }
    }
    ~GzipStream() { inflateEnd(&stream_); }
    // The z_stream holds zlib's internal state, which inflateEnd frees once, so copies are not
    // allowed.
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    void Feed(std::string_view compressed, LineSplitter& lines) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        stream_.avail_in = uInt(compressed.size());
        while (stream_.avail_in > 0) {
            if (memberEnded_) {
                // A gzip member ended with input still left, so the stream is reset to read the
                // next member from the same position.
                inflateReset(&stream_);
                memberEnded_ = false;
            }
            stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
            stream_.avail_out = uInt(out_.size());
            const uInt before = stream_.avail_in;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            // Z_BUF_ERROR with no input taken and no output made means inflate can make no
            // progress, and the loop would spin. Any other Z_BUF_ERROR is allowed and the loop
            // goes on.
            const bool stuck = result == Z_BUF_ERROR && stream_.avail_in == before &&
                               stream_.avail_out == out_.size();
            if ((result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) || stuck) {
                throw Error(
                    QStringLiteral("cannot read %1: its gzip data is damaged (%2)")
                        .arg(path_, QString::fromLatin1(stream_.msg ? stream_.msg : "no detail")));
            }
            // Only the bytes that inflate wrote are passed on. The splitter copies what it keeps,
            // so out_ can be reused on the next call.
            lines.Feed(std::string_view(out_.data(), out_.size() - stream_.avail_out));
            // True only when the last inflate call ended a member, which Finish relies on.
            memberEnded_ = result == Z_STREAM_END;
        }
    }

    void Finish() const {
        // The input ended inside a member, or before any member ended.
        if (!memberEnded_) {
            throw Error(QStringLiteral("cannot read %1: its gzip data is cut short").arg(path_));
        }
    }

private:
    QString path_;
    z_stream stream_{};
    std::vector<char> out_ = std::vector<char>(kChunk);
    bool memberEnded_ = false;
};

} // namespace

AccessLogFile::AccessLogFile(const QString& path) : path_(path) {
    struct stat info {};
    // Follows a link at the name, and fills info with the file's status.
    fd_.Reset(OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY | O_CLOEXEC,
                          LastLink::Followed, info));
    if (!fd_.Valid()) {
        // errno is saved at once, before building the message can change it. Errors for which
        // IsForeignEntryError holds are reported as no regular file.
        const int error = errno;
        throw Error(QStringLiteral("cannot read %1: %2")
                        .arg(path, IsForeignEntryError(error) ? QStringLiteral("no regular file")
                                                              : ErrnoText(error)));
    }
}

void AccessLogFile::ReadLines(const std::function<void(std::string_view)>& line,
                              const std::function<void()>& tooLong) {
    LineSplitter lines(line, tooLong);
    std::vector<char> chunk(kChunk);
    std::optional<GzipStream> gzip;
    bool first = true;
    while (true) {
        const ssize_t count = ReadFull(fd_.Get(), chunk.data(), chunk.size());
        if (count < 0) {
            throw Error(QStringLiteral("cannot read %1: %2").arg(path_, ErrnoText(errno)));
        }
        const std::string_view bytes(chunk.data(), size_t(count));
        // Only the first chunk is checked, and only if it has at least two bytes, so a one-byte
        // file is read as plain text. The check comes before the empty-chunk break, so an empty
        // file never starts a gzip stream.
        if (first && bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == kGzipMagic0 &&
            static_cast<unsigned char>(bytes[1]) == kGzipMagic1) {
            gzip.emplace(path_);
        }
        first = false;
        // A read of zero bytes ends the file.
        if (bytes.empty()) {
            break;
        }
        if (gzip) {
            gzip->Feed(bytes, lines);
        } else {
            lines.Feed(bytes);
        }
    }
    // The gzip check runs before the splitter's Finish, so a cut-short gzip file throws before its
    // last partial line is passed on.
    if (gzip) {
        gzip->Finish();
    }
    lines.Finish();
}

} // namespace km::kmkiado
