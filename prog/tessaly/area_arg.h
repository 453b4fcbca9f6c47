// The AREA argument of the commands.
#pragma once

#include <stdexcept>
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

// Why lock_area refused the area, for "tessaly: <this>; ...": another
// process holds the lock (lib_error left as it was), or the base may not be
// changed at all (lib_error set). Clear lib_error before the attempt.
std::string lock_refusal(const std::string &path);

// Opens an existing area named as above to read it: no byte of its files
// is written (the library's read-only mode), so an area the user may only
// read opens too. Throws AwaitsRecovery for a base that a program left in
// the middle of a change, tessaly::Error for any other failure.
tessaly::Area open_area_to_read(const AreaArg &arg);

// A base whose journal holds a change a program did not finish: it cannot
// be read as it stands. The text names the base and what recovers it.
class AwaitsRecovery : public std::runtime_error {
public:
    explicit AwaitsRecovery(const std::string &path);
};

} // namespace toolkit
