#include "files/file_set.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace km {
namespace {

// Every name a set makes in its folder is hidden and carries this mark, so that the next set
// finds what a killed one left: ".<name>.kozzetetel-XXXXXX" while written, ".<name>
// .kozzetetel-uj" once flushed, ".<name>.kozzetetel-regi" for the old version.
constexpr std::string_view kMarker = ".kozzetetel-";
const std::string kPlanName = ".kozzetetel-terv";
// Beside the plan while the old versions are being put back: an empty file, which a full disk
// still takes.
const std::string kBackName = ".kozzetetel-vissza";
constexpr std::string_view kPlanHeader = "KMKOZZETETEL 1";
constexpr size_t kPlanLimit = 1 << 20;
constexpr size_t kCopyChunk = 1 << 20;
// Another set holds the folder for milliseconds; one held longer is not waited for for ever.
constexpr auto kLockPatience = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(50);

std::string StagedName(const std::string& name) {
    return '.' + name + std::string(kMarker) + "uj";
}

std::string OldName(const std::string& name) {
    return '.' + name + std::string(kMarker) + "regi";
}

// The plan's line for each file: what its name held before the set.
enum class Op { Replace, Add, Delete };

struct PlanEntry {
    Op op;
    std::string name;
};

std::string_view OpWord(Op op) {
    switch (op) {
    case Op::Replace:
        return "csere";
    case Op::Add:
        return "uj";
    case Op::Delete:
        return "torles";
    }
    return {};
}

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\n") == std::string::npos;
}

bool Exists(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes a name whatever it holds but a folder with contents; a missing one is fine.
int RemoveName(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno == EISDIR || errno == EPERM) {
        return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
    }
    return errno;
}

void Check(int result, const std::string& path) {
    if (result != 0) {
        throw FileSetError(result, path);
    }
}

void SyncFolder(int folder, const std::string& path, FolderSync sync) {
    if (::fsync(folder) != 0 && sync == FolderSync::Required) {
        throw FileSetError(errno, path);
    }
}

void WritePlan(const std::string& folder, const std::vector<PlanEntry>& entries, FolderSync sync) {
    std::string text = std::string(kPlanHeader) + '\n';
    for (const PlanEntry& entry : entries) {
        text += std::string(OpWord(entry.op)) + ' ' + entry.name + '\n';
    }
    try {
        DurableFile plan(folder + kPlanName, kMarker);
        plan.Write(text);
        plan.Commit(0644, sync);
    } catch (const std::system_error& e) {
        throw FileSetError(e.code().value(), folder + kPlanName);
    }
}

// Marks the plan as one to undo before anything is put back, so that a run killed while it
// undoes is undone to the end by the next.
void MarkBack(int folder, const std::string& path, FolderSync sync) {
    const int fd =
        ::openat(folder, kBackName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw FileSetError(errno, path + kBackName);
    }
    ::close(fd);
    SyncFolder(folder, path, sync);
}

struct Plan {
    bool back = false;
    std::vector<PlanEntry> entries;
};

// The plan a killed run left, or nullopt. Anything at the plan's name that is not a plan this
// code wrote (a FIFO, a link, a folder, a damaged file) is no plan and is removed.
std::optional<Plan> ReadPlan(int folder) {
    const int fd =
        ::openat(folder, kPlanName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return std::nullopt;
    }
    std::string text;
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        size_t(info.st_size) <= kPlanLimit) {
        text.resize(size_t(info.st_size));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
        text.resize(done);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    Plan plan;
    size_t at = 0;
    int line = 0;
    bool sound = !text.empty() && text.back() == '\n';
    while (sound && at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string current = text.substr(at, end - at);
        at = end + 1;
        if (line == 0) {
            sound = current == kPlanHeader;
        } else {
            const size_t blank = current.find(' ');
            const std::string word = current.substr(0, blank);
            const std::string name = blank == std::string::npos ? "" : current.substr(blank + 1);
            sound = IsPlainName(name);
            if (word == OpWord(Op::Replace)) {
                plan.entries.push_back({Op::Replace, name});
            } else if (word == OpWord(Op::Add)) {
                plan.entries.push_back({Op::Add, name});
            } else if (word == OpWord(Op::Delete)) {
                plan.entries.push_back({Op::Delete, name});
            } else {
                sound = false;
            }
        }
        ++line;
    }
    if (!sound) {
        RemoveName(folder, kPlanName);
        return std::nullopt;
    }
    plan.back = Exists(folder, kBackName);
    return plan;
}

// Gives every file still waiting its name and drops the old versions. Each step can be done
// again, so a run killed here is completed by the next.
void RollForward(int folder, const std::string& path, const std::vector<PlanEntry>& entries) {
    for (const PlanEntry& entry : entries) {
        if (entry.op == Op::Delete) {
            Check(RemoveName(folder, entry.name), path + entry.name);
        } else if (::renameat(folder, StagedName(entry.name).c_str(), folder, entry.name.c_str()) !=
                       0 &&
                   errno != ENOENT) {
            throw FileSetError(errno, path + entry.name);
        }
    }
    for (const PlanEntry& entry : entries) {
        RemoveName(folder, OldName(entry.name));
    }
}

