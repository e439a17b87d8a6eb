#include "platform/executable_replace.h"

#include "files/durable_file.h"
#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/file_errors.h"

#include <QFile>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace km {

void ReplaceExecutable(const QString& source, const QString& target) {
    // The source is the program's own unpacked file; a link at its name is followed as
    // before, a FIFO there is refused instead of waited on.
    struct stat info {};
    const FileDescriptor in(
        OpenRegular(QFile::encodeName(source).toStdString(), O_RDONLY, LastLink::Followed, info));
    if (!in.Valid()) {
        throw FileError(FileAction::Open, source, ErrnoText(errno));
    }
    const std::string targetPath = QFile::encodeName(target).toStdString();
    FileAction action = FileAction::Create;
    try {
        DurableFile temp(targetPath, ".uj-");
        action = FileAction::Write;
        constexpr size_t kChunk = 1 << 20;
        std::string chunk(kChunk, '\0');
        for (;;) {
            const ssize_t got = ReadFull(in.Get(), chunk.data(), kChunk);
            if (got < 0) {
                throw FileError(FileAction::Read, source, ErrnoText(errno));
            }
            temp.Write(std::string_view(chunk.data(), size_t(got)));
            if (size_t(got) < kChunk) {
                break;
            }
        }
        // The replace has happened once the rename has: a folder that cannot be flushed
        // fails no replace.
        temp.Commit(0755, FolderSync::BestEffort);
    } catch (const std::system_error& e) {
        throw FileError(action, target, ErrnoText(e.code().value()));
    }
}

} // namespace km
