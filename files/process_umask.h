#pragma once

#include <sys/types.h>

namespace km {

// The process's file mode creation mask, read without setting it: other threads creating
// files meanwhile never see a changed mask.
mode_t ProcessUmask();

} // namespace km
