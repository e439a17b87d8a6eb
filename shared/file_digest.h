#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace km {

// The size and SHA-256 of a file on disk. Throws km::Error when it cannot be read.
struct FileDigest {
    qint64 size = 0;
    QByteArray sha256Hex;
};
FileDigest DigestFile(const QString& path);
// The size and SHA-256 of bytes given piece by piece.
class DigestStream {
public:
    DigestStream();
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;
    void Add(const char* data, qint64 size);
    FileDigest Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};
// The SHA-256 of bytes in memory, as 64 lower-case hex digits.
QByteArray Sha256Hex(const QByteArray& bytes);
// True for 64 lower-case hex digits, the form records carry.
bool IsSha256Hex(const QByteArray& text);

} // namespace km
