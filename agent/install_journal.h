#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace km {

// Puts a new version into the product folder all or nothing. The archive is unpacked into a
// staging folder of the journal; the staged files then take their places one by one, each
// step written down before it is taken, and every replaced file is kept aside until the new
// version is whole. A failure or a killed agent is undone from the journal (or, once the
// new version was whole, its clean-up is finished), so the folder holds the old or the new
// version, never a mix.
//
// The journal lives in a hidden folder beside the product folder on the same drive
// (".Kormalva.telepites" for "Kormalva"): renames stay on one file system, and the product
// never sees it among its own files nor does a backup of the product folder pack it.
class InstallJournal {
public:
    // Raised after each step that a test may want to interrupt: ("swap", files in place so
    // far) before and after each file, ("cleanup", 0) half way through the clean-up.
    using StepHook = std::function<void(const QString& step, int count)>;

    enum class Recovery {
        Nothing,    // no journal, or one whose run had not touched the product folder yet
        RolledBack, // the old version was put back
        Completed,  // the new version was whole; its clean-up was finished
    };

    // productFolder ends with '/'.
    explicit InstallJournal(const QString& productFolder, StepHook hook = {});

    // The journal folder, with a trailing '/'.
    const QString& Folder() const { return folder_; }

    // Creates the journal folder with an empty staging folder and returns the staging
    // folder's path (trailing '/'). A journal left by an earlier run must have been recovered
    // first. Throws km::Error.
    QString BeginStaging();

    // Moves the staged version over the product folder. oldModeKept names the staged files
    // (relative paths) whose archive entry carries no Unix mode: where such a file replaces
    // one, it keeps the replaced file's mode, with its write bits cleared when the value is
    // true (a read-only entry) and the owner's write bit set otherwise. A file without write
    // permission is not replaced. Throws km::Error; the caller then runs Recover.
    void Swap(const QHash<QString, bool>& oldModeKept);

    // Finishes what an interrupted or failed run left and removes the journal. Throws
    // km::Error when that is not possible; the journal then stays for the next attempt.
    Recovery Recover();

private:
    enum class Kind : char { Folder = 'd', NewFile = 'n', Replaced = 'r' };
    struct Step {
        Kind kind;
        std::string relative;
        unsigned mode = 0;
    };

    std::vector<Step> Plan() const;
    void WritePlan(const std::vector<Step>& plan) const;
    std::vector<Step> ReadPlan() const;
    void Take(const Step& step, const QHash<QString, bool>& oldModeKept) const;
    void Undo(const std::vector<Step>& plan) const;
    void Commit() const;
    void CleanUp() const;
    void Raise(const QString& step, int count) const;

    std::string product_;
    QString folder_;
    std::string journal_;
    std::string staging_;
    std::string kept_;
    std::string planFile_;
    std::string doneFile_;
    StepHook hook_;
};

} // namespace km