// Puts every old version back and removes the new files. Each step can be done again.
void RollBack(int folder, const std::string& path, const std::vector<PlanEntry>& entries) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const std::string old = OldName(entry->name);
        if (Exists(folder, old)) {
            // Where the old version is still linked at its name the rename does nothing.
            if (::renameat(folder, old.c_str(), folder, entry->name.c_str()) != 0) {
                throw FileSetError(errno, path + entry->name);
            }
            RemoveName(folder, old);
        } else if (entry->op == Op::Add) {
            Check(RemoveName(folder, entry->name), path + entry->name);
        }
        RemoveName(folder, StagedName(entry->name));
    }
}

// Whether there were any.
bool RemoveLeftovers(int folder) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
    if (!dir) {
        ::close(listed);
        return false;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        const size_t mark = name.rfind(kMarker);
        if (name.starts_with('.') && mark != std::string::npos && mark > 0) {
            leftovers.push_back(name);
        }
    }
    for (const std::string& name : leftovers) {
        RemoveName(folder, name);
    }
    return !leftovers.empty();
}

// With the folder locked: completes (or, failing that, undoes) a killed run's publication and
// removes every leftover name of a set.
void CompleteLocked(int folder, const std::string& path, FolderSync sync) {
    const std::optional<Plan> plan = ReadPlan(folder);
    if (plan) {
        if (!plan->back) {
            try {
                RollForward(folder, path, plan->entries);
            } catch (const FileSetError&) {
                MarkBack(folder, path, sync);
                RollBack(folder, path, plan->entries);
            }
        } else {
            RollBack(folder, path, plan->entries);
        }
        SyncFolder(folder, path, sync);
        Check(RemoveName(folder, kPlanName), path + kPlanName);
    }
    const bool marked = Exists(folder, kBackName);
    RemoveName(folder, kBackName);
    if (RemoveLeftovers(folder) || plan || marked) {
        SyncFolder(folder, path, FolderSync::BestEffort);
    }
}

// The folder, open and locked against every other set; the lock goes with the descriptor.
int LockedFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw FileSetError(errno, path);
    }
    const auto giveUp = std::chrono::steady_clock::now() + kLockPatience;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            // A file system without locks: sets there are not run side by side.
            break;
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            ::close(fd);
            throw FileSetError(EWOULDBLOCK, path);
        }
        std::this_thread::sleep_for(kLockRetry);
    }
    return fd;
}

} // namespace

FileSetError::FileSetError(int error, const std::string& path)
    : std::system_error(error, std::generic_category(), path), path_(path) {}

FileSet::FileSet(std::string folder, FolderSync sync) : folder_(std::move(folder)), sync_(sync) {
    if (!folder_.ends_with('/')) {
        folder_ += '/';
    }
}

FileSet::~FileSet() {
    if (!published_ && !planned_ && folderFd_ >= 0) {
        RemoveOwnNames();
    }
    for (Entry& entry : entries_) {
        if (entry.source >= 0) {
            ::close(entry.source);
        }
    }
    if (folderFd_ >= 0) {
        ::close(folderFd_);
    }
}

void FileSet::Complete(const std::string& folder, FolderSync sync) {
    const std::string path = folder.ends_with('/') ? folder : folder + '/';
    const int fd = LockedFolder(path);
    try {
        CompleteLocked(fd, path, sync);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void FileSet::Declare(Entry entry) {
    const bool known = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const Entry& other) { return other.name == entry.name; });
    if (!IsPlainName(entry.name) || known || published_ || planned_) {
        if (entry.source >= 0) {
            ::close(entry.source);
        }
        throw FileSetError(EINVAL, folder_ + entry.name);
    }
    entries_.push_back(std::move(entry));
}

void FileSet::Copy(const std::string& name, const std::string& source, mode_t mode) {
    // Non-blocking, so that a FIFO at the path is refused instead of waited on.
    const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw FileSetError(errno, source);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        throw FileSetError(error, source);
    }
    Declare({name, Entry::Kind::Copy, fd, {}, mode});
}

void FileSet::Write(const std::string& name, std::string bytes, mode_t mode) {
    Declare({name, Entry::Kind::Write, -1, std::move(bytes), mode});
}

void FileSet::Remove(const std::string& name) {
    Declare({name, Entry::Kind::Remove, -1, {}, 0});
}

void FileSet::Lock() {
    if (folderFd_ >= 0) {
        return;
    }
    folderFd_ = LockedFolder(folder_);
    CompleteLocked(folderFd_, folder_, sync_);
}

