// The invariants of an indexed area's in-memory view and batch (numbered
// as in README.md), checked: by the tests' variant of the library at the
// start of every change step and before a locked batch is stored, and by
// any test that calls the checks itself.
#pragma once

#include "tessaly/tessaly.h"

namespace tessaly::base {

// The first broken invariant of the batch's state and bookkeeping (I1-I4),
// which hold whatever the files contain; null when none is.
const char *batch_violation(const AreaHandle *area);
// The first broken invariant of the view the batch works on (I5-I6): these
// hold for a sound base, and a step that starts on a view where they hold
// leaves one where they hold. Null when none is.
const char *view_violation(const AreaHandle *area);

#if defined(TESSALY_TEST_HOOKS)
// Stops the process (assertion_failed) on a broken batch invariant, or on a
// view invariant broken since the last check of the same batch.
void check_batch_now(AreaHandle *area);
// Off for tests that put damage into the area's memory on purpose.
void set_batch_checks(bool on);
#else
inline void check_batch_now(AreaHandle *) {}
#endif

} // namespace tessaly::base
