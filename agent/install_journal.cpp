#include "agent/install_journal.h"

#include "agent/agent_texts.h"
#include "agent/journal_place.h"
#include "files/beneath_folder.h"
#include "files/durable_file.h"
#include "files/file_descriptor.h"
#include "files/folder_entries.h"
#include "files/folder_sharing.h"
#include "files/own_name.h"
#include "files/process_umask.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/error.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>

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

// A line of about a hundred bytes for each file of the product; far more than any release.
constexpr size_t kPlanFileLimit = 256 << 20;
// A generation number and its line end.
constexpr size_t kGenerationFileLimit = 32;

bool Exists(const std::string& path) {
    return EntryKindAt(AT_FDCWD, path) != EntryKind::Missing;
}

// Removes whatever stands at path (a file, or a folder with everything in it), never
// following a link.
void Remove(const std::string& path) {
    std::string failedAt;
    if (const int error = RemoveTree(path, failedAt)) {
        Fail(kNotRemovable, failedAt, error);
    }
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

// Makes a folder of the journal that any member of the product folder's group can empty:
// another agent recovers what a dead one left.
void MakeJournalFolder(const std::string& folder) {
    if (const int error = MakeSharedFolder(folder)) {
        Fail(kJournalNotCreated, folder, error);
    }
}

// A journal line may only name a path below the product folder, never into its hidden
// folder, where the lock and maybe this very journal lie.
bool IsPlanPath(const std::string& relative) {
    const std::string hidden = JournalPlace::kHiddenFolder.toStdString();
    return IsPlainRelative(relative) && relative != hidden &&
           relative.compare(0, hidden.size() + 1, hidden + '/') != 0;
}

} // namespace

InstallJournal::InstallJournal(const QString& productFolder, StepHook hook, Owner owner)
    : productFolder_(productFolder.endsWith(u'/') ? productFolder : productFolder + u'/'),
      hook_(std::move(hook)), owner_(std::move(owner)) {
    const JournalPlace place(productFolder_);
    const QString existing = place.Existing();
    folder_ = existing.isEmpty() ? place.ForNew() : existing;
    product_ = QFile::encodeName(productFolder_).toStdString();
    journal_ = QFile::encodeName(folder_).toStdString();
    staging_ = journal_ + kJournalStagingName + '/';
    kept_ = journal_ + kJournalKeptName + '/';
    planFile_ = journal_ + kJournalPlanName;
    doneFile_ = journal_ + kJournalDoneName;
    generationFile_ = journal_ + kJournalGenerationName;
}

InstallJournal::~InstallJournal() = default;

void InstallJournal::Raise(const QString& step, int count) const {
    if (hook_) {
        hook_(step, count);
    }
}

void InstallJournal::ProveOwner() const {
    if (!owner_.stillHeld) {
        return;
    }
    // The lock is asked first in any case: it learns who holds it now, for the log.
    const bool lockOurs = owner_.stillHeld();
    std::string generation;
    const int error = ReadFileBounded(generationFile_, generation, kGenerationFileLimit);
    if (lockOurs && IsForeignEntryError(error)) {
        // No agent writes anything but a file there: the name is this owner's to take back.
        WriteGeneration();
        return;
    }
    const bool journalOurs =
        error == 0 &&
        QByteArray::fromStdString(generation).trimmed().toULongLong() == owner_.generation;
    if (!lockOurs || !journalOurs) {
        throw TakenOver(kJournalTakenOver.arg(folder_));
    }
}

void InstallJournal::ClearOwnName(const std::string& path, bool folder) const {
    try {
        if (folder ? ClearForeignFolderEntry(path) : ClearForeignEntry(path)) {
            if (owner_.cleared) {
                owner_.cleared(Native(path));
            }
        }
    } catch (const std::system_error& e) {
        Fail(kNotRemovable, path, e.code().value());
    }
}

void InstallJournal::WriteGeneration() const {
    if (owner_.stillHeld) {
        ClearOwnName(generationFile_, false);
        WriteDurably(generationFile_, QByteArray::number(owner_.generation) + '\n');
    }
}

const InstallMoves& InstallJournal::Moves() {
    if (!moves_) {
        // A journal folder that another account replaced by a link is not followed.
        if (EntryKindAt(AT_FDCWD, journal_.substr(0, journal_.size() - 1)) != EntryKind::Folder) {
            throw Error(kJournalDamaged.arg(folder_));
        }
        moves_ = std::make_unique<InstallMoves>(productFolder_, folder_);
    }
    return *moves_;
}

