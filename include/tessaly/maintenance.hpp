// C++ interface to tessaly/maintenance.h, header-only: the callbacks
// gathered into values. Needs C++20.
//
//   tessaly::Checked c = tessaly::check_area("/fido/net", tessaly::Kind::indexed);
//   for (const tessaly::Finding &f : c.findings) std::puts(f.text.c_str());
//   tessaly::Changed r = tessaly::repair_area("/fido/net", tessaly::Kind::indexed);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessaly/maintenance.h"
#include "tessaly/tessaly.hpp"

namespace tessaly {

struct Finding {
    bool damage = true; // else a warning
    std::optional<std::uint32_t> message;
    std::optional<std::uint32_t> frame;
    std::string text;
};

// result: MAINT_DONE, MAINT_DAMAGED, MAINT_FAILED... (maintenance.h).
struct Checked {
    std::int16_t result = MAINT_DONE;
    std::vector<Finding> findings;
    std::vector<std::string> lines; // why the check failed
};

struct Changed {
    std::int16_t result = MAINT_DONE;
    std::vector<std::string> lines; // what was changed, or why not
};

// done of total bytes read.
using MaintProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

namespace detail {

struct Gathered {
    std::vector<Finding> *findings = nullptr;
    std::vector<std::string> *lines = nullptr;
    const MaintProgress *progress = nullptr;
};

inline MaintCallbacks gather(Gathered *into) {
    MaintCallbacks c{};
    c.context = into;
    c.finding = [](void *context, const MaintFinding *f) {
        auto *g = static_cast<Gathered *>(context);
        if (g->findings == nullptr) return;
        Finding out;
        out.damage = f->kind == MAINT_DAMAGE;
        if ((f->place & MAINT_AT_MESSAGE) != 0) out.message = f->message;
        if ((f->place & MAINT_AT_FRAME) != 0) out.frame = f->frame;
        out.text = f->text;
        g->findings->push_back(std::move(out));
    };
    c.line = [](void *context, const char *line) { static_cast<Gathered *>(context)->lines->push_back(line); };
    c.progress = [](void *context, std::uint64_t done, std::uint64_t total) {
        auto *g = static_cast<Gathered *>(context);
        if (g->progress != nullptr && *g->progress) (*g->progress)(done, total);
    };
    return c;
}

} // namespace detail

inline Checked check_area(const std::string &name, Kind kind, const MaintProgress &progress = {}) {
    Checked out;
    detail::Gathered g{&out.findings, &out.lines, &progress};
    const MaintCallbacks c = detail::gather(&g);
    out.result = maint_check_area(name.c_str(), static_cast<std::uint16_t>(kind), &c);
    return out;
}

inline Changed repair_area(const std::string &name, Kind kind, bool force = false,
                           const MaintProgress &progress = {}) {
    Changed out;
    detail::Gathered g{nullptr, &out.lines, &progress};
    const MaintCallbacks c = detail::gather(&g);
    out.result = maint_repair_area(name.c_str(), static_cast<std::uint16_t>(kind), force ? MAINT_FORCE : 0, &c);
    return out;
}

inline Changed pack_area(const std::string &name, Kind kind, const MaintProgress &progress = {}) {
    Changed out;
    detail::Gathered g{nullptr, &out.lines, &progress};
    const MaintCallbacks c = detail::gather(&g);
    out.result = maint_pack_area(name.c_str(), static_cast<std::uint16_t>(kind), &c);
    return out;
}

// Why the system refuses the area's files to be read (or changed); nullopt
// when they open now.
inline std::optional<std::string> area_refusal(const std::string &name, Kind kind, bool for_writing) {
    char reason[8192];
    if (maint_area_refusal(name.c_str(), static_cast<std::uint16_t>(kind), for_writing ? MAINT_WRITE : MAINT_READ,
                           reason, sizeof reason) == 0)
        return std::nullopt;
    return std::string(reason);
}

// ---- Files made, patched in place, and the lock asked ----

namespace detail {

// What call(reason, size) says in its reason buffer.
template <typename Call> std::string reason_of(Call call) {
    char reason[8192];
    call(reason, static_cast<std::uint32_t>(sizeof reason));
    return reason;
}

template <typename Call> std::optional<std::string> failure_of(Call call) {
    std::int16_t result = 0;
    std::string reason = reason_of([&](char *r, std::uint32_t size) { result = call(r, size); });
    if (result == 0) return std::nullopt;
    return reason;
}

} // namespace detail

// A new, empty area (maint_create_area): result MAINT_DONE, else lines[0]
// says why.
inline Changed create_area(const std::string &name, Kind kind) {
    Changed out;
    std::string reason = detail::reason_of([&](char *r, std::uint32_t size) {
        out.result = maint_create_area(name.c_str(), static_cast<std::uint16_t>(kind), r, size);
    });
    if (out.result != MAINT_DONE) out.lines.push_back(std::move(reason));
    return out;
}

// 0 when nobody holds the base's lock, the holder's process id, or -1 when
// the system does not say.
inline std::int64_t lock_holder(const std::string &name) { return maint_lock_holder(name.c_str()); }

// The reply words of NUMBER.msg set in place while they are still those
// read; why not, or nullopt.
inline std::optional<std::string> set_reply_words(const std::string &directory, std::uint32_t number,
                                                  std::uint16_t reply_to_was, std::uint16_t next_reply_was,
                                                  std::uint16_t reply_to, std::uint16_t next_reply) {
    return detail::failure_of([&](char *r, std::uint32_t size) {
        return maint_set_reply_words(directory.c_str(), number, reply_to_was, next_reply_was, reply_to, next_reply,
                                     r, size);
    });
}

// A tosser's high-water mark in 1.msg lowered to highest; why not, or
// nullopt.
inline std::optional<std::string> lower_tosser_mark(const std::string &directory, std::uint32_t highest) {
    return detail::failure_of(
        [&](char *r, std::uint32_t size) { return maint_lower_tosser_mark(directory.c_str(), highest, r, size); });
}

} // namespace tessaly
