// ASCII letter case for the library and the platform layer: the public,
// header-only helpers of tessaly/ascii.hpp, which programs include.
#pragma once

#include "tessaly/ascii.hpp"
