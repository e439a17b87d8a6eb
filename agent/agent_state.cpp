#include "agent/agent_state.h"

#include "shared/protocol.h"

namespace km {

QString AgentState::DescriptorPath() const {
    return setup.exeFolder + kDescriptorFileName;
}

} // namespace km
