#pragma once

#include <QString>

namespace km {

// The user's private folder for channel endpoints and locks, with a trailing '/':
// $XDG_RUNTIME_DIR/kormalva/, else a 0700 folder under /tmp named for the uid. Created when
// missing. Throws km::Error when it (or its parent) is owned by another user or open to
// others: such a folder is never used.
QString RuntimeFolder();

} // namespace km
