/*
 * Hands out three build-time macro values, update address, maker key and agent version, as
 * QStrings.
 */
#include "agent/build_options.h"

namespace km {

QString BuiltInUpdateBaseUrl() {
    return QStringLiteral(KM_UPDATE_BASE_URL);
}

QString BuiltInMakerPublicKey() {
    return QStringLiteral(KM_MAKER_PUBLIC_KEY);
}

QString BuiltInAgentVersion() {
    return QStringLiteral(KM_AGENT_VERSION);
}

} // namespace km
