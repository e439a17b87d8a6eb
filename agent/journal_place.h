#pragma once

#include <QString>

namespace km {

// Where the journal of installs into one product folder lies, and the lock that every agent
// takes before it touches that folder or a journal of it.
//
// The lock file lies in a hidden folder inside the product folder (".telepites"), so every
// agent finds the same one whatever its rights on the drive root. A journal lies beside the
// product folder on the drive root (".Kormalva.telepites" for "Kormalva") when the drive root
// takes a folder on the product folder's file system, else inside that hidden folder: a
// shared install then needs no rights on the drive root. Backups never pack the hidden
// folder and an install never writes into it.
class JournalPlace {
public:
    // The name of the hidden folder inside the product folder.
    static const QString kHiddenFolder;

    // productFolder ends with '/'.
    explicit JournalPlace(const QString& productFolder);

    // The folder that holds the lock file (trailing '/').
    QString HiddenFolder() const { return hidden_; }
    QString LockFile() const;
    // The journal folder beside the product folder and the one inside it (trailing '/').
    const QString& Beside() const { return beside_; }
    QString Inside() const;

    // A journal that an earlier run left, or empty.
    QString Existing() const;
    // Where a new journal goes.
    QString ForNew() const;

    // Makes the hidden folder with the product folder's sharing when it is missing. Throws
    // km::Error with the folder and the system's reason.
    void EnsureHiddenFolder() const;

private:
    QString product_;
    QString hidden_;
    QString beside_;
};

} // namespace km
