// The address kludges INTL, FMPT and TOPT: zone and point numbers that the
// directory store's file header has no room for, moved between a message's
// control information and its header addresses.
#include <cstring>

#include "lib/control_internal.h"
#include "lib/runtime.h"

namespace tessaly {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a field: its text after the four-letter name and one
// separator; empty when the field is shorter than that.
const char *field_value(const char *field) {
    constexpr std::size_t kValueOffset = 5;
    return std::strlen(field) < kValueOffset ? "" : field + kValueOffset;
}

// Sets *point from the decimal value of the named field and removes the
// field from the block; nothing when the block holds no such field.
void apply_point_kludge(char *block, const char *name, std::uint16_t *point) {
    char *field = get_control_field(block, name);
    if (field == nullptr) return;
    *point = parse_u16(field_value(field));
    near_free(field);
    remove_control_field(block, name);
}

// INTL names the destination, then the origin. It is taken only when it
// describes the same two nodes as the header; the zones (and points, when
// given) then come from it.
void apply_intl_kludge(char *block, NetAddress *origin, NetAddress *destination) {
    char *field = get_control_field(block, "INTL");
    if (field == nullptr) return;
    NetAddress to = *destination;
    NetAddress from = *origin;
    const char *value = field_value(field);
    parse_net_address(value, &to.zone, &to.net, &to.node, &to.point);
    const char *second = value + std::strcspn(value, " ");
    if (*second == ' ') ++second;
    parse_net_address(second, &from.zone, &from.net, &from.node, &from.point);
    near_free(field);

    if (to.net == destination->net && to.node == destination->node &&
        from.net == origin->net && from.node == origin->node) {
        *destination = to;
        *origin = from;
        remove_control_field(block, "INTL");
    }
}

} // namespace

std::uint16_t parse_u16(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Kept modulo 65,536 as it goes: the low 16 bits of any value, however long.
    std::uint16_t value = 0;
    for (; is_digit(*p); ++p) {
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(*p - '0'));
    }
    return negative ? static_cast<std::uint16_t>(0u - value) : value;
}

void parse_net_address(const char *text, std::uint16_t *zone, std::uint16_t *net,
                       std::uint16_t *node, std::uint16_t *point) {
    if (text == nullptr) return;
    // The ':' and '/' tests look at the whole text, wherever s has got to.
    const bool has_zone = std::strchr(text, ':') != nullptr;
    const bool has_net = std::strchr(text, '/') != nullptr;
    const char *s = text;
    if (has_zone) {
        if (zone != nullptr) *zone = parse_u16(s);
        s = nth_word(s, ":", 2);
    }
    if (s != nullptr && *s != '\0') {
        if (has_net) {
            if (net != nullptr) *net = parse_u16(s);
            s = nth_word(s, "/", 2);
        }
        if (s != nullptr && *s != '\0' && text[0] != '.') {
            if (node != nullptr) *node = parse_u16(s);
        }
    }
    if (s != nullptr) {
        while (is_digit(*s)) ++s;
        if (*s == '.' && point != nullptr) *point = parse_u16(s + 1);
    }
}

} // namespace tessaly

using namespace tessaly;

extern "C" {

TESSALY_API void apply_address_kludges(char *block, NetAddress *origin,
                                       NetAddress *destination) {
    if (block == nullptr) return;
    if (origin != nullptr && destination != nullptr) apply_intl_kludge(block, origin, destination);
    if (origin != nullptr) apply_point_kludge(block, "FMPT", &origin->point);
    if (destination != nullptr) apply_point_kludge(block, "TOPT", &destination->point);
}

} // extern "C"
