#pragma once

#include <QString>

namespace km {

// True when a text taken from the downloaded descriptor can serve as one folder or file
// name: not empty, not "." or "..", and without "/", "\" or ":".
bool IsSingleName(const QString& name);

// The text of the refusal, for the log line of the operation.
QString RefusedNameText(const QString& name);

} // namespace km
