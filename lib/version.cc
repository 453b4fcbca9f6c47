// The library's version at run time, from the same macros a program's
// headers carry.
#include "tessaly/version.h"

extern "C" TESSALY_API const char *library_version(void) { return TESSALY_VERSION_STRING; }
