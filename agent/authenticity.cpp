#include "agent/authenticity.h"

#include "agent/agent_texts.h"
#include "files/whole_io.h"
#include "shared/file_errors.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"

#include <QFile>
#include <QFileInfo>

namespace km {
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
            throw SignatureError(QStringLiteral("A kiadó nyilvános kulcsa nem olvasható: %1 (%2)")
                                     .arg(keyPath, ErrnoText(error)));
        }
        try {
            return ParsePublicKeyList(QByteArray::fromStdString(bytes));
        } catch (const Error&) {
            throw SignatureError(QStringLiteral("Hibás a kiadó nyilvános kulcsa: %1").arg(keyPath));
        }
    }
    if (builtInKey.isEmpty()) {
        throw SignatureError(agent_texts::kNoMakerKey);
    }
    try {
        return {ParsePublicKey(builtInKey.toLatin1())};
    } catch (const Error&) {
        throw SignatureError(QStringLiteral("Hibás a programba épített kiadói kulcs"));
    }
}

} // namespace km
