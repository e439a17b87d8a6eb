#include "agent/descriptor_names.h"

#include "agent/agent_texts.h"

namespace km {

bool IsSingleName(const QString& name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(u':');
}

QString RefusedNameText(const QString& name) {
    return agent_texts::kRefusedName + u'"' + name + u'"';
}

} // namespace km
