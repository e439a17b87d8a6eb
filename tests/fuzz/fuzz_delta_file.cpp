// Fuzz target: a delta file as the agent reads it once its signed record named its size and
// SHA-256 (a kept delta is read again at install time): its entries, and each payload raw and
// decoded against an installed file. Nothing may crash, leak or read past the file, no payload
// may yield more than its entry's size, and no frame more than the size it is decoded to.
#include "fuzz_main.h"
#include "fuzz_work_folder.h"
#include "shared/delta_file.h"
#include "shared/delta_patch.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The size a built file may reach here: small, so that a frame asking for more is refused.
constexpr qint64 kBuiltSize = 64 * 1024;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

int InstalledFile() {
    static const int fd = [] {
        QByteArray bytes;
        for (int i = 0; i < 4096; ++i) {
            bytes.append(char(i * 7));
        }
        return ::open(QFile::encodeName(FuzzFile("installed", bytes)).constData(),
                      O_RDONLY | O_CLOEXEC);
    }();
    return fd;
}

void ReadAll(const QString& path, bool decode) {
    km::DeltaReader reader(path);
    km::DeltaEntry entry;
    while (reader.Next(entry)) {
        qint64 yielded = 0;
        if (decode && (entry.kind == km::DeltaKind::Patch || entry.kind == km::DeltaKind::Whole)) {
            const int old = entry.kind == km::DeltaKind::Patch ? InstalledFile() : -1;
            km::DecodeFrame(reader, old, kBuiltSize, [&yielded](std::string_view piece) {
                yielded += qint64(piece.size());
            });
            if (yielded > kBuiltSize) {
                Fail("a frame yielded more than its size");
            }
        } else {
            reader.ReadPayload(
                [&yielded](std::string_view piece) { yielded += qint64(piece.size()); });
            if (yielded > entry.payloadSize) {
                Fail("a payload yielded more than its entry's size");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString path =
        FuzzFile("fuzz.delta", QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    for (const bool decode : {false, true}) {
        try {
            ReadAll(path, decode);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
