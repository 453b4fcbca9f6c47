// JAM bases written byte by byte for the tests, never through the
// library's codecs: the four files of NAME from a list of messages, and a
// reader of the fields the tests look at.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct JamFixtureMessage {
    std::uint32_t attribute = 0x01000000; // echomail
    std::vector<std::pair<std::uint16_t, std::string>> subfields;
    std::string text;
    std::uint32_t date_written = 0;
    std::uint32_t date_processed = 0;
    std::uint32_t reply_to = 0, reply_1st = 0, reply_next = 0;
    bool hole = false;            // an index record FFFFFFFF/FFFFFFFF, no header
    bool deleted_hole = false;    // deleted, and its index record made a hole
};

struct JamFixtureBase {
    std::uint32_t base_msg_num = 1;
    std::uint32_t mod_counter = 0;
    std::vector<JamFixtureMessage> messages;
};

// The format's CRC-32 (computed bit by bit) of s with A-Z lowered.
std::uint32_t jam_fixture_crc(const std::string &s);

// Writes NAME.jhr, .jdt, .jdx and an empty .jlr; the active count is the
// number of messages not deleted.
void write_jam_base(const std::string &name, const JamFixtureBase &base);

// A message as the fixtures usually want it: sender, receiver, subject,
// origin address, then extra subfields.
JamFixtureMessage jam_message(const std::string &from, const std::string &to, const std::string &subject,
                              const std::string &text,
                              std::vector<std::pair<std::uint16_t, std::string>> extra = {});

// Little-endian words read from a file's bytes.
std::uint32_t le32(const std::string &bytes, std::size_t at);

// The base header words and one message's header offset (from the index).
struct JamFileView {
    std::string jhr, jdt, jdx;
    std::uint32_t mod_counter() const { return le32(jhr, 8); }
    std::uint32_t active() const { return le32(jhr, 12); }
    std::uint32_t base_msg_num() const { return le32(jhr, 20); }
    std::uint32_t index_count() const { return static_cast<std::uint32_t>(jdx.size() / 8); }
    std::uint32_t header_at(std::uint32_t slot) const { return le32(jdx, slot * 8 + 4); }
    std::uint32_t to_crc(std::uint32_t slot) const { return le32(jdx, slot * 8); }
    std::uint32_t attribute(std::uint32_t slot) const { return le32(jhr, header_at(slot) + 52); }
    // The subfields of the header of index slot, as (LoID, data) pairs.
    std::vector<std::pair<std::uint16_t, std::string>> subfields(std::uint32_t slot) const;
    std::string text(std::uint32_t slot) const;
};
JamFileView view_jam_base(const std::string &name);

} // namespace testing_support
