/*
 * Finds a linked-in resource by scanning the generated table for the first entry whose id and type
 * both match.
 */
#include "watcher/version_info/resources.h"

namespace km {

std::span<const std::byte> FindResource(int id, int type) {
    for (std::size_t i = 0; i < detail::kResourceCount; ++i) {
        const ResourceEntry& entry = detail::kResourceTable[i];
        if (entry.id == id && entry.type == type) {
            return entry.bytes;
        }
    }
    return {};
}

} // namespace km
