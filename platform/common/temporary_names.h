// The names of the temporary files the platform layers make beside the files
// they replace or place: PREFIX PID "-" N ".tmp", the prefix ".tessaly-" on
// POSIX systems (hidden from listings) and "~tessaly-" on Windows.
#pragma once

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace tessaly::platform {

inline void temporary_name(const char *prefix, unsigned long pid, unsigned counter, char out[kTemporaryNameSize]) {
    std::snprintf(out, kTemporaryNameSize, "%s%lu-%u.tmp", prefix, pid, counter);
}

// True, with *pid set, when name is exactly such a name (decimal numbers
// without sign or leading zero).
inline bool temporary_pid(const char *prefix, const char *name, unsigned long *pid) {
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(name, prefix, length) != 0) return false;
    const char *p = name + length;
    auto number = [&p](unsigned long *value) {
        const char *start = p;
        unsigned long v = 0;
        for (; *p >= '0' && *p <= '9' && p - start < 10; ++p) v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (p == start || (*start == '0' && p - start > 1) || (*p >= '0' && *p <= '9')) return false;
        *value = v;
        return true;
    };
    unsigned long counter = 0;
    if (!number(pid) || *p++ != '-' || !number(&counter)) return false;
    return std::strcmp(p, ".tmp") == 0;
}

} // namespace tessaly::platform
