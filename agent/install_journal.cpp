#include "agent/install_journal.h"

#include "agent/agent_texts.h"
#include "platform/durable_file.h"
#include "platform/process_umask.h"
#include "shared/error.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace km {

using namespace agent_texts;

namespace {

namespace fs = std::filesystem;

const QByteArray kPlanEnd = kJournalPlanEnd;

QString Native(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

[[noreturn]] void Fail(const QString& what, const std::string& path, int error = errno) {
    throw Error(
        kJournalFailure.arg(what, Native(path), QString::fromLocal8Bit(std::strerror(error))));
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Gives path the bytes durably: a journal file that exists is always complete and on disk.
void WriteDurably(const std::string& path, const QByteArray& bytes) {
    try {
        DurableFile file(path, ".uj-");
        file.Write(std::string_view(bytes.constData(), size_t(bytes.size())));
        file.Commit(0644 & ~ProcessUmask());
    } catch (const std::system_error& e) {
        Fail(kJournalNotWritable, path, e.code().value());
    }
}

void RemoveTree(const std::string& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        Fail(kNotRemovable, path, error.value());
    }
}

// A journal line may only name a path below the product folder.
bool IsPlainRelative(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') {
        return false;
    }
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        const std::string part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string ParentOf(const std::string& relative) {
    const size_t slash = relative.find_last_of('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

} // namespace

InstallJournal::InstallJournal(const QString& productFolder, StepHook hook)
    : hook_(std::move(hook)) {
    const QString product = productFolder.endsWith(u'/') ? productFolder.chopped(1) : productFolder;
    const QFileInfo info(product);
    folder_ = info.path() + QStringLiteral("/.") + info.fileName() + kJournalFolderSuffix + u'/';
    product_ = QFile::encodeName(product).toStdString() + '/';
    journal_ = QFile::encodeName(folder_).toStdString();
    staging_ = journal_ + kJournalStagingName + '/';
    kept_ = journal_ + kJournalKeptName + '/';
    planFile_ = journal_ + kJournalPlanName;
    doneFile_ = journal_ + kJournalDoneName;
}

void InstallJournal::Raise(const QString& step, int count) const {
    if (hook_) {
        hook_(step, count);
    }
}

QString InstallJournal::BeginStaging() {
    if (Exists(journal_)) {
        throw Error(kJournalUnsettled.arg(folder_));
    }
    if (::mkdir(journal_.c_str(), 0777) != 0) {
        Fail(kJournalNotCreated, journal_);
    }
    if (::mkdir(staging_.c_str(), 0777) != 0) {
        Fail(kJournalNotCreated, staging_);
    }
    return Native(staging_);
}

std::vector<InstallJournal::Step> InstallJournal::Plan() const {
    std::vector<std::string> staged;
    std::error_code error;
    for (fs::recursive_directory_iterator it(staging_, error), end; !error && it != end;
         it.increment(error)) {
        staged.push_back(it->path().native().substr(staging_.size()));
    }
    if (error) {
        Fail(kStagedUnreadable, staging_, error.value());
    }
    // A folder sorts before everything below it, so folders are made before their files.
    std::sort(staged.begin(), staged.end());
    std::vector<Step> plan;
    for (const std::string& relative : staged) {
        struct stat source {};
        if (::lstat((staging_ + relative).c_str(), &source) != 0) {
            Fail(kStagedFileUnreadable, staging_ + relative);
        }
        const std::string target = product_ + relative;
        struct stat existing {};
        const bool exists = ::lstat(target.c_str(), &existing) == 0;
        struct stat followed {};
        const bool isFolder =
            exists && ::stat(target.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
        if (S_ISDIR(source.st_mode)) {
            if (!exists) {
                plan.push_back({Kind::Folder, relative, source.st_mode & 07777});
            } else if (!isFolder) {
                Fail(kFileWhereFolder, target, ENOTDIR);
            }
        } else if (!exists) {
            plan.push_back({Kind::NewFile, relative});
        } else if (S_ISDIR(existing.st_mode)) {
            Fail(kFolderWhereFile, target, EISDIR);
        } else {
            plan.push_back({Kind::Replaced, relative});
        }
    }
    return plan;
}

void InstallJournal::WritePlan(const std::vector<Step>& plan) const {
    QByteArray text;
    for (const Step& step : plan) {
        text += char(step.kind);
        text += ' ';
        text += QByteArray::number(step.mode, 8);
        text += ' ';
        text += QByteArray::fromStdString(step.relative).toPercentEncoding();
        text += '\n';
    }
    text += kPlanEnd + '\n';
    WriteDurably(planFile_, text);
}

std::vector<InstallJournal::Step> InstallJournal::ReadPlan() const {
    QFile file(Native(planFile_));
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(kJournalUnreadable.arg(file.fileName(), file.errorString()));
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    std::vector<Step> plan;
    for (const QByteArray& line : lines) {
        if (line == kPlanEnd) {
            return plan;
        }
        const QList<QByteArray> fields = line.split(' ');
        bool ok = false;
        const unsigned mode = fields.size() == 3 ? fields[1].toUInt(&ok, 8) : 0;
        const char kind = fields.size() == 3 && fields[0].size() == 1 ? fields[0][0] : 0;
        if (!ok || (kind != char(Kind::Folder) && kind != char(Kind::NewFile) &&
                    kind != char(Kind::Replaced))) {
            break;
        }
        const std::string relative = QByteArray::fromPercentEncoding(fields[2]).toStdString();
        if (!IsPlainRelative(relative)) {
            break;
        }
        plan.push_back({Kind(kind), relative, mode});
    }
    throw Error(kJournalDamaged.arg(file.fileName()));
}

void InstallJournal::Take(const Step& step, const QHash<QString, bool>& oldModeKept) const {
    const std::string source = staging_ + step.relative;
    const std::string target = product_ + step.relative;
    switch (step.kind) {
    case Kind::Folder:
        if (::mkdir(target.c_str(), step.mode) != 0 || ::chmod(target.c_str(), step.mode) != 0) {
            Fail(kFolderNotCreated, target);
        }
        return;
    case Kind::NewFile:
        break;
    case Kind::Replaced: {
        struct stat existing {};
        if (::lstat(target.c_str(), &existing) != 0) {
            Fail(kFileNotReplaceable, target);
        }
        // A target without write permission is refused, also for a user who could
        // override it.
        if (S_ISREG(existing.st_mode) &&
            ((existing.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
            Fail(kFileNotReplaceable, target, EACCES);
        }
        const auto kept = oldModeKept.constFind(Native(step.relative));
        if (kept != oldModeKept.constEnd() && S_ISREG(existing.st_mode)) {
            const mode_t mode =
                *kept ? (existing.st_mode & 0777 & ~0222) : ((existing.st_mode & 0777) | 0200);
            if (::chmod(source.c_str(), mode) != 0) {
                Fail(kFileNotReplaceable, source);
            }
        }
        const std::string aside = kept_ + step.relative;
        std::error_code error;
        fs::create_directories(kept_ + ParentOf(step.relative), error);
        if (error) {
            Fail(kOldFileNotAside, aside, error.value());
        }
        if (::rename(target.c_str(), aside.c_str()) != 0) {
            Fail(kOldFileNotAside, target);
        }
        break;
    }
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
        Fail(kNewFileNotPlaced, target);
    }
}

void InstallJournal::Swap(const QHash<QString, bool>& oldModeKept) {
    const std::vector<Step> plan = Plan();
    WritePlan(plan);
    int placed = 0;
    Raise(kJournalStepSwap, placed);
    for (const Step& step : plan) {
        Take(step, oldModeKept);
        if (step.kind != Kind::Folder) {
            Raise(kJournalStepSwap, ++placed);
        }
    }
    Commit();
    CleanUp();
}

void InstallJournal::Commit() const {
    // The new files' data are not flushed here: that would cost as much as the unpack itself.
    // A kill leaves them in the page cache; what a power cut can do is in the README.
    WriteDurably(doneFile_, QByteArray());
}

void InstallJournal::CleanUp() const {
    RemoveTree(kept_);
    RemoveTree(staging_);
    Raise(kJournalStepCleanup, 0);
    // The plan goes before the mark: a plan without the mark would be undone.
    for (const std::string& file : {planFile_, doneFile_}) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            Fail(kNotRemovable, file);
        }
    }
    RemoveTree(journal_);
}

void InstallJournal::Undo(const std::vector<Step>& plan) const {
    // Each step is safe to repeat, so an undo that is itself interrupted can run again.
    for (auto step = plan.rbegin(); step != plan.rend(); ++step) {
        const std::string target = product_ + step->relative;
        switch (step->kind) {
        case Kind::NewFile:
            if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
                Fail(kNewFileNotRemoved, target);
            }
            break;
        case Kind::Replaced: {
            const std::string aside = kept_ + step->relative;
            if (Exists(aside) && ::rename(aside.c_str(), target.c_str()) != 0) {
                Fail(kOldFileNotBack, target);
            }
            break;
        }
        case Kind::Folder:
            RemoveTree(target);
            break;
        }
    }
}

InstallJournal::Recovery InstallJournal::Recover() {
    if (!Exists(journal_)) {
        return Recovery::Nothing;
    }
    if (Exists(doneFile_)) {
        CleanUp();
        return Recovery::Completed;
    }
    if (!Exists(planFile_)) {
        // Only the staging folder: the product folder was not touched yet.
        RemoveTree(journal_);
        return Recovery::Nothing;
    }
    Undo(ReadPlan());
    if (::unlink(planFile_.c_str()) != 0) {
        Fail(kNotRemovable, planFile_);
    }
    RemoveTree(journal_);
    return Recovery::RolledBack;
}

} // namespace km
