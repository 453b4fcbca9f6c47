// The kinds of area and their maintenance, asked in order. A new kind: its
// operations beside the others here, and one row.
#include <iterator>

#include "lib/kinds.h"
#include "lib/maintenance/dir_check.h"
#include "lib/maintenance/jam_check.h"
#include "lib/maintenance/jam_pack.h"
#include "lib/maintenance/jam_repair.h"
#include "lib/maintenance/maintenance.h"
#include "platform/file_reason.h"
#include "tessaly/tessaly.h"

namespace tessaly::maint {
namespace {

bool indexed(std::uint16_t type) { return is_indexed_type(type); }
bool jam(std::uint16_t type) { return is_jam_type(type); }
bool any_type(std::uint16_t) { return true; }

CheckReport check_directory_area(const std::string &path, const Progress &) {
    CheckReport report;
    if (auto why = platform::directory_refusal(path, platform::Access::kRead)) {
        report.outcome = Outcome::kFailed;
        report.error = *why;
        return report;
    }
    report.findings = check_dir_area(path);
    return report;
}

// Renumbering *.msg files cannot be made safe against other programs using
// the area, and check names the files to look at: no repair or pack.
const MaintenanceKind kKinds[] = {
    {.serves = indexed, .check = check_base_area, .repair = repair_base, .pack = pack_base,
     .refusal = base_refusal, .stored_message = base_stored_message},
    {.serves = jam, .check = check_jam_area, .repair = repair_jam_area, .pack = pack_jam_area,
     .refusal = jam_refusal, .stored_message = jam_stored_message},
    {.serves = any_type, .check = check_directory_area, .repair = nullptr, .pack = nullptr,
     .refusal = platform::directory_refusal, .stored_message = dir_stored_message},
};

} // namespace

const MaintenanceKind &maintenance_kind_for(std::uint16_t type) {
    for (const MaintenanceKind &kind : kKinds)
        if (kind.serves(type)) return kind;
    return kKinds[std::size(kKinds) - 1];
}

} // namespace tessaly::maint
