#include "platform/autostart_place.h"

#include <QDir>
#include <QFileInfo>

namespace km {
namespace {

// The folder without symbolic links where it exists, so that a linked home still matches.
QString Resolved(const QString& folder) {
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? folder : canonical);
}

bool Inside(const QString& folder, const QString& outer) {
    if (outer.isEmpty()) {
        return false;
    }
    const QString resolvedOuter = Resolved(outer);
    const QString resolved = Resolved(folder);
    return resolved == resolvedOuter ||
           resolved.startsWith(resolvedOuter == u"/" ? resolvedOuter : resolvedOuter + u'/');
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be
// ignored), else the default under the home folder.
QString BaseFolder(const QProcessEnvironment& env, const QString& variable, const QString& home,
                   const QString& defaultUnderHome) {
    const QString value = env.value(variable);
    if (QDir::isAbsolutePath(value)) {
        return value;
    }
    return home.isEmpty() ? QString() : home + u'/' + defaultUnderHome;
}

} // namespace

AutostartFolder AutostartFolderFor(const QString& exeFolder, const QProcessEnvironment& env) {
    const QString homeValue = env.value(QStringLiteral("HOME"));
    // The root folder as home (system accounts) would make every folder a one-user one.
    const QString home = QDir::isAbsolutePath(homeValue) && QDir::cleanPath(homeValue) != u"/"
                             ? homeValue
                             : QString();
    const QString data =
        BaseFolder(env, QStringLiteral("XDG_DATA_HOME"), home, QStringLiteral(".local/share"));
    if (!Inside(exeFolder, home) && !Inside(exeFolder, data)) {
        return AutostartFolder();
    }
    const QString config =
        BaseFolder(env, QStringLiteral("XDG_CONFIG_HOME"), home, QStringLiteral(".config"));
    if (config.isEmpty()) {
        return AutostartFolder();
    }
    return AutostartFolder(QDir::cleanPath(config) + QStringLiteral("/autostart"), true);
}

} // namespace km
