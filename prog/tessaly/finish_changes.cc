/*
 * Ends the work on an area, turning a library exception from the unlock or the close into a
 * reported line and a false result.
 */
#include "prog/tessaly/finish_changes.h"

#include <cstdio>

#include "prog/tessaly/report.h"

namespace toolkit {

bool finish_changes(tessaly::Area &area, const std::string &name) {
    if (!area) return true;
    // Asked before the unlock and the close, because the catch block needs the answer when the
    // area may no longer give it.
    const bool indexed = area.indexed();
    try {
        if (area.locked()) area.unlock();
        area.close();
        return true;
    } catch (const tessaly::Error &e) {
        report().error({}, name + ": " + e.what() +
                                       (indexed ? "; the changes could not all be stored: the next program to lock "
                                                  "the base will complete them"
                                                : ""));
        return false;
    }
}

} // namespace toolkit
