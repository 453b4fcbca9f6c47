/*
 * Converts a message's attribute word, packed date and fixed-size text fields to printable
 * strings, and attribute names back to bits. The table kNames drives both directions and the help
 * list, so a name that is printed is also one that is accepted. The functions share no other
 * state; stamp_day cuts its result from that of stamp_iso, which fixes the layout for both.
 */
#include "prog/tessaly/message_text.h"

#include <cstdio>
#include <cstring>

#include "tessaly/ascii.hpp"

namespace toolkit {

namespace {

struct AttributeName {
    tessaly::Attribute bit;
    const char *name;
};

constexpr AttributeName kNames[] = {
    {tessaly::Attribute::private_, "Pvt"},
    {tessaly::Attribute::crash, "Crash"},
    {tessaly::Attribute::received, "Rcvd"},
    {tessaly::Attribute::sent, "Sent"},
    {tessaly::Attribute::file_attached, "File"},
    {tessaly::Attribute::in_transit, "Transit"},
    {tessaly::Attribute::orphan, "Orphan"},
    {tessaly::Attribute::kill_sent, "KillSent"},
    {tessaly::Attribute::local, "Local"},
    {tessaly::Attribute::hold, "Hold"},
    {tessaly::Attribute::file_request, "FReq"},
    {tessaly::Attribute::return_receipt_request, "RRq"},
    {tessaly::Attribute::is_return_receipt, "RRc"},
    {tessaly::Attribute::audit_request, "Audit"},
    {tessaly::Attribute::file_update_request, "FUpd"},
};

bool same_ignoring_case(std::string_view a, std::string_view b) { return tessaly::ascii::equal_ignoring_case(a, b); }

} // namespace

std::string attribute_names(std::uint32_t attributes) {
    std::string out;
    std::uint32_t rest = attributes;
    for (const AttributeName &n : kNames) {
        if (!tessaly::has(attributes, n.bit)) continue;
        if (!out.empty()) out += ' ';
        out += n.name;
        rest &= ~static_cast<std::uint32_t>(n.bit);
    }
    // Each bit found in the table was cleared from rest, so only nameless bits remain; if that is
    // 0x400 alone, "0x400" ends the list.
    if (rest != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(rest));
        if (!out.empty()) out += ' ';
        out += hex;
    }
    return out;
}

std::optional<std::uint32_t> attribute_bit(std::string_view name) {
    for (const AttributeName &n : kNames)
        if (same_ignoring_case(name, n.name)) return static_cast<std::uint32_t>(n.bit);
    return std::nullopt;
}

std::string attribute_name_list() {
    std::string out;
    for (const AttributeName &n : kNames) {
        if (!out.empty()) out += ", ";
        out += n.name;
    }
    return out;
}

std::string stamp_iso(const std::optional<DateStamp> &date) {
    if (!date) return "";
    const DateStamp &s = *date;
    char buf[32];
    // The date packs years since 1980 above bit 9, the month in bits 5-8 and the day in bits 0-4;
    // the time counts seconds in steps of two. Date 0x5C22 with time 0x63C5 gives
    // 2026-01-02T12:30:10.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", 1980u + (s.date >> 9), (s.date >> 5) & 15u,
                  s.date & 31u, s.time >> 11, (s.time >> 5) & 63u, (s.time & 31u) * 2);
    return buf;
}

// With no date the string is empty, and substr from position 0 of it is still valid and gives "".
std::string stamp_day(const std::optional<DateStamp> &date) { return stamp_iso(date).substr(0, 10); }

Charset message_charset(std::string_view control, Charset fallback) {
    return charset_of_control(control).value_or(fallback);
}

// strnlen stops at size, so a field filled to its last byte needs no NUL.
std::string field_utf8(const char *field, std::size_t size, Charset cs) {
    return to_utf8(std::string_view(field, strnlen(field, size)), cs);
}

} // namespace toolkit
