#pragma once

#include <cstddef>
#include <span>

namespace km {

// Resource types of the Windows resource format that this program carries.
inline constexpr int RT_VERSION = 16;

// A resource linked into the program at build time.
struct ResourceEntry {
    int id;
    int type;
    std::span<const std::byte> bytes;
};

// The bytes of the program's resource with this id and type; empty when it has none.
std::span<const std::byte> FindResource(int id, int type);

namespace detail {
// The generated resource table of the program.
extern const ResourceEntry kResourceTable[];
extern const std::size_t kResourceCount;
} // namespace detail

} // namespace km
