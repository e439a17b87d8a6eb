#include "agent/build_options.h"

namespace km {

QString BuiltInUpdateBaseUrl() {
    return QStringLiteral(KM_UPDATE_BASE_URL);
}

QString BuiltInMakerPublicKey() {
    return QStringLiteral(KM_MAKER_PUBLIC_KEY);
}

} // namespace km
