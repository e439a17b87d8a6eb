#include "support/file_sink.h"

#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/file_errors.h"

#include <QFile>

#include <fcntl.h>
#include <limits>

namespace km::test {

FileSink::FileSink(const QString& path)
    : path_(path),
      fd_(OpenRegular(QFile::encodeName(path).toStdString(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    if (!fd_.Valid()) {
        throw FileError(FileAction::Create, path, ErrnoText(errno));
    }
}

void FileSink::Write(const char* data, qsizetype size) {
    if (const int error = WriteAll(fd_.Get(), data, size_t(size))) {
        throw FileError(FileAction::Write, path_, ErrnoText(error));
    }
}

qint64 FileSink::SizeLimit() const {
    // A plain file sink takes whatever arrives; its transfer is bounded only by time.
    return std::numeric_limits<qint32>::max();
}

void FileSink::Close() {
    fd_.Reset();
}

} // namespace km::test
