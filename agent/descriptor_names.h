#pragma once

#include <QString>

namespace km {

// The text of the refusal, for the log line of the operation.
QString RefusedNameText(const QString& name);

} // namespace km