QString InstallJournal::BeginStaging() {
    ClearOwnName(journal_.substr(0, journal_.size() - 1), true);
    if (Exists(journal_)) {
        throw Error(kJournalUnsettled.arg(folder_));
    }
    if (folder_.startsWith(productFolder_)) {
        JournalPlace(productFolder_).EnsureHiddenFolder();
    }
    MakeJournalFolder(journal_.substr(0, journal_.size() - 1));
    WriteGeneration();
    MakeJournalFolder(staging_.substr(0, staging_.size() - 1));
    return Native(staging_);
}

std::vector<InstallJournal::Step> InstallJournal::Plan(Leftovers leftovers) {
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
    const InstallMoves& moves = Moves();
    const FileDescriptor journalFd(OpenFolderAt(AT_FDCWD, journal_.substr(0, journal_.size() - 1)));
    const FolderSharing journalSharing = FolderSharing::OfFolder(journalFd.Get());
    std::vector<Step> plan;
    for (const std::string& relative : staged) {
        if (!IsPlanPath(relative)) {
            Fail(kHiddenFolderRefused, product_ + relative, EPERM);
        }
        struct stat source {};
        if (const int failure = StatusAt(AT_FDCWD, staging_ + relative, source)) {
            Fail(kStagedFileUnreadable, staging_ + relative, failure);
        }
        // The unpack makes only files and folders; anything else was put there by another
        // account and is never moved into the product.
        if (!S_ISDIR(source.st_mode) && !S_ISREG(source.st_mode)) {
            Fail(kStagedFileUnreadable, staging_ + relative,
                 S_ISLNK(source.st_mode) ? ELOOP : kNotRegularFile);
        }
        const InstallMoves::Found found = moves.Look(relative);
        if (S_ISDIR(source.st_mode)) {
            // Another member's agent may have to empty the staged folders of a dead run.
            const FileDescriptor fd(OpenFolderAt(AT_FDCWD, staging_ + relative));
            const mode_t mode = source.st_mode & 07777;
            const int failure = fd.Valid() ? journalSharing.Apply(fd.Get()) : errno;
            if (failure != 0) {
                Fail(kStagedFileUnreadable, staging_ + relative, failure);
            }
            if (found == InstallMoves::Found::Nothing) {
                plan.push_back({Kind::Folder, relative, mode});
            } else if (found != InstallMoves::Found::Folder) {
                Fail(kFileWhereFolder, product_ + relative, ENOTDIR);
            }
        } else if (found == InstallMoves::Found::Nothing) {
            plan.push_back({Kind::NewFile, relative});
        } else if (found == InstallMoves::Found::Folder) {
            Fail(kFolderWhereFile, product_ + relative, EISDIR);
        } else {
            plan.push_back({Kind::Replaced, relative});
        }
    }
    if (leftovers == Leftovers::Removed) {
        const std::vector<Step> removed = LeftoverSteps(staged);
        plan.insert(plan.end(), removed.begin(), removed.end());
    }
    return plan;
}

std::vector<InstallJournal::Step>
InstallJournal::LeftoverSteps(const std::vector<std::string>& staged) const {
    const std::set<std::string> wanted(staged.begin(), staged.end());
    std::vector<std::string> found;
    std::error_code error;
    // Links are not followed into; one that stands where nothing is wanted is refused below.
    for (fs::recursive_directory_iterator it(product_, error), end; !error && it != end;
         it.increment(error)) {
        const std::string relative = it->path().native().substr(product_.size());
        if (!IsPlanPath(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!wanted.contains(relative)) {
            found.push_back(relative);
        }
    }
    if (error) {
        Fail(kOldFileNotAside, product_, error.value());
    }
    std::sort(found.rbegin(), found.rend());
    std::vector<Step> steps;
    for (const std::string& relative : found) {
        struct stat info {};
        if (::lstat((product_ + relative).c_str(), &info) != 0) {
            Fail(kOldFileNotAside, product_ + relative);
        }
        if (S_ISLNK(info.st_mode)) {
            Fail(kLinkRefused, product_ + relative, ELOOP);
        }
        steps.push_back(S_ISDIR(info.st_mode)
                            ? Step{Kind::FolderGone, relative, info.st_mode & 07777}
                            : Step{Kind::SetAside, relative});
    }
    return steps;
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
    std::string bytes;
    if (const int error = ReadFileBounded(planFile_, bytes, kPlanFileLimit)) {
        throw Error(kJournalUnreadable.arg(Native(planFile_),
                                           QString::fromLocal8Bit(std::strerror(error))));
    }
    const QList<QByteArray> lines = QByteArray::fromStdString(bytes).split('\n');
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
                    kind != char(Kind::Replaced) && kind != char(Kind::SetAside) &&
                    kind != char(Kind::FolderGone))) {
            break;
        }
        const std::string relative = QByteArray::fromPercentEncoding(fields[2]).toStdString();
        if (!IsPlanPath(relative)) {
            break;
        }
        plan.push_back({Kind(kind), relative, mode});
    }
    throw Error(kJournalDamaged.arg(Native(planFile_)));
}

