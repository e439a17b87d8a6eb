#include "zip/extraction_plan.h"

#include "zip/entry_names.h"
#include "zip/names.h"
#include "zip/zip_error.h"

#include <cerrno>
#include <string_view>
#include <unordered_set>

namespace km {

namespace {

bool HasParentComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/:", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// A path below the extraction's folder as the entries compare: without leading or trailing '/'.
std::string Key(const std::string& path) {
    const size_t first = path.find_first_not_of('/');
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = path.find_last_not_of('/');
    return path.substr(first, last - first + 1);
}

// path without empty and "." components, its parts joined by one '/'.
std::string PlainRelative(const std::string& path) {
    std::string plain;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string_view part(path.data() + start, end - start);
        if (!part.empty() && part != ".") {
            if (!plain.empty()) {
                plain += '/';
            }
            plain.append(part);
        }
        start = end + 1;
    }
    return plain;
}

// Adds folder and every folder above it.
void AddFolders(const std::string& folder, std::unordered_set<std::string>& folders) {
    const std::string key = Key(folder);
    for (size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
        folders.insert(key.substr(0, slash));
    }
    if (!key.empty()) {
        folders.insert(key);
    }
}

} // namespace

bool IsSupported(const TArchiveEntry& entry) {
    const uint16_t method = entry.CentralRecord().Method;
    return (method == 0 || method == 8) && !entry.Encrypted();
}

InflateJob InflateJobOf(const TArchiveEntry& entry) {
    const TCentralDirectoryFile& central = entry.CentralRecord();
    return InflateJob{PrintableName(entry.FileName()), central.Method, central.Crc32,
                      central.UncompressedSize, central.CompressedSize};
}

TargetState LookAt(const std::string& target) {
    TargetState state;
    state.Exists = ::lstat(target.c_str(), &state.Info) == 0;
    state.Error = state.Exists ? 0 : errno;
    return state;
}

ExtractionPlan PlanExtraction(const TArchiveEntries& entries, const std::string& folder) {
    // A hostile archive is refused before anything of it is written.
    for (int i = 0; i < entries.Count(); ++i) {
        const TArchiveEntry& entry = entries.Items(i);
        if (!entry.Problem().empty() && entry.LocalRecord().Signature == kLocalFileSignature) {
            throw DamagedEntryError(PrintableName(entry.FileName()), entry.Problem());
        }
    }
    ExtractionPlan plan;
    plan.LeftoverFolders.push_back(folder);
    std::unordered_set<std::string> cleaned;
    std::unordered_set<std::string> subFolders;
    // Every folder the entries name or lie in.
    std::unordered_set<std::string> folders;
    std::unordered_set<std::string> files;
    // The name of each file step, empty for folders.
    std::vector<std::string> fileKeys;
    for (int i = 0; i < entries.Count(); ++i) {
        const TArchiveEntry& entry = entries.Items(i);
        ExtractionPlan::Step step;
        step.Entry = i;
        step.Folder = EntryFolder(entry.FileName());
        const std::string path = step.Folder + EntryFileName(entry.FileName());
        if (HasParentComponent(path)) {
            throw CannotProcessError(PrintableName(entry.FileName()));
        }
        if (HasControlCharacter(entry.FileName())) {
            throw DamagedEntryError(PrintableName(entry.FileName()), kControlCharacterProblem);
        }
        step.Target = folder + "/" + path;
        step.Relative = PlainRelative(path);
        // A folder's target is looked at as before: its turn may ask about a file standing there.
        step.State = LookAt(step.Target);
        if (subFolders.insert(step.Folder).second) {
            AddFolders(step.Folder, folders);
        }
        fileKeys.emplace_back();
        if (entry.IsFolder()) {
            AddFolders(path, folders);
        } else {
            if (step.State.Exists && S_ISDIR(step.State.Info.st_mode)) {
                throw CreateFileError(step.Target, EISDIR);
            }
            // A file on the disk stands where the entry's folder belongs.
            if (step.State.Error == ENOTDIR) {
                throw CreateFileError(step.Target, ENOTDIR);
            }
            fileKeys.back() = Key(path);
            step.LookAgain = !files.insert(fileKeys.back()).second;
            if (IsSupported(entry) && entry.Problem().empty()) {
                if (!step.Folder.empty() && cleaned.insert(step.Folder).second) {
                    plan.LeftoverFolders.push_back(folder + "/" + step.Folder);
                }
                step.Job = static_cast<int>(plan.Jobs.size());
                plan.Jobs.push_back(ExtractJob{InflateJobOf(entry), step.Target, step.Relative});
                plan.Sources.push_back(entry.CentralRecord());
            }
        }
        plan.Steps.push_back(std::move(step));
    }
    // A name the archive holds both as a file and as a folder cannot be both.
    for (size_t i = 0; i < plan.Steps.size(); ++i) {
        if (!fileKeys[i].empty() && folders.count(fileKeys[i]) != 0) {
            throw CreateFileError(plan.Steps[i].Target, EISDIR);
        }
    }
    return plan;
}

} // namespace km
