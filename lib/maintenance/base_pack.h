// Packing of a healthy indexed base in place: its messages, in number order,
// in frames exactly as large as their contents, with no free frames, and an
// index of exactly one entry per message. Numbers, unique ids, headers,
// control information and texts stay byte for byte; the header keeps its
// counts, next id, high-water mark, limits and name.
//
// The frames move in file order, each to a lower offset, a bounded amount
// of them at a time. Each step is one change of the base's journal
// (base::apply_base_change) and leaves a whole base: the frames moved so
// far packed from the header on, then the stretch up to the next frame not
// yet moved as one free frame at the head of the free chain (a stretch too
// short for a frame header is room of the last moved frame instead), the
// moved frames' index entries, their chain neighbours' links and the free
// chain rewritten with them. The last step cuts both files. So a kill at any
// moment leaves, once the journal is rolled back, every message where a
// step left it, and memory is the step's bytes plus a record per frame.
#pragma once

#include <cstdint>
#include <functional>

#include "lib/maintenance/base_files.h"
#include "lib/maintenance/frame_scan.h"
#include "lib/maintenance/maintenance.h"

namespace tessaly::maint {

// The bytes of frames one step moves (one frame at least, whatever its
// size).
inline constexpr std::uint32_t kPackStepBytes = 4u << 20;

struct PackSteps {
    std::uint32_t step_bytes = kPackStepBytes;
    // Called after each step is in the files (for tests).
    std::function<void()> after_step;
};

struct PackResult {
    enum class Status {
        kPacked,
        kAlready,     // nothing to change
        kReadFailed,  // the data file could not be read; nothing changed
        kWriteFailed, // a step could not be made: the steps before it stay
    } status = Status::kPacked;
    std::uint32_t data_before = 0, data_after = 0;
    std::uint32_t index_before = 0, index_after = 0;
    std::uint32_t steps = 0; // written
};

// summary: the base's walk, which must pass check_base (it is taken apart);
// files: the base, opened for writing.
PackResult pack_in_steps(BaseSummary summary, BaseFiles *files, const PackSteps &steps,
                         const Progress *progress);

// pack_base (maintenance.h) with the given steps.
[[nodiscard]] ChangeReport pack_base_in_steps(const std::string &path, const Progress &progress,
                                              const PackSteps &steps);

} // namespace tessaly::maint
