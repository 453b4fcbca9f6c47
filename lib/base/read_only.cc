#include "lib/base/read_only.h"

#include <cstdio>

#include "lib/base/base_internal.h"
#include "lib/files.h"

namespace tessaly::base {

[[nodiscard]] bool awaits_recovery(AreaHandle *area) {
    char name[kAreaPathSize + 4];
    std::snprintf(name, sizeof name, "%s.fbj", data_of(area)->area_path);
    // Plain files only (a link is followed to what it names), hidden ones too.
    FileFind *journal = find_first(name, platform::kAttrHidden | platform::kAttrSystem);
    if (journal == nullptr) return false;
    const bool empty = journal->size == 0;
    find_close(journal);
    if (empty) return false;
    // Held: the change is being made now, by a live process; the base reads
    // as any base does while another program changes it.
    if (lock_base_region(area) != 0) return false;
    unlock_base_region(area);
    return true;
}

} // namespace tessaly::base
