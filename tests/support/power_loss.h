// The states a crash could leave, built from the changes the in-memory
// platform recorded (platform/memory/memory_files.h).
//
// A kill of the process keeps every change it made: the states are the
// record cut after each change, everything before the cut applied.
//
// A power loss keeps what was synced and any part of the rest. A write or
// length change of a file is on the disk once a later sync of that file
// (before the cut) completed; a name made, changed or removed once a later
// sync of its directory's entries completed. Of the changes not made
// durable so, a state holds: all of them; none; each prefix in the order
// made (the disk writing in order); all but one (one write overtaken and
// lost); and each write of more than one 512-byte sector torn, its first
// sector there and the rest not, after the writes before it (a sector is
// what a disk writes whole). Random subsets on top, when asked for. Changes
// are applied in the order made. A state is visited once, whichever of
// these choices led to it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/memory/memory_files.h"

namespace testing_support {

inline constexpr std::size_t kSectorSize = 512;

struct CrashState {
    tessaly::platform::memory::Image image;
    std::size_t cut;          // changes made before the crash
    std::size_t whole_prefix; // of them, how many from the first are all in the image
    std::string how;          // what was kept, for a failure message
};

enum class Crash { kKill, kPowerLoss };

// Calls visit for every distinct state; returns how many it visited.
// random_subsets: further random choices per cut (power loss only).
std::size_t for_each_crash_state(const tessaly::platform::memory::Image &before,
                                 const std::vector<tessaly::platform::memory::Change> &changes, Crash crash,
                                 int random_subsets, const std::function<void(const CrashState &)> &visit);

} // namespace testing_support
