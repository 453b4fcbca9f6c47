// A file that must not be used and must not be lost either (a journal that
// does not belong to the base beside it, or fails its checks) is moved
// aside: to NAME.REASON, or NAME.REASON.1, NAME.REASON.2 ... when that name
// is taken. The move replaces nothing and follows no link; nothing in the
// library removes what it set aside.
#pragma once

#include <string>

namespace tessaly {

inline constexpr const char *kForeignReason = "foreign";
inline constexpr const char *kDamagedReason = "damaged";

// The n-th name tried for path set aside for reason (n = 0 first).
std::string set_aside_name(const std::string &path, const char *reason, unsigned n);

// Moves path aside: 0 with *moved_to set, -1 after set_error when it could
// not be moved.
[[nodiscard]] int set_aside(const std::string &path, const char *reason, std::string *moved_to);

} // namespace tessaly
