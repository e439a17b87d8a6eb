#pragma once

#include <algorithm>
#include <cstdint>

namespace km {

// Current and Total of a progress event: bytes while the total fits in 31 bits; for a larger
// entry both in units of a power of two large enough that it fits, so that their ratio holds.
struct ProgressPoint {
    ProgressPoint(uint64_t current, uint64_t total) {
        unsigned shift = 0;
        while ((total >> shift) > INT32_MAX) {
            ++shift;
        }
        Current = static_cast<int32_t>(std::min<uint64_t>(current >> shift, INT32_MAX));
        Total = static_cast<int32_t>(total >> shift);
    }
    int32_t Current;
    int32_t Total;
};

} // namespace km
