// The AREA argument of the commands.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "tessaly/tessaly.hpp"

namespace toolkit {

struct AreaArg {
    std::string path; // as open_area takes it: without the leading $
    tessaly::Kind kind;
};

// "$NAME" is the indexed base NAME and "NAME.jhr" the JAM base NAME; any
// other text a directory area, except a NAME for which NAME.fbd (or else
// NAME.jhr) exists, which is taken as an indexed (or JAM) base. An existing
// directory is always a directory area, "NAME.jhr" too. Throws UsageError for an empty text. The text is
// the area the report's lines name from now on (report.h).
AreaArg parse_area_arg(const std::string &text);

// A directory area of *.msg files, where message 1 may be a tosser's
// high-water mark: neither an indexed nor a JAM base.
bool is_directory(const tessaly::Area &area);

// Opens an existing area named as above to change it; echo as for
// tessaly::Area::open. A failure the system explains throws FileError.
tessaly::Area open_area_arg(const AreaArg &arg, bool echo = false);

// Why lock_area refused the area, for "tessaly: <this>; ...": another
// process holds the lock (lib_error left as it was), or the base may not be
// changed at all (lib_error set). Clear lib_error before the attempt.
std::string lock_refusal(const std::string &path);

// Opens an existing area named as above to read it: no byte of its files
// is written (the library's read-only mode), so an area the user may only
// read opens too. Throws AwaitsRecovery for a base that a program left in
// the middle of a change, FileError for a failure the system explains,
// tessaly::Error for any other.
tessaly::Area open_area_to_read(const AreaArg &arg);

// A failure of the library to open or change an area's files, with the
// text naming the file and the system's reason ("cannot open base.fbd:
// Permission denied") in place of the library's error text.
class FileError : public tessaly::Error {
public:
    FileError(std::string text, std::uint16_t code) : tessaly::Error(text, code), text_(std::move(text)) {}
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The reason the system gives why the area cannot be changed: its base's
// files or journal, or its directory, cannot be written. nullopt when it
// gives none.
std::optional<std::string> change_refusal(const AreaArg &arg);

// Rethrows failure as a FileError when the system explains why the area
// cannot be changed, as it is otherwise.
[[noreturn]] void rethrow_change_failure(const AreaArg &arg, const tessaly::Error &failure);

// Throws NotABase for an indexed base whose data file, read, does not
// start with a header a base can have (junk, another kind of file); an
// empty one, and one that cannot be read, are left to the open.
void refuse_non_base(const AreaArg &arg);

class NotABase : public std::runtime_error {
public:
    explicit NotABase(const std::string &path);
};

// A base whose journal holds a change a program did not finish: it cannot
// be read as it stands. The text names the base and what recovers it.
class AwaitsRecovery : public std::runtime_error {
public:
    explicit AwaitsRecovery(const std::string &path);
};

} // namespace toolkit
