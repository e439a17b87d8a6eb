/*
 * Builds the refusal line: the fixed refusal wording, then the name in double quotes as
 * OutsideText renders it.
 */
#include "agent/descriptor_names.h"

#include "agent/agent_texts.h"
#include "shared/outside_text.h"

namespace km {

QString RefusedNameText(const QString& name) {
    return agent_texts::kRefusedName + u'"' + OutsideText(name) + u'"';
}

} // namespace km
