// Placeholder until the purge program is written.
#include <cstdio>

#include "tessaly/tessaly.h"

int main() {
    LibrarySetup s{};
    s.version = 1;
    s.default_zone = 1;
    if (open_api(&s) != 0) return 1;
    close_api();
    return 0;
}
