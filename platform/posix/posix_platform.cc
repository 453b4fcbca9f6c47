// Placeholder until the POSIX platform layer is written.
#include "platform/platform.h"

namespace tessaly::platform {
int sharing_present() { return 1; }
} // namespace tessaly::platform
