/*
 * Tells whether a list of findings contains damage and renders findings as lines for people or as
 * JSON. Severity has two outcomes here: whatever is not kDamage is shown as a warning.
 */
#include "prog/tessaly/maint/finding.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tessaly::maint {

bool has_damage(const Findings &findings) {
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding &f) { return f.severity == Severity::kDamage; });
}

std::string finding_line(const Finding &f) {
    std::string line = f.severity == Severity::kDamage ? "damage: " : "warning: ";
    // Message 12 with frame 3 gives "message 12, frame 3: "; without a frame the message part ends
    // in the colon itself.
    if (f.message) line += "message " + std::to_string(*f.message) + (f.frame ? ", " : ": ");
    if (f.frame) line += "frame " + std::to_string(*f.frame) + ": ";
    return line + f.text;
}

std::string findings_json(const Findings &findings) {
    nlohmann::json array = nlohmann::json::array();
    for (const Finding &f : findings) {
        nlohmann::json o;
        o["severity"] = f.severity == Severity::kDamage ? "damage" : "warning";
        o["message"] = f.message ? nlohmann::json(*f.message) : nlohmann::json(nullptr);
        o["frame"] = f.frame ? nlohmann::json(*f.frame) : nlohmann::json(nullptr);
        // Names in findings are bytes of the area; never fail on them.
        o["text"] = f.text;
        array.push_back(std::move(o));
    }
    // The replace handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tessaly::maint
