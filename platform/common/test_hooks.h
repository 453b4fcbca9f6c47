// Hooks for the tests: fault injection and a pinned clock. They exist only in
// the test variant of the library (built with TESSALY_TEST_HOOKS); in the
// library built for programs the platform layer's questions below are
// constant false and the calls that arm the hooks are not there at all.
#pragma once

#include <ctime>

namespace tessaly::platform {

// kCrash counts the calls that change a file (writes, set_file_length) and
// ends the process at once, exit status kCrashExitStatus, before the nth one
// changes anything: a process killed at that moment. kUnnamed makes the
// system refuse a file without a name (O_TMPFILE), as some file systems do.
// kDelete makes a deletion fail (delete_in, start_delete_in) as the system
// would refuse it; kUnknownKind makes a listing learn no entry's kind with
// its name (as on file systems without d_type), so that each is looked at.
enum class FaultKind { kOpen, kRead, kWrite, kSeek, kLock, kUnnamed, kCrash, kDelete, kUnknownKind };
inline constexpr int kCrashExitStatus = 86;

#if defined(TESSALY_TEST_HOOKS)

// The nth call (1-based) of the chosen kind fails, and every later one too
// when sticky is set. nth 0 turns it off.
void inject_fault(FaultKind kind, long nth, bool sticky);
void clear_faults();
// True when the armed fault of this kind has fired since it was armed.
bool fault_fired(FaultKind kind);

// Pins the clock that local_time reads; null: the real clock again.
void pin_clock(const std::tm *fixed);

// true: every start_delete_in runs on the deleting thread where the system
// has one, whatever the file system, and delete_done_in says false until
// finish_delete_in, so that the caller does all it would do meanwhile;
// false (the default): as the file system decides.
void force_background_deletes(bool on);
bool background_deletes_forced();

// Asked by the platform layer: true when the armed fault of this kind fires
// on this call.
bool fault_due(FaultKind kind);
// Asked by local_time: true, with out filled, when the clock is pinned.
bool pinned_time(std::tm *out);

#else

inline bool fault_due(FaultKind) { return false; }
inline bool pinned_time(std::tm *) { return false; }
inline bool background_deletes_forced() { return false; }

#endif

} // namespace tessaly::platform
