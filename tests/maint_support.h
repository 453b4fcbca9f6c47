// Shared by the toolkit's maintenance tests: a small base built byte by
// byte, and the messages of a base as the library reads them (header bytes
// as stored), for comparing a base before and after a change.
#pragma once

#include <string>
#include <vector>

#include "lib/base/journal.h"
#include "lib/header_codec.h"
#include "platform/platform.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "tessaly/maintenance.hpp"
#include "tessaly/tessaly.h"

namespace maint_test {

// Repair and pack of the indexed base, through the public calls.
inline tessaly::Changed repair(const std::string &base) { return tessaly::repair_area(base, tessaly::Kind::indexed); }
inline tessaly::Changed force_repair(const std::string &base) {
    return tessaly::repair_area(base, tessaly::Kind::indexed, true);
}
inline tessaly::Changed pack(const std::string &base) { return tessaly::pack_area(base, tessaly::Kind::indexed); }

// Leaves the journal of a writer of base that died after one committed step
// (it rewrote the index's first four bytes as they were); false when the
// files cannot be opened.
inline bool leave_pending_journal(const std::string &base) {
    namespace pf = tessaly::platform;
    pf::File data = pf::open_file((base + ".fbd").c_str(), pf::kReadWrite);
    pf::File index = pf::open_file((base + ".fbi").c_str(), pf::kReadWrite);
    bool ok = data != pf::kNoFile && index != pf::kNoFile;
    if (ok) {
        tessaly::base::Journal journal;
        journal.attach(base + ".fbj", data, index);
        journal.begin_batch();
        ok = journal.begin_step() == 0 && journal.save(1, 0, 4) == 0 && journal.will_write(1, 0, 4) == 0 &&
             journal.commit_step() == 0;
    }
    pf::close_file(index);
    pf::close_file(data);
    return ok;
}

// Three messages, "One", "Two", "Three", and a free frame after "Two" large
// enough for a message.
struct Sample {
    testing_support::BaseFixture fixture;
    std::uint32_t m1, m2, freed, m3;
    static testing_support::FixtureMessage titled(const char *subject) {
        testing_support::FixtureMessage m;
        m.subject = subject;
        return m;
    }
    Sample() {
        m1 = fixture.add_message(titled("One"));
        m2 = fixture.add_message(titled("Two"));
        freed = fixture.add_free(240);
        m3 = fixture.add_message(titled("Three"));
    }
};

struct StoredMessage {
    std::uint32_t uid = 0;
    std::string header; // the 238 header bytes as read
    std::string control;
    std::string text;
    bool operator==(const StoredMessage &) const = default;
};

inline std::vector<StoredMessage> messages_of(const std::string &base) {
    std::vector<StoredMessage> out;
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) return out;
    for (std::uint32_t n = 1; n <= area->msg_count; ++n) {
        testing_support::ReadBack r = testing_support::read_message(area, n);
        StoredMessage m;
        m.uid = area->operations->number_to_uid(area, n);
        std::uint8_t stored[MESSAGE_HEADER_SIZE];
        tessaly::encode_message_header(r.header, stored);
        m.header.assign(reinterpret_cast<const char *>(stored), sizeof stored);
        m.control = r.control;
        m.text = r.text;
        out.push_back(r.ok ? m : StoredMessage{});
    }
    area->operations->close_area(area);
    return out;
}

inline std::vector<std::string> subjects_of(const std::string &base) {
    std::vector<std::string> out;
    for (const StoredMessage &m : messages_of(base))
        out.push_back(m.header.empty() ? "?" : std::string(m.header.c_str() + 76));
    return out;
}

} // namespace maint_test
