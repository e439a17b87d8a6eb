#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace km {

// The maker's public keys: those of the file KMkiado.pub in the exe folder (one a line) when
// it exists, else the built-in key. Throws km::SignatureError when neither gives a key, so
// that every check fails.
QList<QByteArray> MakerPublicKeys(const QString& exeFolder, const QString& builtInKey);

// The maker's keys of one run: read at the first check, kept until Forget. A file that fails
// is read again at the next ask, so its error is the one every check of the run reports.
class MakerKeys {
public:
    MakerKeys(QString exeFolder, QString builtInKey)
        : exeFolder_(std::move(exeFolder)), builtInKey_(std::move(builtInKey)) {}

    // Throws km::SignatureError as MakerPublicKeys.
    const QList<QByteArray>& Get();
    // The next Get reads the keys again (a new run, KMkiado.pub may have changed).
    void Forget() { keys_.reset(); }

private:
    QString exeFolder_;
    QString builtInKey_;
    std::optional<QList<QByteArray>> keys_;
};

} // namespace km
