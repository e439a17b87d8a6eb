#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace km::test {

// Bytes that compress badly, the same for the same seed (size a multiple of 4).
QByteArray Noise(qsizetype size, quint32 seed);

// Versions 1.0.0 and 2.0.0 of a small product as Info-ZIP archives in a work folder
// (KorMalva100.zip, KorMalva200.zip), made with a kmkiado key (work/keys). 2.0.0 patches the
// program, changes and adds files, makes a file read-only, adds an empty folder and drops a
// file; one file keeps its bytes and changes its mode.
class DeltaReleases {
public:
    explicit DeltaReleases(const QString& work);

    // Publishes 2.0.0 with kmkiado into out for base URL base, with a delta from each earlier
    // version given (archives or folders). Returns kmkiado's output; fails the test when it
    // fails.
    QString Publish(const QString& out, const QString& base, const QStringList& previous) const;

    // Installs 1.0.0 into the product folder as a client holds it: unpacked by the agent's
    // archive component, the descriptor marked by the watcher.
    void InstallOld(const QString& productFolder) const;
    // What the full archive of 2.0.0 makes of the product folder (through the journal).
    void InstallNewInFull(const QString& productFolder) const;

    // The files of 2.0.0, relative paths.
    QStringList NewFiles() const;

    QString OldArchive() const { return work_ + "KorMalva100.zip"; }
    QString NewArchive() const { return work_ + "KorMalva200.zip"; }
    QString PublicKeyFile() const { return work_ + "keys/KMkiado.pub"; }

private:
    QString work_;
};

} // namespace km::test
