// One finding of a check: damage or a warning, naming the message number
// and the frame offset it concerns where there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::maint {

enum class Severity { kDamage, kWarning };

struct Finding {
    Severity severity = Severity::kDamage;
    std::optional<std::uint32_t> message;
    std::optional<std::uint32_t> frame;
    std::string text;
};

using Findings = std::vector<Finding>;

bool has_damage(const Findings &findings);

// "damage: message 3, frame 1234: text" (the parts present), one line.
std::string finding_line(const Finding &f);

} // namespace tessaly::maint
