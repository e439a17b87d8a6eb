#include "agent/authenticity.h"

#include "agent/agent_texts.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"

#include <QFile>
#include <QFileInfo>

namespace km {

QList<QByteArray> MakerPublicKeys(const QString& exeFolder, const QString& builtInKey) {
    const QString keyPath = exeFolder + kMakerPublicKeyFileName;
    if (QFileInfo::exists(keyPath)) {
        QFile file(keyPath);
        if (!file.open(QIODevice::ReadOnly)) {
            throw SignatureError(QStringLiteral("A kiadó nyilvános kulcsa nem olvasható: %1 (%2)")
                                     .arg(keyPath, file.errorString()));
        }
        try {
            return ParsePublicKeyList(file.readAll());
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
