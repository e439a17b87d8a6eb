#include "agent/descriptor_names.h"

#include "agent/agent_texts.h"

namespace km {

QString RefusedNameText(const QString& name) {
    return agent_texts::kRefusedName + u'"' + name + u'"';
}

} // namespace km
