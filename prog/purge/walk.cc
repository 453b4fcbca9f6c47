#include "prog/purge/walk.h"

namespace purge {

AreaSpec parse_area_spec(const ConfigArea &area) {
    const char *spec = area.spec;
    if (area.jam) return {spec, AREA_JAM};
    if (spec[0] == '$') return {spec + 1, AREA_INDEXED};
    return {spec, AREA_DIRECTORY};
}

AreaCounts walk_area(AreaHandle *area, MessageTest &test, Report &report, const WalkOptions &options) {
    const bool renumbers = (area->type & AREA_INDEXED) != 0;
    AreaCounts counts;
    Finding finding{};
    // highest_msg is read afresh for every number: a deletion may lower it.
    // The walk also ends after number 0xFFFFFFFF, where n would wrap to 0.
    for (std::uint32_t n = 1; n != 0 && n <= area->highest_msg;) {
        report.reached(n);
        const Tested tested = test.test(area, n, finding);
        if (tested != Tested::matches) {
            if (tested == Tested::kept) {
                ++counts.kept;
                report.kept(n);
            }
            ++n;
        } else if (options.dry_run) {
            // Numbered as the real run would number it: in a base the later
            // messages move down onto a deleted one's number.
            report.deleted(renumbers ? n - counts.deleted : n, finding);
            ++counts.deleted;
            ++n;
        } else if (area->operations->kill_msg(area, n) == 0) {
            // The same number again: in an indexed base the next message has
            // moved down onto it.
            ++counts.deleted;
            report.deleted(n, finding);
        } else {
            ++counts.failed;
            report.not_deleted(n, finding);
            ++n;
        }
    }
    return counts;
}

} // namespace purge
