#pragma once

#include <QString>

namespace km {

// Values fixed at build time (see cmake/KmOptions.cmake).
QString BuiltInUpdateBaseUrl();
QString BuiltInMakerPublicKey();

} // namespace km
