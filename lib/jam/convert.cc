// The library's message to and from a JAM message (convert.h).
#include "lib/jam/convert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/control_internal.h"
#include "lib/dates.h"
#include "lib/header_codec.h"
#include "tessaly/attributes.h"

namespace tessaly::jam {
namespace {

// One meaning as the library's bit and as the format's; the same rows serve both directions.
struct BitPair {
    std::uint32_t library;
    std::uint32_t jam;
};

// A bit with no row here is dropped in either direction; encode_message gets the format's own bits
// back through keep_attribute.
constexpr BitPair kAttributePairs[] = {
    {ATTR_PRIVATE, kMsgPrivate},         {ATTR_CRASH, kMsgCrash},
    {ATTR_RECEIVED, kMsgRead},           {ATTR_SENT, kMsgSent},
    {ATTR_FILE_ATTACHED, kMsgFileAttach}, {ATTR_IN_TRANSIT, kMsgInTransit},
    {ATTR_ORPHAN, kMsgOrphan},           {ATTR_KILL_SENT, kMsgKillSent},
    {ATTR_LOCAL, kMsgLocal},             {ATTR_HOLD, kMsgHold},
    {ATTR_FILE_REQUEST, kMsgFileRequest}, {ATTR_RETURN_RECEIPT_REQUEST, kMsgReceiptReq},
};

// FLAGS words the format has a bit for. Those without a library
// attribute are given back in a FLAGS line when read.
struct FlagBit {
    const char *word;
    std::uint32_t jam;
    // True when kAttributePairs also carries the bit: flags_line then leaves the word out, since
    // the header's attributes already say it.
    bool in_library;
};

constexpr FlagBit kFlagBits[] = {
    {"DIR", kMsgDirect, false},     {"IMM", kMsgImmediate, false},   {"CFM", kMsgConfirmReq, false},
    {"KFS", kMsgKillFile, false},   {"TFS", kMsgTruncFile, false},   {"HLD", kMsgHold, true},
    {"FRQ", kMsgFileRequest, true}, {"RRQ", kMsgReceiptReq, true},
};

// Format's limits on a subfield's length.
constexpr std::uint32_t kNameLimit = 100;
constexpr std::uint32_t kPidLimit = 40;
constexpr std::uint32_t kKludgeLimit = 255;

std::string trimmed(const std::string &s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

std::string bytes_of(const Subfield &f) { return {reinterpret_cast<const char *>(f.data), f.length}; }

// At most size - 1 bytes of value, up to a NUL it holds, in a header's
// text field filled with NULs.
void copy_field(char *field, std::size_t size, const std::string &value) {
    std::memset(field, 0, size);
    // find gives npos, the largest size_t, when there is no NUL, so the other two decide: 50 bytes
    // for a 36-byte field copy 35, and the last byte stays NUL.
    const std::size_t length = std::min({value.size(), value.find('\0'), size - 1});
    std::memcpy(field, value.data(), length);
}

NetAddress parse_address(const std::string &text) {
    NetAddress a{};
    parse_net_address(text.c_str(), &a.zone, &a.net, &a.node, &a.point);
    return a;
}

std::string address_text(const NetAddress &a) {
    char out[32];
    if (a.point != 0)
        std::snprintf(out, sizeof out, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
    else
        std::snprintf(out, sizeof out, "%u:%u/%u", a.zone, a.net, a.node);
    return out;
}

// A four-digit offset with an optional sign, as TZUTCINFO holds it.
bool is_zone_offset(const std::string &v) {
    // This is the index of the first digit, not a count: 1 for -0500, 0 for 0100. The length must
    // then be exactly four more, so +100 fails.
    const std::size_t digits = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
    if (v.size() != digits + 4) return false;
    for (std::size_t i = digits; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}

// The FLAGS line a message's bits and its FLAGS subfield give, or empty.
std::string flags_line(std::uint32_t attribute, const std::string &rest) {
    // Words come in table order with the stored rest after them: the DIR and HLD bits with a rest
    // of XYZ give FLAGS DIR XYZ.
    std::string words;
    for (const FlagBit &f : kFlagBits) {
        if (f.in_library || (attribute & f.jam) == 0) continue;
        if (!words.empty()) words += ' ';
        words += f.word;
    }
    if (!rest.empty()) words += (words.empty() ? "" : " ") + rest;
    return words.empty() ? std::string{} : "FLAGS " + words;
}

// Each field opens with the byte 01 and has no end mark; decode_message closes the whole block
// with one NUL.
void add_field(std::string *control, const std::string &field) { *control += '\x01' + field; }

} // namespace

std::uint32_t library_attributes(std::uint32_t jam) {
    std::uint32_t out = 0;
    for (const BitPair &p : kAttributePairs)
        if ((jam & p.jam) != 0) out |= p.library;
    return out;
}

std::uint32_t jam_attributes(std::uint32_t library) {
    std::uint32_t out = 0;
    for (const BitPair &p : kAttributePairs)
        if ((library & p.library) != 0) out |= p.jam;
    return out;
}

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    // Integer division rounds towards zero, so a negative year is first moved down by 399 to land
    // in the era below it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February month 11; (153 * month + 2) / 5 is the number of days before
    // that month, as 31 for April and 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. For that date era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
    // 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

std::uint32_t stamp_seconds(const DateStamp &stamp) {
    const unsigned day = stamp.date & 0x1Fu;
    const unsigned month = (stamp.date >> 5) & 0x0Fu;
    // A zero stamp ends here, so callers can take 0 as no date.
    if (day == 0 || month == 0 || month > 12) return 0;
    const std::int64_t year = 1980 + (stamp.date >> 9);
    // The stamp holds seconds halved, so an odd second cannot be told from the even one before it.
    const unsigned hours = stamp.time >> 11, minutes = (stamp.time >> 5) & 0x3Fu, seconds = (stamp.time & 0x1Fu) * 2;
    const std::int64_t total =
        days_from_civil(year, month, day) * 86400 + hours * 3600 + minutes * 60 + seconds;
    // The stamp's years run to 2107, but 32 bits of seconds end early in 2106; a later date gives
    // 0 and not a wrapped value.
    return total > 0 && total <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(total) : 0;
}

DateStamp seconds_stamp(std::uint32_t seconds) {
    DateStamp stamp{};
    if (seconds == 0) return stamp;
    // The reverse of days_from_civil: the day is counted from 0000-03-01 again. The input is
    // unsigned, so the era needs no correction for negative days.
    const std::int64_t z = seconds / 86400 + 719468;
    const std::int64_t era = z / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days passed so far leaves years of 365 days. For 1980-01-01, day 3652,
    // doe is 138732 and (138732 - 95 + 3 - 0) / 365 gives 379.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    // Months 10 and 11 of the March year are January and February, and the next line adds a year
    // for them: 379 + 1600 + 1 is 1980.
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
    std::tm tm{};
    const std::uint32_t in_day = seconds % 86400;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_hour = static_cast<int>(in_day / 3600);
    tm.tm_min = static_cast<int>(in_day / 60 % 60);
    tm.tm_sec = static_cast<int>(in_day % 60);
    // The stamp counts its year from 1980 in seven bits, so the range is tested before tm_to_stamp
    // is called.
    if (year < 1980 || year > 1980 + 127) return stamp; // the stamp cannot hold it
    tm_to_stamp(&tm, &stamp);
    return stamp;
}

namespace {

// The parts of the library's form one subfield gives.
struct ReadState {
    std::string sender, receiver, subject, files, flags_rest;
    bool have_origin = false, have_destination = false, flags_placed = false;
};

// Names and subject wait in s until the last subfield is read, while addresses and control lines
// go to out at once, so control keeps the order of the subfields.
void take_subfield(const Subfield &f, std::uint32_t attribute, ReadState *s, ReadForm *out) {
    const std::string v = bytes_of(f);
    switch (f.lo_id) {
    case kSenderName: s->sender = v; break;
    case kReceiverName: s->receiver = v; break; // the last one counts, as for the index
    case kSubject: s->subject = v; break;
    case kOAddress:
        // The first address of each kind counts and a repeated one is ignored, unlike the names,
        // where a later one replaces the earlier.
        if (!s->have_origin) out->header.origin = parse_address(v);
        s->have_origin = true;
        break;
    case kDAddress:
        if (!s->have_destination) out->header.destination = parse_address(v);
        s->have_destination = true;
        break;
    // Several files become one list parted by spaces; decode_message uses it as the subject only
    // when the subject is empty.
    case kEnclosedFile: s->files += (s->files.empty() ? "" : " ") + v; break;
    case kMsgId: add_field(&out->control, "MSGID: " + v); break;
    case kReplyId: add_field(&out->control, "REPLY: " + v); break;
    case kPid: add_field(&out->control, "PID: " + v); break;
    // The value holds the whole line with its own name, so no name is put before it.
    case kFtsKludge: add_field(&out->control, v); break;
    case kTzUtcInfo: add_field(&out->control, "TZUTC: " + v); break;
    case kTrace:
        // The first 8 and the next 6 bytes move behind the rest: ABCDEFGHIJKLMN2:5/1 gives Via
        // 2:5/1 @ABCDEFGH.IJKLMN. A value under 14 bytes is passed over, since substr(14) would
        // throw on it.
        if (v.size() >= 14)
            add_field(&out->control, "Via " + v.substr(14) + " @" + v.substr(0, 8) + "." + v.substr(8, 6));
        break;
    case kFlags:
        // The words for the attribute bits are merged into the first FLAGS subfield only, so they
        // are not given twice.
        if (!s->flags_placed) add_field(&out->control, flags_line(attribute, trimmed(v)));
        s->flags_placed = true;
        break;
    case kSeenBy2D: out->tail += "SEEN-BY: " + v + "\r"; break;
    case kPath2D: out->tail += "\x01PATH: " + v + "\r"; break;
    default: break; // other types have no place in the library's form
    }
}

} // namespace

void decode_message(const FixedHeader &fixed, const std::uint8_t *subfields, std::uint32_t size, ReadForm *out) {
    // out may still hold an earlier message, so these three parts start empty; file_text is not
    // set here.
    out->header = MessageHeader{};
    out->control.clear();
    out->tail.clear();
    ReadState s;
    SubfieldReader reader(subfields, size);
    // Path lines follow the seen-by lines, as in a message file.
    std::string paths;
    for (Subfield f; reader.next(&f);) {
        if (f.lo_id == kPath2D) {
            paths += "\x01PATH: " + bytes_of(f) + "\r";
            continue;
        }
        take_subfield(f, fixed.attribute, &s, out);
    }
    out->tail += paths;
    // Bits such as kMsgDirect have no library attribute, so without a FLAGS subfield the line is
    // made from the bits alone.
    if (!s.flags_placed) {
        const std::string line = flags_line(fixed.attribute, {});
        if (!line.empty()) add_field(&out->control, line);
    }
    MessageHeader &h = out->header;
    h.attributes = library_attributes(fixed.attribute);
    copy_field(h.from, sizeof h.from, s.sender);
    copy_field(h.to, sizeof h.to, s.receiver);
    copy_field(h.subject, sizeof h.subject, s.subject.empty() ? s.files : s.subject);
    h.date_written = seconds_stamp(fixed.date_written);
    h.date_arrived = seconds_stamp(fixed.date_processed);
    // A date the stamp cannot hold (before 1980, after 2107) gives none.
    if (h.date_written.date != 0) form_date_text(h.date_written, h.date_text);
    h.reply_to = fixed.reply_to;
    h.replies[0] = fixed.reply_1st;
    normalise_message_header(&h);
    // An empty block stays empty and gets no lone NUL.
    if (!out->control.empty()) out->control += '\0';
}

std::string unescape_text(const std::string &stored) {
    // The value of a hex digit in either case, or -1, which serves as the test for an escape
    // below.
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // A doubled backslash is tested first: \\41 becomes \41, not a backslash and the letter A.
        // The index checks keep a backslash near the end from reading past it.
        if (stored[i] == '\\' && i + 1 < stored.size() && stored[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (stored[i] == '\\' && i + 2 < stored.size() && hex(stored[i + 1]) >= 0 && hex(stored[i + 2]) >= 0) {
            // \5C gives 5 * 16 + 12 = 92, a backslash, which goes straight to out and is not read
            // again as the start of an escape.
            out += static_cast<char>(hex(stored[i + 1]) * 16 + hex(stored[i + 2]));
            i += 2;
        } else {
            out += stored[i];
        }
    }
    return out;
}

namespace {

// The kludge-bound parts of a message being encoded.
struct WriteState {
    // These are held as plain values because encode_message writes them ahead of the other
    // kludges, wherever they stood; for a repeated MSGID, REPLY or PID the last one counts.
    std::string msgid, reply, pid, flags_rest;
    // Kept apart from the values: a MSGID line with nothing after it still gets its subfield and
    // CRC, while an empty PID gets none.
    bool have_msgid = false, have_reply = false;
    std::uint32_t flag_bits = 0;
    std::string kludges; // encoded TZUTCINFO, FLAGS and FTSKLUDGE subfields, in order
    std::string paths;   // PATH lines from the control information
};

void append_subfield(std::string *out, std::uint16_t id, const std::string &value, std::uint32_t limit = 0) {
    // A limit of 0 means no limit; a value over the limit is cut, not refused.
    const std::uint32_t length = limit != 0 && value.size() > limit ? limit : static_cast<std::uint32_t>(value.size());
    std::uint8_t head[kSubfieldHeadSize];
    encode_subfield(id, nullptr, 0, head);
    // The head was encoded for a length of 0, so the real length is set here, low byte first: 300
    // is stored as 2C 01 00 00.
    head[4] = static_cast<std::uint8_t>(length);
    head[5] = static_cast<std::uint8_t>(length >> 8);
    head[6] = static_cast<std::uint8_t>(length >> 16);
    head[7] = static_cast<std::uint8_t>(length >> 24);
    out->append(reinterpret_cast<const char *>(head), sizeof head);
    out->append(value.data(), length);
}

// Splits at spaces only. Words in kFlagBits become bits in flag_bits and the others collect in
// flags_rest, so DIR XYZ sets kMsgDirect and leaves XYZ.
void take_flags(const std::string &words, WriteState *s) {
    std::size_t at = 0;
    while (at < words.size()) {
        const std::size_t start = words.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        const std::size_t end = words.find(' ', start);
        const std::string word = words.substr(start, end == std::string::npos ? std::string::npos : end - start);
        at = end == std::string::npos ? words.size() : end;
        bool mapped = false;
        for (const FlagBit &f : kFlagBits) {
            // The match is exact, case included; a word in small letters goes to the rest.
            if (word == f.word) {
                s->flag_bits |= f.jam;
                mapped = true;
            }
        }
        if (!mapped) s->flags_rest += (s->flags_rest.empty() ? "" : " ") + word;
    }
}

void take_field(const std::string &field, WriteState *s) {
    // The value starts after the first colon only, so MSGID: 2:5/1 ab keeps the colon within
    // 2:5/1.
    const std::string value = field.find(':') != std::string::npos ? trimmed(field.substr(field.find(':') + 1)) : "";
    if (starts_with(field, "MSGID:")) {
        s->msgid = value;
        s->have_msgid = true;
    } else if (starts_with(field, "REPLY:")) {
        s->reply = value;
        s->have_reply = true;
    } else if (starts_with(field, "PID:")) {
        s->pid = value;
    } else if (starts_with(field, "PATH:")) {
        append_subfield(&s->paths, kPath2D, value);
    } else if (field == "FLAGS" || starts_with(field, "FLAGS ")) {
        // Each FLAGS line makes its own subfield, so the rest of an earlier line must go first;
        // flag_bits adds up over all the lines.
        s->flags_rest.clear();
        take_flags(field.substr(5), s);
        if (!s->flags_rest.empty()) append_subfield(&s->kludges, kFlags, s->flags_rest);
    } else if (starts_with(field, "TZUTC:") && is_zone_offset(value)) {
        // A TZUTC line without a valid offset does not come here but falls to the last branch,
        // which keeps it as an FTSKLUDGE.
        append_subfield(&s->kludges, kTzUtcInfo, value);
    } else if (starts_with(field, "AREA:") || starts_with(field, "INTL") || starts_with(field, "FMPT") ||
               starts_with(field, "TOPT") || trimmed(field).empty()) {
        // the base is the area; address kludges are in the addresses
    } else {
        append_subfield(&s->kludges, kFtsKludge, trimmed(field), kKludgeLimit);
    }
}

// The fields of the control information, after the address kludges have
// been taken into the header's addresses.
void take_control(const char *control, std::uint32_t count, MessageHeader *h, WriteState *s) {
    if (control == nullptr || count == 0) return;
    const void *nul = std::memchr(control, 0, count);
    // The block ends at the first NUL or at count, whichever comes first, so the caller's buffer
    // need not be terminated.
    std::string block(control, nul == nullptr ? count : static_cast<std::size_t>(static_cast<const char *>(nul) - control));
    block += '\0';
    // Works on the copy, which was just given a NUL because it is handed over as a bare pointer
    // with no length.
    apply_address_kludges(block.data(), &h->origin, &h->destination);
    // Cuts the string back to what stands before its first NUL, so that the added terminator does
    // not become part of the last field.
    block.resize(std::strlen(block.c_str()));
    std::size_t at = 0;
    while (at < block.size()) {
        // The search starts one past at, or it would find the 01 byte that opens this very field.
        const std::size_t end = block.find('\x01', at + 1);
        std::string field = block.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!field.empty() && field[0] == '\x01') field.erase(0, 1);
        take_field(field, s);
        at = end == std::string::npos ? block.size() : end;
    }
}

// Where the trailing SEEN-BY and PATH lines of a text begin (count when
// it has none); seen and paths receive them as subfields, in order.
std::uint32_t trailing_lines(const char *text, std::uint32_t count, std::string *seen, std::string *paths) {
    std::uint32_t end = count;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    // With no such line at the end the whole text is kept, its closing line ends included.
    std::uint32_t keep = count;
    std::string s, p;
    while (end > 0) {
        std::uint32_t start = end;
        while (start > 0 && text[start - 1] != '\r' && text[start - 1] != '\n') --start;
        const std::string line(text + start, end - start);
        // Lines are met from the last to the first, so each is put in front of those already
        // found, which restores their order. The first line of another kind ends the walk; a
        // SEEN-BY line above it stays in the text.
        std::string one;
        if (starts_with(line, "SEEN-BY:"))
            append_subfield(&one, kSeenBy2D, trimmed(line.substr(8)));
        else if (starts_with(line, "\x01PATH:"))
            append_subfield(&one, kPath2D, trimmed(line.substr(6)));
        else
            break;
        (line[0] == 'S' ? s : p).insert(0, one);
        // The cut falls where the line begins: in a text of Hi, CR, SEEN-BY: 5/1, CR it is 3, so
        // the CR after Hi stays.
        keep = start;
        end = start;
        while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    }
    *seen += s;
    *paths += p;
    return keep;
}

} // namespace

void encode_message(const MessageHeader &given, const char *control, std::uint32_t control_count,
                    const char *text, std::uint32_t text_count, bool whole_text, std::uint32_t keep_attribute,
                    WriteForm *out) {
    // A copy, since normalising and the address kludges both change the header.
    MessageHeader h = given;
    normalise_message_header(&h);
    WriteState s;
    // Must run before the addresses are written below, because INTL, FMPT and TOPT lines change
    // them in h.
    take_control(control, control_count, &h, &s);
    // PATH lines from the control information come first; trailing_lines adds those of the text
    // after them.
    std::string seen, paths = s.paths;
    out->text_kept = text == nullptr ? 0 : text_count;
    if (text != nullptr && whole_text) out->text_kept = trailing_lines(text, text_count, &seen, &paths);

    std::string &f = out->subfields;
    f.clear();
    append_subfield(&f, kSenderName, h.from);
    append_subfield(&f, kReceiverName, h.to);
    append_subfield(&f, kSubject, h.subject);
    const NetAddress none{};
    if (std::memcmp(&h.origin, &none, sizeof none) != 0) append_subfield(&f, kOAddress, address_text(h.origin));
    // Net and node decide here, so a destination with only a zone is not written, while an origin
    // with only a zone is.
    if (h.destination.net != 0 || h.destination.node != 0)
        append_subfield(&f, kDAddress, address_text(h.destination));
    if ((h.attributes & ATTR_FILE_ATTACHED) != 0) {
        // Every word of the subject names a file; the subject stays too.
        const std::string subject = h.subject;
        for (std::size_t at = 0; at < subject.size();) {
            const std::size_t start = subject.find_first_not_of(' ', at);
            if (start == std::string::npos) break;
            // find gives npos for the last word, and min turns that into the end of the subject.
            const std::size_t end = std::min(subject.find(' ', start), subject.size());
            append_subfield(&f, kEnclosedFile, subject.substr(start, end - start));
            at = end;
        }
    }
    if (s.have_msgid) append_subfield(&f, kMsgId, s.msgid, kNameLimit);
    if (s.have_reply) append_subfield(&f, kReplyId, s.reply, kNameLimit);
    if (!s.pid.empty()) append_subfield(&f, kPid, s.pid, kPidLimit);
    // The reading side gives control lines back in stored order, so the order here is the one a
    // reader sees.
    f += s.kludges + seen + paths;

    FixedHeader &x = out->fixed;
    x = FixedHeader{};
    x.revision = kRevision;
    // Taken only now that the last subfield is in f.
    x.subfield_len = static_cast<std::uint32_t>(f.size());
    // The CRC covers the same bytes as the stored subfield, cut at kNameLimit; over the full
    // value, a long MSGID would not match its own subfield.
    x.msgid_crc = s.have_msgid ? lowered_crc(s.msgid.data(), std::min<std::size_t>(s.msgid.size(), kNameLimit)) : kNoCrc;
    x.reply_crc = s.have_reply ? lowered_crc(s.reply.data(), std::min<std::size_t>(s.reply.size(), kNameLimit)) : kNoCrc;
    x.reply_to = h.reply_to;
    x.reply_1st = h.replies[0];
    DateStamp written = h.date_written;
    // No date in the stamp: the date text's, or none (0).
    if (stamp_seconds(written) == 0 && !parse_date_forms(h.date_text, &written)) written = DateStamp{};
    x.date_written = stamp_seconds(written);
    x.date_processed = stamp_seconds(h.date_arrived);
    // A bit set by any of the three sources stays set: HLD in a FLAGS line marks the message held
    // even when the header's attributes do not.
    x.attribute = jam_attributes(h.attributes) | s.flag_bits | keep_attribute;
    x.password_crc = kNoCrc;
    // Taken from the normalised name, the same bytes as the RECEIVERNAME subfield above.
    out->to_crc = lowered_crc(h.to, std::strlen(h.to));
}

} // namespace tessaly::jam
