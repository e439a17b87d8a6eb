/*
 * Wraps an InstallLock on the lock file that JournalPlace names for a product folder, and turns
 * the holder's record into text for display. For keeps one object in a caller's slot and replaces
 * it only when the folder text changes, so the lock's observations carry across calls. TryTake
 * makes the hidden folder first. JournalOwner gives the install journal the lock's generation and
 * a check that the lock is still held.
 */
#include "agent/product_lock.h"

#include "agent/agent_texts.h"
#include "agent/journal_place.h"
#include "shared/outside_text.h"

#include <QFileInfo>

namespace km {

ProductLock& ProductLock::For(std::unique_ptr<ProductLock>& slot, const QString& productFolder,
                              std::chrono::milliseconds staleAfter,
                              const InstallJournal::StepHook& stepHook) {
    // Compared as text, so the same folder spelled without the trailing '/' gets a new object.
    if (!slot || slot->folder_ != productFolder) {
        slot = std::make_unique<ProductLock>(productFolder, staleAfter, stepHook);
    }
    return *slot;
}

ProductLock::ProductLock(const QString& productFolder, std::chrono::milliseconds staleAfter,
                         const InstallJournal::StepHook& stepHook)
    : folder_(productFolder), lock_(JournalPlace(productFolder).LockFile(), staleAfter) {
    // Without a hook, no claim hook is set; with one, each claim reports kLockStep with 0.
    if (stepHook) {
        lock_.SetClaimHook([stepHook] { stepHook(agent_texts::kLockStep, 0); });
    }
}

bool ProductLock::TryTake() {
    JournalPlace(folder_).EnsureHiddenFolder();
    return lock_.TryTake();
}

bool ProductLock::HeldElsewhere() {
    // No lock file means nothing was ever locked there, answered without asking the lock.
    if (!QFileInfo::exists(JournalPlace(folder_).LockFile())) {
        return false;
    }
    return lock_.HeldElsewhere();
}

QString ProductLock::Holder() const {
    // A holder that has not written its record yet is named as unknown.
    return lock_.Holder().IsEmpty() ? agent_texts::kHolderUnknown : lock_.Holder().Describe();
}

QString ProductLock::HolderDetails() const {
    // Any member writes the record: every value is outside text.
    const InstallOwner& holder = lock_.Holder();
    // Every value goes through OutsideText, and one left empty by it shows as unknown; the pid is
    // shown as a plain number.
    const auto shown = [](const QString& value) {
        const QString text = OutsideText(value);
        return text.isEmpty() ? agent_texts::kHolderUnknown : text;
    };
    return agent_texts::kHolderDetails.arg(shown(holder.host), shown(holder.account),
                                           QString::number(holder.pid), shown(holder.since));
}

InstallJournal::Owner ProductLock::JournalOwner() {
    // The check captures this, so the owner must not be used after this ProductLock is gone.
    return {lock_.Generation(), [this] { return lock_.StillHeld(); }, {}};
}

} // namespace km
