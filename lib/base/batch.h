// The batch of an indexed area: one object that owns the region lock, the
// journal, the held index's lock state and the deferred frame headers, with
// an explicit state. README.md lists the states, which function makes which
// transition, and the invariants check_batch (invariants.cc) tests.
#pragma once

#include <cstdint>

#include "lib/base/journal.h"

namespace tessaly::base {

// A broken assumption of the library about its own state (never about what
// a file holds): in the tests' variant and in debug builds the process
// stops at once with the condition and its place; in release builds the
// check is compiled out, so that programs pay nothing for it and every
// entry point keeps its specified results.
#if defined(TESSALY_TEST_HOOKS) || !defined(NDEBUG)
[[noreturn]] void assertion_failed(const char *condition, const char *file, int line);
#define TESSALY_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::tessaly::base::assertion_failed(#condition, __FILE__, __LINE__))
#define TESSALY_ASSERTS_ON 1
#else
#define TESSALY_ASSERT(condition) static_cast<void>(0)
#define TESSALY_ASSERTS_ON 0
#endif

struct DeferredHeaders;

// Who holds the region lock. The state of a step (open or not) and whether
// the journal was given up (broken) come on top: phase() puts them together.
enum class BatchLock : std::uint8_t {
    kIdle = 0, // no region lock
    kHeld,     // the region lock, for a change of its own or nested callers
    kLocked,   // lock_area's batch: region lock, held index, deferred headers
};

// The state as one value, for the diagram, the assertions and the checker.
enum class BatchPhase : std::uint8_t { kIdle, kHeld, kLocked, kInStep, kBroken };

// Zero-initialised it is an idle batch without a journal (BaseAreaData is
// allocated zeroed). The members are changed only by the transitions in
// batch.cc and change_step.cc.
struct Batch {
    Journal *journal;          // null for a read-only area, or when it could not be had
    DeferredHeaders *deferred; // with the journal
    std::uint16_t depth;       // callers nested in the region lock; 0 exactly when idle
    BatchLock lock;
    bool step_open;
    // Test builds: the view invariants held at the last check of this batch.
    bool view_sound;

    bool held() const { return lock != BatchLock::kIdle; }
    bool locked() const { return lock == BatchLock::kLocked; }
    bool in_step() const { return step_open; }
    // The journal was left for the next taker of the lock: no step commits.
    bool broken() const { return journal != nullptr && journal->broken(); }
    BatchPhase phase() const {
        if (broken() && held()) return BatchPhase::kBroken;
        if (step_open) return BatchPhase::kInStep;
        if (lock == BatchLock::kLocked) return BatchPhase::kLocked;
        return lock == BatchLock::kHeld ? BatchPhase::kHeld : BatchPhase::kIdle;
    }
};

} // namespace tessaly::base
