#include "platform/autostart.h"

#include "files/atomic_write.h"
#include "files/regular_file.h"
#include "shared/error.h"
#include "shared/file_errors.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string_view>
#include <system_error>

namespace km {
namespace {

const QString kFolderMissingText =
    QStringLiteral("nem sikerült megtaláni a registry Run bejegyzését");

// An argument of Exec: quoted, with the characters the quoting reserves escaped, and '%'
// doubled so it is never taken for a field code.
QString QuoteExecArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        }
        quoted += c;
    }
    quoted += u'"';
    return quoted.replace(u'%', QStringLiteral("%%"));
}

// The value of a desktop entry key: a backslash itself must be escaped at this level too.
QString EscapeStringValue(const QString& value) {
    QString escaped = value;
    return escaped.replace(u'\\', QStringLiteral("\\\\"));
}

bool HasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control) {
            return true;
        }
    }
    return false;
}

} // namespace

AutostartEntries::AutostartEntries(Dialogs& dialogs, AutostartFolder folder)
    : dialogs_(dialogs), folder_(std::move(folder)) {}

bool AutostartEntries::HasRunEntry(const QString& name) {
    if (folder_.usersOwn && !QFileInfo::exists(folder_.path)) {
        return false;
    }
    if (!FolderOpens()) {
        return true;
    }
    return QFileInfo::exists(EntryPath(name));
}

void AutostartEntries::AddRunEntry(const QString& name, const QString& executablePath) {
    // A fresh account has no autostart folder of its own yet.
    if (folder_.usersOwn) {
        QDir().mkpath(folder_.path);
    }
    if (!FolderOpens() || QFileInfo::exists(EntryPath(name))) {
        return;
    }
    const QString path = EntryPath(name);
    if (HasControlCharacter(executablePath)) {
        throw Error(QStringLiteral("Cannot write \"%1\": the program path holds a control "
                                   "character")
                        .arg(path));
    }
    const QString exec = QuoteExecArgument(executablePath) + u' ' + kArgAuto;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Exec=%2\n"
                                         "Terminal=false\n")
                              .arg(EscapeStringValue(name), EscapeStringValue(exec));
    const QByteArray bytes = entry.toUtf8();
    try {
        // The desktop reads the folder when a session starts: the entry is whole once named.
        WriteFileAtomically(QFile::encodeName(path).toStdString(),
                            std::string_view(bytes.constData(), size_t(bytes.size())),
                            FolderSync::BestEffort);
    } catch (const std::system_error& e) {
        throw Error(
            QStringLiteral("Cannot write \"%1\". %2").arg(path, ErrnoText(e.code().value())));
    }
}

void AutostartEntries::RemoveRunEntry(const QString& name) {
    if (folder_.usersOwn && !QFileInfo::exists(folder_.path)) {
        return;
    }
    if (!FolderOpens()) {
        return;
    }
    RemoveFile(QFile::encodeName(EntryPath(name)).toStdString());
}

bool AutostartEntries::FolderOpens() {
    if (QDir(folder_.path).isReadable()) {
        return true;
    }
    dialogs_.ShowMessage(kFolderMissingText);
    return false;
}

QString AutostartEntries::EntryPath(const QString& name) const {
    return QDir(folder_.path).filePath(name + QStringLiteral(".desktop"));
}

} // namespace km
