// JAM fixtures written byte by byte (jam_fixture.h).
#include "support/jam_fixture.h"

#include "support/temp_dir.h"

namespace testing_support {
namespace {

void put32(std::string *out, std::uint32_t v) {
    // Stores the low byte first, the order le32 reads back.
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string *out, std::uint16_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8));
}

} // namespace

std::uint32_t jam_fixture_crc(const std::string &s) {
    // The register starts at all ones and is returned without a final inversion, so an empty
    // string gives 0xFFFFFFFF.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : s) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
    }
    return crc;
}

std::uint32_t le32(const std::string &bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down: the bytes 78 56 34 12 give 0x12345678. at() throws when the
    // four bytes run past the end.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

JamFixtureMessage jam_message(const std::string &from, const std::string &to, const std::string &subject,
                              const std::string &text, std::vector<std::pair<std::uint16_t, std::string>> extra) {
    JamFixtureMessage m;
    m.subfields = {{2, from}, {3, to}, {6, subject}, {0, "2:200/100"}};
    // Extras come last, so an extra with id 3 replaces the receiver whose CRC write_jam_base puts
    // in the index.
    m.subfields.insert(m.subfields.end(), extra.begin(), extra.end());
    m.text = text;
    m.date_written = 1796119200; // 2026-12-01 10:00:00
    return m;
}

void write_jam_base(const std::string &name, const JamFixtureBase &base) {
    std::string jhr, jdt, jdx;
    std::uint32_t active = 0;
    for (std::size_t i = 0; i < base.messages.size(); ++i) {
        const JamFixtureMessage &m = base.messages[i];
        // A hole still takes a slot, which keeps slot i in step with message number base_msg_num +
        // i. It adds no header or text and is not counted as active.
        if (m.hole) {
            put32(&jdx, 0xFFFFFFFFu);
            put32(&jdx, 0xFFFFFFFFu);
            continue;
        }
        std::string sub;
        std::string receiver;
        for (const auto &[id, data] : m.subfields) {
            put16(&sub, id);
            put16(&sub, 0);
            put32(&sub, static_cast<std::uint32_t>(data.size()));
            sub += data;
            if (id == 3) receiver = data;
        }
        // The explicit length keeps the NUL that belongs to the signature.
        std::string h = std::string("JAM\0", 4);
        put16(&h, 1);
        put16(&h, 0);
        put32(&h, static_cast<std::uint32_t>(sub.size()));
        // Twelve bytes come before these words, so word k lies at 12 + 4k: the attribute (k = 10)
        // at 52, the text's offset and size at 60 and 64, and the subfields begin at 76.
        // JamFileView relies on these places.
        const std::uint32_t words[] = {0,           0xFFFFFFFFu,      0xFFFFFFFFu, m.reply_to, m.reply_1st,
                                       m.reply_next, m.date_written,   0,           m.date_processed,
                                       base.base_msg_num + static_cast<std::uint32_t>(i), m.attribute, 0,
                                       static_cast<std::uint32_t>(jdt.size()),
                                       static_cast<std::uint32_t>(m.text.size()), 0xFFFFFFFFu, 0};
        for (std::uint32_t w : words) put32(&h, w);
        // Must be taken before this header is appended. The first header lies at 1024; if its
        // subfields take 100 bytes, the next lies at 1024 + 76 + 100 = 1200.
        const std::uint32_t at = 1024 + static_cast<std::uint32_t>(jhr.size());
        jhr += h + sub;
        jdt += m.text;
        put32(&jdx, m.deleted_hole ? 0xFFFFFFFFu : jam_fixture_crc(receiver));
        put32(&jdx, m.deleted_hole ? 0xFFFFFFFFu : at);
        // Only the attribute's top bit counts here; deleted_hole alone does not lower the count.
        if ((m.attribute & 0x80000000u) == 0) ++active;
    }
    std::string head = std::string("JAM\0", 4);
    put32(&head, 1796000000);
    put32(&head, base.mod_counter);
    put32(&head, active);
    put32(&head, 0xFFFFFFFFu);
    put32(&head, base.base_msg_num);
    head.resize(1024, '\0');
    write_file(name + ".jhr", head + jhr);
    write_file(name + ".jdt", jdt);
    write_file(name + ".jdx", jdx);
    write_file(name + ".jlr", "");
}

std::vector<std::pair<std::uint16_t, std::string>> JamFileView::subfields(std::uint32_t slot) const {
    std::vector<std::pair<std::uint16_t, std::string>> out;
    const std::uint32_t at = header_at(slot);
    const std::uint32_t length = le32(jhr, at + 8);
    // Each step passes 8 bytes of id and length plus the data, so 5 bytes of data move p by 13.
    std::uint32_t p = at + 76;
    while (p + 8 <= at + 76 + length) {
        const auto id = static_cast<std::uint16_t>(static_cast<unsigned char>(jhr[p]) | (static_cast<unsigned char>(jhr[p + 1]) << 8));
        const std::uint32_t n = le32(jhr, p + 4);
        out.emplace_back(id, jhr.substr(p + 8, n));
        p += 8 + n;
    }
    return out;
}

std::string JamFileView::text(std::uint32_t slot) const {
    // The slot must have a real index record, since a hole's offset of all ones leads to no
    // header.
    const std::uint32_t at = header_at(slot);
    return jdt.substr(le32(jhr, at + 60), le32(jhr, at + 64));
}

JamFileView view_jam_base(const std::string &name) {
    return {read_file(name + ".jhr"), read_file(name + ".jdt"), read_file(name + ".jdx")};
}

} // namespace testing_support
