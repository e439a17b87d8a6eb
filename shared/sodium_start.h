#pragma once

namespace km {

// Prepares libsodium; throws km::Error when it cannot start.
void InitSodium();

} // namespace km