void InstallJournal::Take(const Step& step, const QHash<QString, bool>& oldModeKept) const {
    switch (step.kind) {
    case Kind::Folder:
        moves_->MakeFolder(step.relative, step.mode);
        return;
    case Kind::NewFile:
        moves_->PlaceNew(step.relative);
        return;
    case Kind::Replaced: {
        const auto kept = oldModeKept.constFind(Native(step.relative));
        moves_->Replace(step.relative,
                        kept == oldModeKept.constEnd() ? std::nullopt : std::optional<bool>(*kept));
        return;
    }
    case Kind::SetAside:
        moves_->SetAside(step.relative);
        return;
    case Kind::FolderGone:
        moves_->RemoveEmptyFolder(step.relative);
        return;
    }
}

void InstallJournal::Swap(const QHash<QString, bool>& oldModeKept, Leftovers leftovers) {
    ProveOwner();
    const std::vector<Step> plan = Plan(leftovers);
    WritePlan(plan);
    int placed = 0;
    Raise(kJournalStepSwap, placed);
    for (const Step& step : plan) {
        ProveOwner();
        Take(step, oldModeKept);
        if (step.kind != Kind::Folder) {
            Raise(kJournalStepSwap, ++placed);
        }
    }
    ProveOwner();
    Commit();
}

bool InstallJournal::Done() const {
    // Only a file of this program's marks the new version whole.
    return EntryKindAt(AT_FDCWD, doneFile_) == EntryKind::RegularFile;
}

void InstallJournal::Commit() const {
    // The new files' data are flushed only after the mark, off the user's path (Finish); the
    // files they replace stay aside until then.
    WriteDurably(doneFile_, QByteArray());
}

void InstallJournal::Finish() {
    Flush();
    CleanUp();
}

void InstallJournal::Flush() {
    Moves();
    if (!Exists(planFile_)) {
        return;
    }
    std::vector<std::string> placed;
    for (const Step& step : ReadPlan()) {
        if (step.kind == Kind::NewFile || step.kind == Kind::Replaced) {
            placed.push_back(step.relative);
        }
    }
    moves_->Flush(placed);
}

void InstallJournal::CleanUp() {
    Moves();
    ProveOwner();
    moves_->RemoveFromJournal(kJournalKeptName);
    moves_->RemoveFromJournal(kJournalStagingName);
    Raise(kJournalStepCleanup, 0);
    ProveOwner();
    // The plan goes before the mark: a plan without the mark would be undone. The generation
    // goes last: until then the journal is this owner's. Whatever stands at their names.
    for (const std::string& file : {planFile_, doneFile_, generationFile_}) {
        Remove(file);
    }
    // With what a killed write left (a plan's temporary file), never following a link.
    Remove(journal_.substr(0, journal_.size() - 1));
}

void InstallJournal::Undo(const std::vector<Step>& plan) const {
    // Each step is safe to repeat, so an undo that is itself interrupted can run again.
    for (auto step = plan.rbegin(); step != plan.rend(); ++step) {
        ProveOwner();
        switch (step->kind) {
        case Kind::NewFile:
            moves_->RemoveNew(step->relative);
            break;
        case Kind::Replaced:
            moves_->PutBack(step->relative);
            break;
        case Kind::Folder:
            moves_->RemoveFolder(step->relative);
            break;
        case Kind::SetAside:
            moves_->PutBack(step->relative);
            break;
        case Kind::FolderGone:
            moves_->MakeFolderBack(step->relative, step->mode);
            break;
        }
    }
}

InstallJournal::Recovery InstallJournal::Recover() {
    // What stands at the journal's name and is no folder was never a journal of an agent.
    ClearOwnName(journal_.substr(0, journal_.size() - 1), true);
    if (!Exists(journal_)) {
        return Recovery::Nothing;
    }
    Moves();
    // Another owner's journal becomes this one's before anything of it changes: its owner,
    // should it go on, finds it taken. Only while the lock is still this owner's.
    if (owner_.stillHeld && !owner_.stillHeld()) {
        throw TakenOver(kJournalTakenOver.arg(folder_));
    }
    WriteGeneration();
    ProveOwner();
    if (Done()) {
        Finish();
        return Recovery::Completed;
    }
    if (!Exists(planFile_)) {
        // Only the staging folder: the product folder was not touched yet.
        CleanUp();
        return Recovery::Nothing;
    }
    Undo(ReadPlan());
    ProveOwner();
    Remove(planFile_);
    CleanUp();
    return Recovery::RolledBack;
}

} // namespace km