void FileSet::Stage() {
    Lock();
    for (Entry& entry : entries_) {
        if (entry.kind == Entry::Kind::Remove || entry.staged) {
            continue;
        }
        StageEntry(entry);
        if (hook_) {
            hook_("staged", int(std::count_if(entries_.begin(), entries_.end(),
                                              [](const Entry& e) { return e.staged; })));
        }
    }
}

void FileSet::StageEntry(Entry& entry) {
    const std::string target = folder_ + entry.name;
    try {
        DurableFile file(target, kMarker);
        if (entry.kind == Entry::Kind::Write) {
            file.Write(entry.bytes);
            entry.bytes = {};
        } else {
            std::string chunk(kCopyChunk, '\0');
            for (;;) {
                const ssize_t n = ::read(entry.source, chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    throw std::system_error(errno, std::generic_category());
                }
                if (n == 0) {
                    break;
                }
                file.Write(std::string_view(chunk.data(), size_t(n)));
            }
            ::close(entry.source);
            entry.source = -1;
        }
        file.Finish(entry.mode);
        if (!file.PublishAs(StagedName(entry.name), sync_)) {
            throw std::system_error(EEXIST, std::generic_category());
        }
    } catch (const FileSetError&) {
        throw;
    } catch (const std::system_error& e) {
        throw FileSetError(e.code().value(), target);
    }
    entry.staged = true;
}

std::string FileSet::StagedPath(const std::string& name) const {
    for (const Entry& entry : entries_) {
        if (entry.name == name && entry.staged) {
            return folder_ + StagedName(name);
        }
    }
    throw FileSetError(ENOENT, folder_ + name);
}

// A hard link keeps each file's old version, so that a failure can put it back; where the
// folder refuses links (or the file: immutable, another account's under protected links) the
// old version is moved aside at its turn instead.
void FileSet::KeepOldVersions() {
    for (Entry& entry : entries_) {
        const std::string target = folder_ + entry.name;
        struct stat info {};
        if (::fstatat(folderFd_, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                throw FileSetError(errno, target);
            }
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            throw FileSetError(EISDIR, target);
        }
        entry.replaces = true;
        if (::linkat(folderFd_, entry.name.c_str(), folderFd_, OldName(entry.name).c_str(), 0) ==
            0) {
            continue;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) {
            throw FileSetError(errno, target);
        }
        entry.movedAside = true;
    }
}

void FileSet::Publish() {
    Stage();
    KeepOldVersions();
    std::vector<PlanEntry> plan;
    for (const Entry& entry : entries_) {
        if (entry.kind != Entry::Kind::Remove) {
            plan.push_back({entry.replaces ? Op::Replace : Op::Add, entry.name});
        } else if (entry.replaces) {
            plan.push_back({Op::Delete, entry.name});
        }
    }
    WritePlan(folder_, plan, sync_);
    planned_ = true;
    int count = 0;
    for (const Entry& entry : entries_) {
        if (entry.kind == Entry::Kind::Remove && !entry.replaces) {
            continue;
        }
        if (hook_) {
            hook_("naming", ++count);
        }
        const std::string& name = entry.name;
        int error = 0;
        if (entry.movedAside &&
            ::renameat(folderFd_, name.c_str(), folderFd_, OldName(name).c_str()) != 0) {
            error = errno;
        } else if (entry.kind != Entry::Kind::Remove) {
            error = ::renameat(folderFd_, StagedName(name).c_str(), folderFd_, name.c_str()) != 0
                        ? errno
                        : 0;
        } else if (!entry.movedAside) {
            error = RemoveName(folderFd_, name);
        }
        if (error != 0) {
            // The old versions go back; should that fail too, the plan stays for the next set.
            try {
                MarkBack(folderFd_, folder_, sync_);
                RollBack(folderFd_, folder_, plan);
                SyncFolder(folderFd_, folder_, FolderSync::BestEffort);
                RemoveName(folderFd_, kPlanName);
                RemoveName(folderFd_, kBackName);
                planned_ = false;
            } catch (const FileSetError&) {
                // The plan stays, and the next set in the folder finishes putting them back.
            }
            throw FileSetError(error, folder_ + name);
        }
    }
    SyncFolder(folderFd_, folder_, sync_);
    published_ = true;
    for (const Entry& entry : entries_) {
        RemoveName(folderFd_, OldName(entry.name));
    }
    RemoveName(folderFd_, kPlanName);
    SyncFolder(folderFd_, folder_, FolderSync::BestEffort);
}

void FileSet::RemoveOwnNames() noexcept {
    for (const Entry& entry : entries_) {
        if (entry.staged) {
            RemoveName(folderFd_, StagedName(entry.name));
        }
        if (entry.replaces && !entry.movedAside) {
            RemoveName(folderFd_, OldName(entry.name));
        }
    }
}

} // namespace km
