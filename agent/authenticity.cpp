/*
 * Finds the maker's public keys: a key file in the exe folder takes precedence over the built-in
 * key, and each read or parse failure becomes a SignatureError naming the cause. MakerKeys keeps
 * the first successful result for later calls.
 */
#include "agent/authenticity.h"

#include "agent/agent_texts.h"
#include "files/whole_io.h"
#include "shared/file_errors.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"

#include <QFile>
#include <QFileInfo>

namespace km {

using namespace agent_texts;

namespace {

// A list of a few dozen keys; anything longer is not the maker's.
constexpr size_t kKeyFileLimit = 64 * 1024;

} // namespace

QList<QByteArray> MakerPublicKeys(const QString& exeFolder, const QString& builtInKey) {
    const QString keyPath = exeFolder + kMakerPublicKeyFileName;
    if (QFileInfo::exists(keyPath)) {
        std::string bytes;
        if (const int error =
                ReadFileBounded(QFile::encodeName(keyPath).toStdString(), bytes, kKeyFileLimit)) {
            throw SignatureError(kMakerKeyUnreadable.arg(keyPath, ErrnoText(error)));
        }
        // A file that exists but does not parse is an error; the built-in key is not tried in its
        // place.
        try {
            return ParsePublicKeyList(QByteArray::fromStdString(bytes));
        } catch (const Error&) {
            throw SignatureError(kMakerKeyDamaged.arg(keyPath));
        }
    }
    if (builtInKey.isEmpty()) {
        throw SignatureError(kNoMakerKey);
    }
    try {
        return {ParsePublicKey(builtInKey.toLatin1())};
    } catch (const Error&) {
        throw SignatureError(kBuiltInKeyDamaged);
    }
}

const QList<QByteArray>& MakerKeys::Get() {
    // Only a success is stored, because a throw leaves keys_ empty and the next call reads again.
    if (!keys_) {
        keys_ = MakerPublicKeys(exeFolder_, builtInKey_);
    }
    return *keys_;
}

} // namespace km
