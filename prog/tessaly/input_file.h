// Files the user names as input of a command: the purge's configuration and
// the text of a message to post.
#pragma once

#include <string>

namespace toolkit {

// The whole file at path (links followed, as the user named it). Throws
// UsageError "cannot read the WHAT PATH: REASON" when it cannot be read, a
// directory included.
std::string read_input_file(const std::string &path, const std::string &what);
// All of standard input; UsageError "cannot read standard input: REASON".
std::string read_standard_input();

} // namespace toolkit
