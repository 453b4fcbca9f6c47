/*
 * Judges a list of findings and words a single one as text; one damage finding is enough to make
 * the list damaged, while warnings alone or an empty list are not.
 */
#include "lib/maintenance/finding.h"

#include <algorithm>

namespace tessaly::maint {

bool has_damage(const Findings &findings) {
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding &f) { return f.severity == Severity::kDamage; });
}

std::string finding_line(const Finding &f) {
    std::string line = f.severity == Severity::kDamage ? "damage: " : "warning: ";
    if (f.message) line += "message " + std::to_string(*f.message) + (f.frame ? ", " : ": ");
    if (f.frame) line += "frame " + std::to_string(*f.frame) + ": ";
    return line + f.text;
}

} // namespace tessaly::maint
