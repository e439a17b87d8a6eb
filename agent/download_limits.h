#pragma once

#include <QString>

namespace km {

// Hard caps for the two bodies kept in memory.
inline constexpr qsizetype kDescriptorLimit = 1024 * 1024;
inline constexpr qsizetype kSignatureLimit = 64 * 1024;

// A signed file's record lies at the file's address with this suffix.
inline const QString kSignatureSuffix = QStringLiteral(".sig");

} // namespace km
