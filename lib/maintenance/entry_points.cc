// The public maintenance calls (tessaly/maintenance.h): the kind's
// operation run, its report handed to the caller's callbacks.
#include <cstring>
#include <string>

#include "lib/maintenance/dir_check.h"
#include "lib/maintenance/maintenance.h"
#include "platform/file_reason.h"
#include "platform/platform.h"
#include "tessaly/maintenance.h"

namespace tessaly::maint {
namespace {

// The callbacks as a whole or the single callback may be null; the line is then dropped.
void tell_line(const MaintCallbacks *callbacks, const std::string &line) {
    if (callbacks != nullptr && callbacks->line != nullptr) callbacks->line(callbacks->context, line.c_str());
}

// The text handed out is borrowed from f, so it is good only while the callback runs. The place
// bits say which of message and frame are set; the unset one stays 0, which alone could not be
// told from a real frame offset of 0.
void tell_finding(const MaintCallbacks *callbacks, const Finding &f) {
    if (callbacks == nullptr || callbacks->finding == nullptr) return;
    MaintFinding out{};
    out.kind = f.severity == Severity::kDamage ? MAINT_DAMAGE : MAINT_WARNING;
    if (f.message) {
        out.place |= MAINT_AT_MESSAGE;
        out.message = *f.message;
    }
    if (f.frame) {
        out.place |= MAINT_AT_FRAME;
        out.frame = *f.frame;
    }
    out.text = f.text.c_str();
    callbacks->finding(callbacks->context, &out);
}

std::int16_t result_of(Outcome outcome) {
    switch (outcome) {
    case Outcome::kDone: return MAINT_DONE;
    case Outcome::kRefused: return MAINT_REFUSED;
    // An outcome that is neither done nor refused counts as failed, including one added to the
    // enum later.
    default: return MAINT_FAILED;
    }
}

// The lines go out whatever the outcome, so a refused or failed change can still tell the caller
// what its report holds.
std::int16_t tell_change(const ChangeReport &report, const MaintCallbacks *callbacks) {
    for (const std::string &line : report.lines) tell_line(callbacks, line);
    return result_of(report.outcome);
}

} // namespace

// size includes the ending zero, so longer text is cut: with size 5, "damaged" becomes "dama" and
// the zero. A size of 0 is turned away first, as size - 1 would wrap to a huge count.
void copy_reason(const std::string &text, char *reason, std::uint32_t size) {
    if (reason == nullptr || size == 0) return;
    const std::size_t count = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(reason, text.data(), count);
    reason[count] = '\0';
}

} // namespace tessaly::maint

using namespace tessaly::maint;

extern "C" {

// A check that did not run through tells its error as a line and passes on no findings.
TESSALY_API int16_t maint_check_area(const char *name, uint16_t type, const MaintCallbacks *callbacks) {
    if (name == nullptr) return MAINT_FAILED;
    const CheckReport report = maintenance_kind_for(type).check(name, Progress(callbacks));
    if (report.outcome != Outcome::kDone) {
        tell_line(callbacks, report.error);
        return result_of(report.outcome);
    }
    for (const Finding &f : report.findings) tell_finding(callbacks, f);
    // Warnings alone still give MAINT_DONE; a caller who wants to know of them needs the finding
    // callback.
    return has_damage(report.findings) ? MAINT_DAMAGED : MAINT_DONE;
}

// A kind without a repair has a null function, answered with MAINT_UNSUPPORTED. A null name is
// tested before that, so it gives MAINT_FAILED for such a kind too. Of the flags only MAINT_FORCE
// is looked at.
TESSALY_API int16_t maint_repair_area(const char *name, uint16_t type, uint16_t flags,
                                      const MaintCallbacks *callbacks) {
    const MaintenanceKind &kind = maintenance_kind_for(type);
    if (name == nullptr) return MAINT_FAILED;
    if (kind.repair == nullptr) return MAINT_UNSUPPORTED;
    return tell_change(kind.repair(name, (flags & MAINT_FORCE) != 0, Progress(callbacks)), callbacks);
}

TESSALY_API int16_t maint_pack_area(const char *name, uint16_t type, const MaintCallbacks *callbacks) {
    const MaintenanceKind &kind = maintenance_kind_for(type);
    if (name == nullptr) return MAINT_FAILED;
    if (kind.pack == nullptr) return MAINT_UNSUPPORTED;
    return tell_change(kind.pack(name, Progress(callbacks)), callbacks);
}

TESSALY_API int16_t maint_area_refusal(const char *name, uint16_t type, uint16_t access, char *reason,
                                       uint32_t size) {
    // Emptied first, so that a result of 0 leaves an empty text in the caller's buffer and not its
    // former bytes.
    copy_reason("", reason, size);
    if (name == nullptr) return 0;
    // An access value other than MAINT_WRITE is asked about as reading.
    const auto why = maintenance_kind_for(type).refusal(
        name, access == MAINT_WRITE ? tessaly::platform::Access::kWrite : tessaly::platform::Access::kRead);
    if (!why) return 0;
    copy_reason(*why, reason, size);
    return 1;
}

TESSALY_API uint32_t maint_message_files(const char *name) {
    if (name == nullptr) return 0;
    const std::size_t count = count_message_files(name);
    // Held at the largest 32-bit value, since a plain cast would turn 4,294,967,296 into 0.
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
}

TESSALY_API int32_t maint_stored_message(const char *name, uint16_t type, uint32_t number, void *out,
                                         uint32_t size) {
    // A null out is accepted with a size of 0 only; with a larger size the call ends before the
    // kind is asked.
    if (name == nullptr || (out == nullptr && size != 0)) return -1;
    return maintenance_kind_for(type).stored_message(name, number, static_cast<std::uint8_t *>(out), size);
}

TESSALY_API int16_t maint_stored_base_limits(const char *name, uint32_t *message_limit, uint32_t *protected_count,
                                             uint32_t *age_limit_days) {
    tessaly::base::BaseHeader header;
    // On -1 none of the outputs has been written. Each pointer may be null when the caller does
    // not want that figure.
    if (name == nullptr || !base_stored_header(name, &header)) return -1;
    if (message_limit != nullptr) *message_limit = header.message_limit;
    if (protected_count != nullptr) *protected_count = header.protected_count;
    if (age_limit_days != nullptr) *age_limit_days = header.age_limit_days;
    return 0;
}

TESSALY_API int16_t maint_is_base(const char *name) {
    if (name == nullptr) return -1;
    return static_cast<int16_t>(base_data_file_plausible(name));
}

// Asks through a file opened for reading: the .fbd first, the .jhr only if that does not open, so
// with both present the .fbd answers. A null name, or neither file opening, gives 0.
TESSALY_API int64_t maint_lock_holder(const char *name) {
    namespace platform = tessaly::platform;
    if (name == nullptr) return 0;
    platform::File f = platform::open_file((std::string(name) + ".fbd").c_str(), platform::kRead);
    if (f == platform::kNoFile) f = platform::open_file((std::string(name) + ".jhr").c_str(), platform::kRead);
    if (f == platform::kNoFile) return 0;
    const long holder = platform::lock_holder(f, 0, 1); // the byte every writer locks, in either kind
    platform::close_file(f);
    return holder;
}

} // extern "C"
