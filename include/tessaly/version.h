/* The version of the tessaly headers; library_version() gives the version
 * of the library a program runs with. The build reads its version from here. */
#ifndef TESSALY_VERSION_H
#define TESSALY_VERSION_H

#include "tessaly/export.h"

#define TESSALY_VERSION_MAJOR 1
#define TESSALY_VERSION_MINOR 0
#define TESSALY_VERSION_PATCH 0
#define TESSALY_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* "MAJOR.MINOR.PATCH" of the library itself, e.g. "1.0.0". A program built
 * against these headers runs with any library of the same major version. */
TESSALY_API const char *library_version(void);

#ifdef __cplusplus
}
#endif

#endif
