#pragma once

#include <QString>

namespace km {

// Protection of the proxy password at machine scope: sealed with a key derived from the
// machine's identity, stored as a text prefix and base64; never equal to "nincs".
QString ProtectSecret(const QString& clear,
                      const QString& machineIdPath = QStringLiteral("/etc/machine-id"));

// The clear text of a protected value; a value that cannot be unprotected (an old clear
// value) is returned as it is.
QString UnprotectSecret(const QString& stored,
                        const QString& machineIdPath = QStringLiteral("/etc/machine-id"));

} // namespace km
