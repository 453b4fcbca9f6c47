// The public entry points that belong to no single store: start and stop,
// and area opens, which the table of storage kinds hands to a store.
#include "lib/kinds.h"
#include "lib/runtime.h"
#include "platform/platform.h"

using namespace tessaly;

extern "C" {

TESSALY_API int16_t open_api(const LibrarySetup *caller) {
    start_runtime(caller);
    return 0;
}

TESSALY_API int16_t close_api(void) { return 0; }

TESSALY_API AreaHandle *open_area(const char *name, uint16_t mode, uint16_t type) {
    if (name == nullptr) {
        set_error(LIB_NOT_FOUND);
        return nullptr;
    }
    return kind_for(type).open_area(name, mode, type);
}

TESSALY_API int16_t validate_area(uint16_t type, const char *name) {
    if (name == nullptr) return 0;
    return kind_for(type).validate_area(name);
}

TESSALY_API int16_t detect_sharing(void) {
    return static_cast<int16_t>(platform::sharing_present() ? 1 : 0);
}

} // extern "C"
