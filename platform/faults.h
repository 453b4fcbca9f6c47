// Fault injection shared by every platform layer: the calls that can be made
// to fail ask here first.
#pragma once

#include "platform/platform.h"

namespace tessaly::platform {

// True when the armed fault of this kind fires on this call.
bool fault_due(FaultKind kind);

} // namespace tessaly::platform
