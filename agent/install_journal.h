#pragma once

#include "agent/install_moves.h"
#include "shared/error.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace km {

// The install lock's owner that runs a journal: its generation, and the proof that the lock's
// record still names it. Without a proof (a journal of a test) every step goes on.
struct JournalOwner {
    quint64 generation = 0;
    std::function<bool()> stillHeld;
    // Told the path of what another account put at one of the journal's own names (a FIFO,
    // a link, a folder where a file belongs) and the journal removed, for the log.
    std::function<void(const QString& path)> cleared;
};

// Puts a new version into the product folder all or nothing. The archive is unpacked into a
// staging folder of the journal; the staged files then take their places one by one, each
// step written down before it is taken, and every replaced file is kept aside until the new
// version is whole. A failure or a killed agent is undone from the journal (or, once the
// new version was whole, its clean-up is finished), so the folder holds the old or the new
// version, never a mix.
//
// The journal lives where JournalPlace says, on the product folder's file system, so renames
// stay on one file system and a backup of the product folder never packs it. Every step in
// the product folder goes through InstallMoves: nothing is followed through a link, and
// what is made keeps the folder's sharing. The caller holds the product folder's install
// lock (JournalPlace::LockFile) around every call, and proves before each step that it still
// holds it (Owner): the journal keeps the generation of the lock's owner that runs it, so an
// agent that was stopped past the stale limit and goes on finds the lock and the journal taken
// over and stops before it touches anything.
class InstallJournal {
public:
    using Owner = JournalOwner;

    // Raised before a step when another member took the install over; nothing more was done.
    class TakenOver : public Error {
    public:
        using Error::Error;
    };

    // Raised after each step that a test may want to interrupt: ("swap", files in place so
    // far) before and after each file, ("cleanup", 0) half way through the clean-up.
    using StepHook = std::function<void(const QString& step, int count)>;

    // What becomes of the product folder's files and folders that the new version lacks: an
    // install keeps them; a restore removes them, so the folder is exactly the backup's
    // (they go aside like replaced files and come back on an undo).
    enum class Leftovers { Kept, Removed };

    enum class Recovery {
        Nothing,    // no journal, or one whose run had not touched the product folder yet
        RolledBack, // the old version was put back
        Completed,  // the new version was whole; its clean-up was finished
    };

    // productFolder ends with '/'.
    explicit InstallJournal(const QString& productFolder, StepHook hook = {}, Owner owner = {});
    ~InstallJournal();
    InstallJournal(const InstallJournal&) = delete;
    InstallJournal& operator=(const InstallJournal&) = delete;

    // The journal folder, with a trailing '/'.
    const QString& Folder() const { return folder_; }

    // Creates the journal folder with an empty staging folder and returns the staging
    // folder's path (trailing '/'). A journal left by an earlier run must have been recovered
    // first. Throws km::Error.
    QString BeginStaging();

    // Moves the staged version over the product folder and marks the journal done: the new
    // version is then whole. oldModeKept names the staged files (relative paths) whose
    // archive entry carries no Unix mode: where such a file replaces one, it keeps the
    // replaced file's mode, with its write bits cleared when the value is true (a read-only
    // entry) and the owner's write bit set otherwise. A file without write permission is not
    // replaced, a link where the new version has a file or folder is refused before anything
    // changes. Throws km::Error; the caller then runs Recover unless Done().
    void Swap(const QHash<QString, bool>& oldModeKept, Leftovers leftovers = Leftovers::Kept);

    // True once the new version is whole (the done mark is on the disk).
    bool Done() const;

    // After Swap: Flush, then CleanUp. The old files stay aside until the new ones are on
    // the disk. Throws km::Error; the new version stays in place and Recover finishes the
    // rest later.
    void Finish();
    // The steps of Finish: the new files' data and their folders' names flushed to the disk
    // (a plan already removed means a clean-up cut short after its flush), and the removal
    // of the files set aside and of the journal. A clean-up without the flush is what
    // installs did before the flush (the benchmark's comparison).
    void Flush();
    void CleanUp();

    // Finishes what an interrupted or failed run left and removes the journal. A journal of
    // another owner's run takes this owner's generation first. Throws km::Error when that is
    // not possible; the journal then stays for the next attempt.
    Recovery Recover();

private:
    enum class Kind : char {
        Folder = 'd',
        NewFile = 'n',
        Replaced = 'r',
        SetAside = 'a',   // a leftover file, set aside
        FolderGone = 'g', // a leftover folder, removed once empty
    };
    struct Step {
        Kind kind;
        std::string relative;
        unsigned mode = 0;
    };

    std::vector<Step> Plan(Leftovers leftovers);
    // The removal steps of what the product folder holds beyond the staged paths, each file
    // and folder before the folder holding it.
    std::vector<Step> LeftoverSteps(const std::vector<std::string>& staged) const;
    void WritePlan(const std::vector<Step>& plan) const;
    std::vector<Step> ReadPlan() const;
    void Take(const Step& step, const QHash<QString, bool>& oldModeKept) const;
    void Undo(const std::vector<Step>& plan) const;
    void Commit() const;
    void Raise(const QString& step, int count) const;
    // Throws TakenOver unless the lock and the journal still name this owner.
    void ProveOwner() const;
    void WriteGeneration() const;
    // Clears the journal's own name path of anything that is no file (folder: no folder) of
    // its own, telling the owner.
    void ClearOwnName(const std::string& path, bool folder) const;
    // The moves of an existing journal folder, made on first use.
    const InstallMoves& Moves();

    QString productFolder_;
    std::unique_ptr<InstallMoves> moves_;
    std::string product_;
    QString folder_;
    std::string journal_;
    std::string staging_;
    std::string kept_;
    std::string planFile_;
    std::string doneFile_;
    std::string generationFile_;
    StepHook hook_;
    Owner owner_;
};

} // namespace km
