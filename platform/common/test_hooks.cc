// The test hooks (test variant of the library only): one armed fault per
// kind, counted from the moment it is armed, and the pinned clock.
#include "platform/common/test_hooks.h"

namespace tessaly::platform {
namespace {

struct ArmedFault {
    long nth = 0; // 0: off
    long calls = 0;
    bool sticky = false;
};

constexpr int kFaultKinds = static_cast<int>(FaultKind::kUnknownKind) + 1;
ArmedFault faults[kFaultKinds];

bool clock_pinned = false;
bool deletes_in_background = false;
std::tm pinned{};

} // namespace

void inject_fault(FaultKind kind, long nth, bool sticky) {
    ArmedFault &f = faults[static_cast<int>(kind)];
    f.nth = nth < 0 ? 0 : nth;
    f.calls = 0;
    f.sticky = sticky;
}

void clear_faults() {
    for (ArmedFault &f : faults) f = ArmedFault{};
}

bool fault_fired(FaultKind kind) {
    const ArmedFault &f = faults[static_cast<int>(kind)];
    return f.nth != 0 && f.calls >= f.nth;
}

bool fault_due(FaultKind kind) {
    ArmedFault &f = faults[static_cast<int>(kind)];
    if (f.nth == 0) return false;
    if (f.calls < f.nth) ++f.calls; // stops counting once reached: no overflow
    else if (!f.sticky) return false;
    return f.calls == f.nth;
}

void pin_clock(const std::tm *fixed) {
    clock_pinned = fixed != nullptr;
    if (fixed != nullptr) pinned = *fixed;
}

bool pinned_time(std::tm *out) {
    if (!clock_pinned) return false;
    *out = pinned;
    return true;
}

void force_background_deletes(bool on) { deletes_in_background = on; }

bool background_deletes_forced() { return deletes_in_background; }

} // namespace tessaly::platform
