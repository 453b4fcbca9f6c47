// Shared pieces of the Win32 platform layer.
#pragma once

#include "platform/platform.h"

namespace tessaly::platform::win32 {

// True when the armed fault of this kind fires on this call.
bool fault_due(FaultKind kind);

} // namespace tessaly::platform::win32
