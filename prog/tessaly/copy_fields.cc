/*
 * Finds out what a message lost when it was stored, and adapts its reply links to new message
 * numbers. lost_fields compares the wanted contents with the stored ones and returns a name for
 * each difference, in the order of its checks; an empty list means that nothing it checks was
 * lost. Control lines are compared as multisets, so their order doesn't matter but the number of
 * equal lines does. remap_links is independent of that and changes the header in place.
 */
#include "prog/tessaly/copy_fields.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

#include "prog/tessaly/message_text.h"

namespace toolkit {

namespace {

// The text of a header's string field, up to its NUL.
std::string field_text(const char *field, std::size_t size) {
    // strnlen stops at the field's size, so a field filled to its last byte without a NUL is not
    // read beyond its end. Bytes after a NUL are ignored.
    return std::string(field, strnlen(field, size));
}

bool same_address(const NetAddress &a, const NetAddress &b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

bool same_stamp(const DateStamp &a, const DateStamp &b) { return a.date == b.date && a.time == b.time; }

// The address kludges: what they say is in the header's addresses, which
// the stores that drop the lines (a directory area, a JAM base) keep.
bool address_kludge(const std::string &line) {
    return line.starts_with("INTL") || line.starts_with("FMPT") || line.starts_with("TOPT");
}

// The lines of a control block, each without its leading 0x01, the address
// kludges left out.
std::multiset<std::string> control_lines(const std::string &control) {
    std::multiset<std::string> lines;
    std::size_t at = 0;
    while (at < control.size()) {
        if (control[at] == '\x01') ++at;
        // The last line has no 0x01 after it; find then gives npos and min turns that into the end
        // of the block.
        const std::size_t end = std::min(control.find('\x01', at), control.size());
        // Two 0x01 in a row give an empty line, which is dropped. A block of an INTL line and a
        // MSGID line yields only the MSGID line.
        if (end > at && !address_kludge(control.substr(at, end - at))) lines.insert(control.substr(at, end - at));
        at = end;
    }
    return lines;
}

// "MSGID" of "MSGID: 1:2/3 abc", "Via" of "Via 1:2/3 ...".
std::string kludge_name(const std::string &line) {
    const std::size_t end = line.find_first_of(": ");
    return line.substr(0, end == std::string::npos ? line.size() : end);
}

} // namespace

std::vector<std::string> lost_fields(const tessaly::MessageContents &wanted, const tessaly::MessageContents &stored) {
    std::vector<std::string> lost;
    const MessageHeader &w = wanted.header, &s = stored.header;
// The field must be a char array in the header, since sizeof has to give its capacity.
#define TESSALY_COPY_TEXT_FIELD(field, name) \
    if (field_text(w.field, sizeof w.field) != field_text(s.field, sizeof s.field)) lost.emplace_back(name)
    TESSALY_COPY_TEXT_FIELD(from, "from");
    TESSALY_COPY_TEXT_FIELD(to, "to");
    TESSALY_COPY_TEXT_FIELD(subject, "subject");
    if (!same_address(w.origin, s.origin)) lost.emplace_back("origin");
    if (!same_address(w.destination, s.destination)) lost.emplace_back("destination");
    if (!same_stamp(w.date_written, s.date_written)) lost.emplace_back("date written");
    if (!same_stamp(w.date_arrived, s.date_arrived)) lost.emplace_back("date arrived");
    TESSALY_COPY_TEXT_FIELD(date_text, "date text");
#undef TESSALY_COPY_TEXT_FIELD
    // Shifting the top bit out leaves 0, which ends the loop after 32 bits. Only attributes that
    // were wanted and are missing count; extra ones in the stored message are not a loss.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1)
        if ((w.attributes & bit) != 0 && (s.attributes & bit) == 0) lost.push_back("attribute " + attribute_names(bit));
    if (w.reply_to != s.reply_to) lost.emplace_back("reply to");
    if (!std::equal(std::begin(w.replies), std::end(w.replies), std::begin(s.replies))) lost.emplace_back("replies");
    const std::multiset<std::string> had = control_lines(wanted.control), kept = control_lines(stored.control);
    std::vector<std::string> missing;
    // Works on the sorted order of the multisets and respects repeats: two equal Via lines wanted
    // and one stored leave one missing. Lines found only in the stored message are ignored.
    std::set_difference(had.begin(), had.end(), kept.begin(), kept.end(), std::back_inserter(missing));
    std::set<std::string> named; // one entry for each kludge name
    for (const std::string &line : missing)
        if (named.insert(kludge_name(line)).second) lost.push_back("kludge " + kludge_name(line));
    if (wanted.text != stored.text) lost.emplace_back("text");
    return lost;
}

// numbers maps old message numbers to new ones. A link to a message not in the map is cleared, and
// the result is how many were. With only 5 mapped to 2, a reply_to of 5 becomes 2, while a reply
// link to 9 becomes 0 and is counted.
std::uint32_t remap_links(MessageHeader *header, const std::map<std::uint32_t, std::uint32_t> &numbers) {
    std::uint32_t cleared = 0;
    const auto remap = [&](std::uint32_t &link) {
        // 0 means no link, so it is neither looked up nor counted as cleared.
        if (link == 0) return;
        const auto found = numbers.find(link);
        link = found == numbers.end() ? 0 : found->second;
        cleared += link == 0;
    };
    remap(header->reply_to);
    for (std::uint32_t &r : header->replies) remap(r);
    return cleared;
}

} // namespace toolkit
