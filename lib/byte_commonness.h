// Byte commonness for the library's text search: the public, header-only
// table of tessaly/byte_commonness.hpp, which programs include.
#pragma once

#include "tessaly/byte_commonness.hpp"
