// `tessaly pack AREA`: rewrites a healthy indexed or JAM base without free space.
#include "prog/tessaly/base_change_command.h"
#include "prog/tessaly/maintenance_output.h"
#include "prog/tessaly/progress.h"

namespace toolkit {

// Adds the pack command by giving add_base_change_command its name, help, the message for areas it
// does not take, and a callback that does the work. The callback gets a path and a kind, passes
// both to tessaly::pack_area and returns its result unchanged, so the outcome is decided there and
// not here.
void register_pack(CLI::App &app) {
    add_base_change_command(
        app, "pack",
        "Pack an indexed base: every message keeps its number, unique id, header,\n"
        "control information and text byte for byte, in frames exactly as large as\n"
        "their contents; the free space goes, the index holds exactly one 12-byte\n"
        "entry per message (so a base whose index once grew too large to lock can be\n"
        "locked again) and the header keeps its counts, next id and limits. The files\n"
        "are rewritten in place under the base's lock, so programs that hold the base\n"
        "open go on using the same files; pack refuses while another process holds\n"
        "the lock, and refuses a damaged base (repair it first). Prints the sizes\n"
        "before and after. A JAM base (NAME with NAME.jhr) loses its deleted messages'\n"
        "headers and texts; every other message keeps its number (the base number is\n"
        "raised past deleted ones at the start, a deleted one further on leaves an empty\n"
        "index record), so reply fields and .jlr stay as they are; crashmail's\n"
        "NAME.cmhw is not touched. A directory area is refused: renumbering *.msg files cannot\n"
        "be made safe against other programs; use the tosser's own pack (crashmail's\n"
        "`crashmaint PACK`). Exit status 0 when packed (or already packed), 1 when the\n"
        "base could not be opened, locked, read or written or is damaged, 2 for a\n"
        "directory area.",
        "pack works on indexed bases ($NAME) and JAM bases only: renumbering *.msg files cannot be made safe against "
        "other programs using the area; use the tosser's own pack (crashmail: crashmaint PACK)",
        [](const std::string &path, tessaly::Kind kind) {
            // Made inside the callback, so each run starts with its own display and registering
            // the command shows nothing. The total starts at 0 because it is first known when
            // pack_area reports it.
            Progress progress("packing", 0, Progress::Shape::percent);
            // The inner lambda holds progress by reference, so it may be called only until this
            // callback returns; pack_area must not keep it for later.
            return tessaly::pack_area(path, kind, [&](std::uint64_t done, std::uint64_t total) {
                progress.update(done, total);
            });
        });
}

} // namespace toolkit
