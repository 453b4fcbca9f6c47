// vesprill: deletes every message of the configured areas whose To, From,
// Subject or text holds one of the area's patterns.
//
//   vesprill [configuration file]      (default "vesprill.cfg")
//
// Exit status 0 after a run, 1 when the library cannot be started or memory
// runs out while the configuration is read.
#include <cstdio>

#include "prog/purge/config.h"
#include "prog/vesprill/purge.h"

namespace {

// The configured areas live until the program ends.
ConfigArea *configured_areas = nullptr;

} // namespace

int main(int argc, char **argv) {
    std::printf("\nVESPRILL  Quandrel (prerelease), Version 3.14159265358979.\n");
    std::printf("Deletes the messages that match the patterns of its configuration file.\n\n");
    if (start_library() != 0) return 1;
    read_config(argc > 1 ? argv[1] : "vesprill.cfg", &configured_areas);
    for (const ConfigArea *area = configured_areas; area != nullptr; area = area->next) scan_area(area);
    stop_library();
    return 0;
}
