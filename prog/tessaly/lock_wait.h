// Waiting for another program's lock on an indexed base, as vesprill does:
// the commands that change an area ask again for up to --wait seconds (5 by
// default; 0 asks once) before they give up and say who holds the lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tessaly/tessaly.hpp"

namespace toolkit {

inline constexpr unsigned kDefaultLockWaitSeconds = 5;

// The patience of this run, set from --wait.
void set_lock_wait(std::chrono::milliseconds patience);
std::chrono::milliseconds lock_wait();

// Calls attempt until it gives true, while busy() says another process holds
// what it needs and the patience lasts; true when attempt succeeded.
[[nodiscard]] bool wait_while_busy(const std::function<bool()> &attempt, const std::function<bool()> &busy);

// area.try_lock() asked again while another process holds the lock
// (lib_error then stays LIB_OK); false with lib_error as the last refusal
// left it.
[[nodiscard]] bool lock_waiting(tessaly::Area &area);

// True when another process holds the lock of the base NAME (NAME.fbd).
bool base_locked_elsewhere(const std::string &path);

// Why lock_area refused the base, for "tessaly: <this>": lock_refusal(),
// and, when another process holds the lock, how long it was waited for and
// which process holds it when the system can tell.
std::string lock_failure(const std::string &path);

} // namespace toolkit
