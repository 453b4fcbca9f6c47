/*
 * Walks a journal in memory, stepping 48 bytes plus the payload size read from each header, and
 * rewrites it in place. Changing a boot id byte makes the stored checksum stale, so that change
 * ends with signing the segments again.
 */
#include "support/journal_bytes.h"

#include <cstdint>

namespace testing_support {
namespace {

std::uint32_t payload_at(const std::string &j, std::size_t at) {
    const auto *h = reinterpret_cast<const std::uint8_t *>(j.data() + at);
    return h[40] | h[41] << 8 | h[42] << 16 | std::uint32_t{h[43]} << 24;
}

} // namespace

void resign_journal(std::string &journal) {
    for (std::size_t at = 0; journal.size() - at >= 48; at += 48 + payload_at(journal, at)) {
        auto *h = reinterpret_cast<std::uint8_t *>(&journal[at]);
        const std::uint32_t payload = payload_at(journal, at);
        // A payload said to run past the end stops the walk here, which also keeps the unsigned
        // subtraction in the loop condition from wrapping.
        if (payload > journal.size() - at - 48) return;
        std::uint32_t sum = 2166136261u;
        for (std::size_t i = 0; i < 44; ++i) sum = (sum ^ h[i]) * 16777619u;
        for (std::size_t i = 0; i < payload; ++i) sum = (sum ^ h[48 + i]) * 16777619u;
        for (int i = 0; i < 4; ++i) h[44 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
}

void journal_from_another_boot(std::string &journal) {
    for (std::size_t at = 0; journal.size() - at >= 48; at += 48 + payload_at(journal, at))
        journal[at + 24] = static_cast<char>(journal[at + 24] ^ 0x5A);
    resign_journal(journal);
}

} // namespace testing_support
