#include "prog/tessaly/high_water.h"

#include <cstring>

namespace toolkit {

bool is_high_water_message(const MessageHeader &h) {
    static const char kLibraryMark[] = "-=|\xff" "Brindlemar\xff|=-";
    return std::strcmp(h.from, kLibraryMark) == 0 ||
           (std::strcmp(h.from, "CrashMail II") == 0 && std::strcmp(h.subject, "HighWater mark") == 0);
}

} // namespace toolkit
