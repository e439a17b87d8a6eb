#pragma once

#include <QString>

#include <optional>

namespace km {

// The product folder on the stored drive (trailing '/'), none when the drive holds none.
using ProductFolder = std::optional<QString>;

} // namespace km
