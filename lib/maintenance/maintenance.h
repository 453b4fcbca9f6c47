// The maintenance operations inside the library: what each kind of area
// does for check, repair and pack, looked up by area type as lib/kinds.cc
// looks up a store. entry_points.cc turns the reports into the callbacks
// and results of tessaly/maintenance.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/records.h"
#include "lib/maintenance/finding.h"
#include "lib/maintenance/progress.h"
#include "platform/file_reason.h"

namespace tessaly::maint {

enum class Outcome {
    kDone,    // the work was done (or there was none to do)
    kFailed,  // the area could not be opened, read or written, or stays damaged
    kRefused, // another process holds the base's lock, or the base is damaged (pack)
};

struct CheckReport {
    Outcome outcome = Outcome::kDone;
    std::string error; // when not kDone
    Findings findings;
};

struct ChangeReport {
    Outcome outcome = Outcome::kDone;
    std::vector<std::string> lines; // what was changed, or why not
};

// One row per kind of area; path: the area's directory, or the base's path
// without .fbd/.fbi. A kind without repair or pack leaves it null.
struct MaintenanceKind {
    bool (*serves)(std::uint16_t type);
    CheckReport (*check)(const std::string &path, const Progress &progress);
    ChangeReport (*repair)(const std::string &path, bool force, const Progress &progress);
    ChangeReport (*pack)(const std::string &path, const Progress &progress);
    // Why the system refuses the area's files (platform/file_reason.h).
    std::optional<std::string> (*refusal)(const std::string &path, platform::Access access);
    // The message's stored bytes, at most size of them in out: their length,
    // or -1 when they cannot be found or read (stored_message.cc).
    std::int32_t (*stored_message)(const std::string &path, std::uint32_t number, std::uint8_t *out,
                                   std::uint32_t size);
};

// The first row that serves type; the last serves every type.
const MaintenanceKind &maintenance_kind_for(std::uint16_t type);

// The indexed base's operations (base_maintenance.cc). Repair makes a
// damaged base whole (see base_repair.h) and leaves a healthy one
// untouched; like every change it refuses a data file that does not start
// with a plausible base header, unless force. Pack packs a healthy base
// (see base_pack.h) and refuses a damaged one.
[[nodiscard]] CheckReport check_base_area(const std::string &path, const Progress &progress);
[[nodiscard]] ChangeReport repair_base(const std::string &path, bool force, const Progress &progress);
[[nodiscard]] ChangeReport pack_base(const std::string &path, const Progress &progress);
// The base's data file, its index and, for kWrite, its journal path.fbj
// (or, while there is none, the directory it is made in): the first
// refusal found.
[[nodiscard]] std::optional<std::string> base_refusal(const std::string &path, platform::Access access);

// The stored bytes of a message (stored_message.cc): the whole N.msg file of
// a directory area, found in any case of its name or with leading zeros;
// the used part of a base's frame after its frame header, found through the
// index.
[[nodiscard]] std::int32_t dir_stored_message(const std::string &path, std::uint32_t number, std::uint8_t *out,
                                              std::uint32_t size);
[[nodiscard]] std::int32_t base_stored_message(const std::string &path, std::uint32_t number, std::uint8_t *out,
                                               std::uint32_t size);
// The base's header as its data file holds it; false when it cannot be read.
// 1 when the data file of the indexed base path is empty or starts with a
// plausible base header, 0 when it does not, -1 when it cannot be read.
[[nodiscard]] int base_data_file_plausible(const std::string &path);
[[nodiscard]] bool base_stored_header(const std::string &path, base::BaseHeader *header);

// text into the caller's reason buffer of size bytes, cut to size - 1 and
// ended by a zero byte; nothing when reason is null or size 0.
void copy_reason(const std::string &text, char *reason, std::uint32_t size);

} // namespace tessaly::maint
