/*
 * Starts libsodium before it is used, turning a failed start into km::Error.
 */
#include "shared/sodium_start.h"

#include "shared/error.h"

#include <sodium.h>

namespace km {

void InitSodium() {
    if (sodium_init() < 0) {
        throw Error(QStringLiteral("A titkosító könyvtár nem indítható"));
    }
}

} // namespace km
