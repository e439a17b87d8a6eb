#pragma once

#include <QString>

namespace km {

// Values fixed at build time (see cmake/KmOptions.cmake).
QString BuiltInUpdateBaseUrl();
QString BuiltInMakerPublicKey();
// The project's version, which this build of the agent is.
QString BuiltInAgentVersion();

} // namespace km
