/*
 * Renders the library's findings for output, as an aligned text table or as a JSON array. The
 * table needs two passes, because a column's width is known only when each row has been seen. Both
 * keep the order of the findings, and an empty list gives no lines or an empty array.
 */
#include "prog/tessaly/maintenance_output.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace toolkit {

std::vector<std::string> finding_table(const std::vector<tessaly::Finding> &findings) {
    std::vector<std::array<std::string, 3>> cells;
    std::size_t widths[3] = {0, 0, 0};
    for (const tessaly::Finding &f : findings) {
        std::array<std::string, 3> row = {f.damage ? "damage" : "warning",
                                          f.message ? "message " + std::to_string(*f.message) : "-",
                                          f.frame ? "frame " + std::to_string(*f.frame) : "-"};
        for (int i = 0; i < 3; ++i) widths[i] = std::max(widths[i], row[i].size());
        cells.push_back(std::move(row));
    }
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < findings.size(); ++k) {
        std::string line;
        // Pads to the widest cell plus a gap of two: beside "warning" (7), "damage" (6) gets three
        // spaces. The subtraction cannot wrap, as each width is the maximum over these same cells.
        for (int i = 0; i < 3; ++i) line += cells[k][i] + std::string(widths[i] - cells[k][i].size() + 2, ' ');
        // The text goes last and unpadded, so its length does not affect the alignment.
        lines.push_back(line + findings[k].text);
    }
    return lines;
}

std::string findings_json(const std::vector<tessaly::Finding> &findings) {
    nlohmann::json array = nlohmann::json::array();
    for (const tessaly::Finding &f : findings) {
        nlohmann::json o;
        o["severity"] = f.damage ? "damage" : "warning";
        o["message"] = f.message ? nlohmann::json(*f.message) : nlohmann::json(nullptr);
        o["frame"] = f.frame ? nlohmann::json(*f.frame) : nlohmann::json(nullptr);
        // Names in findings are bytes of the area; never fail on them.
        o["text"] = f.text;
        array.push_back(std::move(o));
    }
    // Bytes that are not valid UTF-8 come out as U+FFFD; the default handler would throw on them.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace toolkit
