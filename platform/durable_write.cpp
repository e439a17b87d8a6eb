/*
 * Writes bytes to a path through a DurableFile using the ".uj-" temporary marker. It commits with
 * mode 0666 less the umask (umask 022 gives 0644) and turns any system_error into a FileError.
 */
#include "platform/durable_write.h"

#include "platform/durable_file.h"
#include "platform/process_umask.h"
#include "shared/file_errors.h"

#include <QFile>

#include <system_error>

namespace km {

void WriteFileDurably(const QString& path, const QByteArray& bytes) {
    try {
        DurableFile file(QFile::encodeName(path).toStdString(), ".uj-");
        file.Write(std::string_view(bytes.constData(), size_t(bytes.size())));
        file.Commit(0666 & ~ProcessUmask());
    } catch (const std::system_error& e) {
        throw FileError(FileAction::Write, path, ErrnoText(e.code().value()));
    }
}

} // namespace km
