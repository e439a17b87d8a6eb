#include "agent/pending_file.h"

#include "shared/file_errors.h"

#include <QFile>
#include <QFileInfo>

#include <string>
#include <system_error>

namespace km {
namespace {

// Hidden and unmistakably unfinished, next to the final name so that the rename stays on one
// file system.
constexpr std::string_view kMarker = ".letoltes-";

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// Left by a killed run of the same download; only one agent runs at a time.
const std::string& WithoutLeftovers(const std::string& target) {
    DurableFile::RemoveLeftovers(target, kMarker);
    return target;
}

DurableFile CreateFor(const QString& finalPath) {
    try {
        return DurableFile(WithoutLeftovers(Native(finalPath)), kMarker);
    } catch (const std::system_error& e) {
        throw FileError(FileAction::Create, finalPath, ErrnoText(e.code().value()));
    }
}

} // namespace

PendingFile::PendingFile(const QString& finalPath, qint64 sizeLimit)
    : final_(finalPath), file_(CreateFor(finalPath)),
      temporary_(QFile::decodeName(QByteArray::fromStdString(file_.TemporaryPath()))),
      limit_(sizeLimit) {}

void PendingFile::Write(const char* data, qsizetype size) {
    if (file_.Descriptor() < 0) {
        throw Error(QStringLiteral("A fájl már le van zárva: %1").arg(final_));
    }
    const bool tooLarge = size > limit_ - written_;
    const qsizetype kept = tooLarge ? limit_ - written_ : size;
    try {
        file_.Write(std::string_view(data, size_t(kept)));
    } catch (const std::system_error& e) {
        throw FileError(FileAction::Write, final_, ErrnoText(e.code().value()));
    }
    written_ += kept;
    if (tooLarge) {
        throw Error(QStringLiteral("A letöltés hosszabb az aláírt %1 bájtnál: %2")
                        .arg(limit_)
                        .arg(QFileInfo(final_).fileName()));
    }
}

void PendingFile::Commit(mode_t mode) {
    if (file_.Descriptor() < 0) {
        throw Error(QStringLiteral("A fájl már le van zárva: %1").arg(final_));
    }
    try {
        // A checked file at its name is whole; a folder that cannot be flushed fails no
        // download.
        file_.Commit(mode, FolderSync::BestEffort);
    } catch (const std::system_error& e) {
        throw FileError(FileAction::Write, final_, ErrnoText(e.code().value()));
    }
}

} // namespace km
