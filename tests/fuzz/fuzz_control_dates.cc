// The control-information functions and the date texts. The first byte
// chooses the group and its parameters; the rest is the text.
//
// Control information: the block cut from the text holds no line ends and
// counts its fields; the body follows the control lines; a field looked up
// begins with its name; a removed field is gone; the bounded forms never
// read past the bytes given. Dates: a parse or a format never writes past
// the 20-byte date text, a stamp's text is always 19 characters, and a
// stamp of valid fields reads back from its own text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/control_internal.h"
#include "lib/dates.h"
#include "tessaly/dates.h"
#include "tessaly/tessaly.h"

namespace {

using fuzzing::Input;

const char *const kNames[] = {"INTL", "FMPT", "TOPT", "MSGID", "AREA:", "PID", "", "I"};

// An exact-size copy on the heap, so that reading one byte past it is caught.
std::unique_ptr<char[]> exact_copy(const std::string &bytes) {
    auto copy = std::make_unique<char[]>(bytes.size() == 0 ? 1 : bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

void check_block(const char *block, const char *what) {
    std::uint16_t separators = 0;
    for (const char *p = block; *p != '\0'; ++p) {
        FUZZ_CHECK(*p != '\r' && *p != '\n' && *p != '\x8D', "%s: a line end inside the block", what);
        if (*p == '\x01') ++separators;
    }
    FUZZ_CHECK(count_control_fields(block) == separators, "%s: count_control_fields", what);
}

void control_information(std::uint8_t choice, Input &in) {
    const std::string text = in.rest();
    const std::string terminated = text.c_str(); // up to the first zero byte
    const char *t = terminated.c_str();
    const char *body = nullptr;
    const auto length_in = static_cast<std::uint16_t>(terminated.size());
    std::uint16_t length = length_in;
    char *block = extract_control_info(t, &body, &length);
    if (block == nullptr) return;
    FUZZ_CHECK(body >= t && body <= t + terminated.size(), "body outside the text");
    FUZZ_CHECK(static_cast<std::uint16_t>(length_in - length) == static_cast<std::uint16_t>(body - t),
               "length lowered by %u, control lines took %ld", unsigned(length_in - length), long(body - t));
    check_block(block, "extract_control_info");

    // The bounded form over the raw bytes, zeros and all, in a buffer of
    // exactly their size.
    auto raw = exact_copy(text);
    const char *raw_body = nullptr;
    if (char *b = tessaly::extract_control_info_bounded(raw.get(), text.size(), &raw_body, nullptr)) {
        FUZZ_CHECK(raw_body >= raw.get() && raw_body <= raw.get() + text.size(), "bounded body outside");
        check_block(b, "extract_control_info_bounded");
        free_control_info(b);
    }
    if (char *lines = tessaly::control_info_to_text_bounded(raw.get(), text.size())) free_control_text(lines);

    if (char *lines = control_info_to_text(block)) {
        const std::size_t n = std::strlen(lines);
        FUZZ_CHECK(n == 0 || lines[n - 1] == '\r', "kludge text does not end with CR");
        free_control_text(lines);
    }

    const char *name = kNames[choice % 8];
    if (char *field = get_control_field(block, name)) {
        FUZZ_CHECK(std::strncmp(field, name, std::strlen(name)) == 0, "field does not begin with %s", name);
        const char *at = std::strstr(block, field);
        FUZZ_CHECK(at != nullptr && at > block && at[-1] == '\x01', "field not in the block after a separator");
        free_control_info(field);
    }
    if ((choice & 0x80) != 0) {
        NetAddress origin{1, 2, 3, 4}, destination{5, 6, 7, 8};
        apply_address_kludges(block, &origin, &destination);
        check_block(block, "apply_address_kludges");
    } else {
        const std::size_t before = std::strlen(block);
        remove_control_field(block, name);
        const std::string key = std::string("\x01") + name;
        FUZZ_CHECK(std::strstr(block, key.c_str()) == nullptr, "field %s left after removal", name);
        FUZZ_CHECK(std::strlen(block) <= before, "removal grew the block");
        check_block(block, "remove_control_field");
    }
    free_control_info(block);

    std::string names = text.c_str();
    FUZZ_CHECK(blank_control_chars(names.data()) == names.data(), "blank_control_chars result");
    for (char c : names) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "a control character left");
}

unsigned field(std::uint16_t word, int shift, unsigned bits) { return (word >> shift) & ((1u << bits) - 1); }

void dates(Input &in) {
    DateStamp stored{static_cast<std::uint16_t>(in.u16()), static_cast<std::uint16_t>(in.u16())};
    // The date text of a message header: 20 bytes, the last one a zero.
    auto date_text = std::make_unique<char[]>(20);
    std::memset(date_text.get(), 0, 20);
    const std::string text = in.take(19);
    std::memcpy(date_text.get(), text.data(), text.size());
    DateStamp parsed{};
    tessaly::resolve_stamp(&parsed, &stored, date_text.get());
    FUZZ_CHECK(std::memchr(date_text.get(), '\0', 20) != nullptr, "date text lost its terminator");
    tessaly::parse_date_text(date_text.get(), &parsed);

    FUZZ_CHECK(date_text_to_stamp(text.c_str(), &parsed) == 0 || (parsed.date == 0x21 && parsed.time == 0),
               "a text in no form gives another stamp than the default");

    auto formatted = std::make_unique<char[]>(20);
    FUZZ_CHECK(stamp_to_date_text(&stored, formatted.get()) == formatted.get(), "stamp_to_date_text result");
    FUZZ_CHECK(std::strlen(formatted.get()) == 19, "'%s' is not 19 characters", formatted.get());
    const unsigned day = field(stored.date, 0, 5), month = field(stored.date, 5, 4), year = field(stored.date, 9, 7);
    const unsigned half_seconds = field(stored.time, 0, 5), minutes = field(stored.time, 5, 6),
                   hours = field(stored.time, 11, 5);
    // Two-digit years reach 1980 to 2079.
    if (day >= 1 && month >= 1 && month <= 12 && year <= 99 && half_seconds <= 29 && minutes <= 59 && hours <= 23) {
        DateStamp again{};
        FUZZ_CHECK(date_text_to_stamp(formatted.get(), &again) == 0 && again.date == stored.date &&
                       again.time == stored.time,
                   "'%s' reads back as %04x %04x, not %04x %04x", formatted.get(), again.date, again.time,
                   stored.date, stored.time);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t choice = in.byte();
    fuzzing::start_library();
    if ((choice & 1) == 0) control_information(choice, in);
    else dates(in);
    FUZZ_CHECK(fuzzing::library_blocks() == 0, "%ld blocks kept", fuzzing::library_blocks());
    fuzzing::stop_library();
    return 0;
}
