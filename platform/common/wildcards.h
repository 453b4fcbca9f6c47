// File-name patterns the DOS way, shared by every platform layer.
#pragma once

namespace tessaly::platform {

// * matches any run of characters, ? exactly one; ASCII letters match
// without regard to case.
bool wildcard_match(const char *pattern, const char *name);
bool has_wildcards(const char *s);

} // namespace tessaly::platform
