// Why an area's file could not be opened, in the system's words. An open
// reports only that it failed; after a failure the maintenance operations
// ask the system again, with a plain open or stat that follows no link, and
// name the file and the reason: "cannot open base.fbd: Permission denied".
#pragma once

#include <optional>
#include <string>

namespace tessaly::platform {

enum class Access { kRead, kWrite };

// The plain file path, opened to read it or to read and write it:
// "cannot open PATH: REASON" (a symbolic link, a directory or another kind
// of file is refused as the library refuses it), or for writing "cannot
// change PATH: it has N hard links". nullopt when it opens now.
[[nodiscard]] std::optional<std::string> file_refusal(const std::string &path, Access access);

// The directory path: listed (kRead: "cannot list PATH: REASON"), and for
// kWrite also files made and deleted in it ("cannot write in PATH: REASON").
// The empty path is the working directory.
[[nodiscard]] std::optional<std::string> directory_refusal(const std::string &path, Access access);

// The file path opened to change it, or made when it is missing (then the
// directory it goes in must take it: "cannot create PATH: REASON").
[[nodiscard]] std::optional<std::string> made_file_refusal(const std::string &path);

} // namespace tessaly::platform
