// Repair of an indexed base: the change that makes a damaged base whole
// again while keeping every intact message where it lies.
//
// The whole data file is walked, past data_end too, so that a data_end
// damaged to a smaller value hides no message. Messages the index still
// names keep their unique ids and come first, in the order of those ids;
// intact messages no entry names (or with a repeated id, or the last id,
// 0xFFFFFFFF) follow in file order with new ids above every id in use, or
// all are numbered afresh from 1 when no such ids are left; every other stretch of the data
// becomes a free frame. Only frame headers, the header and the index are
// written: no message's bytes move.
#pragma once

#include <string>
#include <vector>

#include "lib/maintenance/base_files.h"

namespace tessaly::maint {

struct RepairPlan {
    bool possible = true;            // false: the base cannot be made whole
    BaseChange change;               // empty when there is nothing to mend
    std::vector<std::string> report; // what the change does, one line each
    std::uint32_t kept = 0;          // messages in the repaired base
    std::uint32_t renamed = 0;       // of them, with new unique ids
    std::uint32_t freed = 0;         // frames that became free
    bool read_failed = false;        // not possible because the data file could not be read
};

// data: the data file, read front to back through its window (twice: the
// walk, then the frame headers compared); index: the index file's bytes.
RepairPlan plan_repair(DataWindow &data, std::vector<std::uint8_t> index);
RepairPlan plan_repair(const BaseImage &image);

} // namespace tessaly::maint
