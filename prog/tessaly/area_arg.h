// The AREA argument of the commands.
#pragma once

#include <string>

#include "tessaly/tessaly.hpp"

namespace toolkit {

struct AreaArg {
    std::string path; // as open_area takes it: without the leading $
    tessaly::Kind kind;
};

// "$NAME" is the indexed base NAME; any other text a directory area, except
// a NAME for which NAME.fbd exists and no directory NAME does, which is taken
// as an indexed base too. Throws UsageError for an empty text.
AreaArg parse_area_arg(const std::string &text);

// Opens an existing area named as above; echo as for tessaly::Area::open.
tessaly::Area open_area_arg(const AreaArg &arg, bool echo = false);

} // namespace toolkit
