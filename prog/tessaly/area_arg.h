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

// Why lock_area refused the area, for "tessaly: <this>; ...": another
// process holds the lock (lib_error left as it was), or the base may not be
// changed at all (lib_error set). Clear lib_error before the attempt.
std::string lock_refusal(const std::string &path);

// A private copy of an indexed base in a new temporary directory, removed
// with the object, for runs that promise to change no byte: closing a base
// through the library may rewrite its header (it stores the path the base
// was opened by, and drops limits that leave no room), so a dry run reads a
// copy instead. ok() is false when the copy could not be made.
class BaseCopy {
public:
    explicit BaseCopy(const std::string &path);
    ~BaseCopy();
    BaseCopy(const BaseCopy &) = delete;
    BaseCopy &operator=(const BaseCopy &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
};

} // namespace toolkit
