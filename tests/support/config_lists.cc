/*
 * Frees each area with its spec and patterns, reading every next pointer before its node goes; a
 * null list is left alone.
 */
#include "support/config_lists.h"

#include <cstdlib>

namespace testing_support {

void free_config(ConfigArea *area) {
    while (area != nullptr) {
        for (KillPattern *p = area->patterns; p != nullptr;) {
            KillPattern *next = p->next;
            std::free(p->text);
            std::free(p);
            p = next;
        }
        ConfigArea *next = area->next;
        std::free(area->spec);
        std::free(area);
        area = next;
    }
}

} // namespace testing_support
