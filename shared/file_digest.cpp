/*
 * Computes SHA-256 digests with libsodium, along with a byte count. DigestStream keeps the hash
 * state and running size behind a private struct, fed by Add and closed by Finish. DigestFile
 * opens a regular file and feeds it to a DigestStream in 1 MiB blocks. Sha256Hex hashes bytes held
 * in memory, and IsSha256Hex checks that text has the lower-case hex form records carry.
 */
#include "shared/file_digest.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/error.h"
#include "shared/file_errors.h"
#include "shared/sodium_start.h"

#include <QFile>

#include <fcntl.h>
#include <sodium.h>

#include <array>

namespace km {
namespace {

// 1 << 20 bytes makes each read block 1 MiB.
constexpr qint64 kReadBlock = 1 << 20;

QByteArray HexOf(const unsigned char* hash) {
    return QByteArray(reinterpret_cast<const char*>(hash), crypto_hash_sha256_BYTES).toHex();
}

} // namespace

struct DigestStream::State {
    crypto_hash_sha256_state hash;
    qint64 size = 0;
};

DigestStream::DigestStream() : state_(std::make_unique<State>()) {
    // InitSodium runs before the hash state is first used.
    InitSodium();
    crypto_hash_sha256_init(&state_->hash);
}

DigestStream::~DigestStream() = default;

void DigestStream::Add(const char* data, qint64 size) {
    crypto_hash_sha256_update(&state_->hash, reinterpret_cast<const unsigned char*>(data),
                              static_cast<unsigned long long>(size));
    state_->size += size;
}

// Finish closes the hash over everything added, and the size is the sum of all Add sizes.
FileDigest DigestStream::Finish() {
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256_final(&state_->hash, hash.data());
    return {state_->size, HexOf(hash.data())};
}

FileDigest DigestFile(const QString& path) {
    const FileDescriptor file(OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY));
    if (!file.Valid()) {
        // errno is read right after the failed open, before anything else can change it.
        throw Error(QStringLiteral("A fájl nem olvasható: %1 (%2)").arg(path, ErrnoText(errno)));
    }
    DigestStream digest;
    QByteArray block(kReadBlock, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ReadFull(file.Get(), block.data(), size_t(block.size()));
        if (got < 0) {
            throw Error(
                QStringLiteral("A fájl nem olvasható: %1 (%2)").arg(path, ErrnoText(errno)));
        }
        // A return of 0 means end of file, so an empty file gives size 0 and the hash of empty
        // input.
        if (got == 0) {
            return digest.Finish();
        }
        digest.Add(block.constData(), got);
    }
}

QByteArray Sha256Hex(const QByteArray& bytes) {
    InitSodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(bytes.constData()),
                       static_cast<unsigned long long>(bytes.size()));
    return HexOf(hash.data());
}

bool IsSha256Hex(const QByteArray& text) {
    // 2 × 32 bytes gives 64 digits. Upper-case digits are refused so the text compares byte for
    // byte with toHex output.
    if (text.size() != 2 * crypto_hash_sha256_BYTES) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace km
