// Control-information blocks: cutting the leading kludge lines of a text
// into a block, turning a block back into kludge lines, and looking up and
// removing fields by name. Blocks come from the near-allocation hook.
#include <cstring>

#include "lib/control_internal.h"
#include "lib/runtime.h"

namespace tessaly {
namespace {

constexpr char kSeparator = CONTROL_SEPARATOR;
constexpr char kAreaTag[] = "AREA:";
constexpr std::size_t kAreaTagLength = sizeof kAreaTag - 1;
// Spare bytes every block and text is allocated with beyond what it holds.
constexpr std::size_t kSpare = 20;

bool is_line_end(char c) { return c == '\r' || c == '\n' || c == '\x8D'; }

// The length of the string at s, looking at no more than size bytes.
std::size_t bounded_length(const char *s, std::size_t size) {
    const void *nul = std::memchr(s, '\0', size);
    return nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char *>(nul) - s);
}

bool starts_with_area_tag(const char *p, const char *end) {
    return static_cast<std::size_t>(end - p) >= kAreaTagLength &&
           std::memcmp(p, kAreaTag, kAreaTagLength) == 0;
}

// Counts what it is given and stores it when there is a buffer.
class BlockWriter {
public:
    explicit BlockWriter(char *block) : block_(block) {}
    void put(char c) {
        if (block_ != nullptr) block_[size_] = c;
        ++size_;
    }
    std::size_t size() const { return size_; }

private:
    char *block_;
    std::size_t size_ = 0;
};

// The scan proper over [text, end); end is the text's NUL or its bound.
std::size_t scan_lines(const char *text, const char *end, char *block, const char **body) {
    BlockWriter out(block);
    const char *t = text;
    auto skip_line_ends = [&] {
        while (t != end && is_line_end(*t)) ++t;
    };

    out.put(kSeparator);
    skip_line_ends();
    while (t != end && (*t == kSeparator || starts_with_area_tag(t, end))) {
        if (*t == kSeparator) ++t;
        while (t != end && !is_line_end(*t)) out.put(*t++);
        out.put(kSeparator);
        skip_line_ends();
    }
    // The separator after the last line (or the opening one when there was
    // no line) becomes the block's terminator; the NUL after it is the second.
    out.put('\0');
    const std::size_t before_last = out.size() - 2; // the opening 0x01 is always there
    if (block != nullptr && block[before_last] == kSeparator) block[before_last] = '\0';
    if (body != nullptr) *body = t;
    return out.size();
}

std::size_t count_separators(const char *block, std::size_t length) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) count += block[i] == kSeparator ? 1 : 0;
    return count;
}

char *copy_to_near_block(const char *s, std::size_t length) {
    auto *copy = static_cast<char *>(near_alloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s, length);
    copy[length] = '\0';
    return copy;
}

} // namespace

std::size_t scan_control_lines(const char *text, std::size_t size, char *block,
                               const char **body) {
    return scan_lines(text, text + bounded_length(text, size), block, body);
}

std::size_t scan_control_lines(const char *text, char *block, const char **body) {
    return scan_lines(text, text + std::strlen(text), block, body);
}

char *extract_control_info_bounded(const char *text, std::size_t size, const char **body,
                                   std::uint16_t *length) {
    if (text == nullptr) return nullptr;
    const std::size_t needed = scan_control_lines(text, size, nullptr, nullptr) + kSpare;
    // near_alloc_zeroed refuses a block beyond 16 bits rather than wrapping its size.
    auto *block = static_cast<char *>(near_alloc_zeroed(needed));
    if (block == nullptr) return nullptr;
    const char *rest = text;
    scan_control_lines(text, size, block, &rest);
    if (length != nullptr) {
        *length = static_cast<std::uint16_t>(*length - static_cast<std::uint16_t>(rest - text));
    }
    if (body != nullptr) *body = rest;
    return block;
}

char *control_info_to_text_bounded(const char *block, std::size_t size) {
    if (block == nullptr) return nullptr;
    const std::size_t length = bounded_length(block, size);
    auto *text = static_cast<char *>(
        near_alloc(length + count_separators(block, length) + kSpare));
    if (text == nullptr) return nullptr;

    const char *p = block;
    const char *const end = block + length;
    char *out = text;
    // Each field becomes one line ended by CR: kludges keep their 0x01, an
    // AREA: line goes out without it.
    while (p != end && *p == kSeparator && p + 1 != end) {
        const char *field = p + 1;
        if (!starts_with_area_tag(field, end)) *out++ = kSeparator;
        const char *field_end = field;
        while (field_end != end && *field_end != kSeparator) ++field_end;
        std::memcpy(out, field, static_cast<std::size_t>(field_end - field));
        out += field_end - field;
        *out++ = '\r';
        p = field_end;
    }
    *out = '\0';
    return text;
}

} // namespace tessaly

using namespace tessaly;

extern "C" {

TESSALY_API char *blank_control_chars(char *s) {
    if (s == nullptr) return nullptr;
    for (char *p = s; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20) *p = ' ';
    }
    return s;
}

TESSALY_API char *extract_control_info(const char *text, const char **body, uint16_t *length) {
    if (text == nullptr) return nullptr;
    return extract_control_info_bounded(text, std::strlen(text), body, length);
}

TESSALY_API void free_control_info(char *block) { near_free(block); }

TESSALY_API char *control_info_to_text(const char *block) {
    if (block == nullptr) return nullptr;
    return control_info_to_text_bounded(block, std::strlen(block));
}

TESSALY_API void free_control_text(char *text) { near_free(text); }

TESSALY_API char *get_control_field(const char *block, const char *name) {
    if (block == nullptr || name == nullptr) return nullptr;
    // Only the first occurrence counts, and only when it opens a field.
    const char *found = std::strstr(block, name);
    if (found == nullptr || found == block || found[-1] != kSeparator) return nullptr;
    return copy_to_near_block(found, std::strcspn(found, "\x01"));
}

TESSALY_API void remove_control_field(char *block, const char *name) {
    if (block == nullptr || name == nullptr) return;
    const std::size_t name_length = std::strlen(name);
    auto *key = static_cast<char *>(near_alloc(name_length + 2));
    if (key == nullptr) return;
    key[0] = kSeparator;
    std::memcpy(key + 1, name, name_length + 1);
    // Every field starting with the name goes, also fields whose name only
    // begins with it; each pass removes at least the field's 0x01.
    for (char *found = std::strstr(block, key); found != nullptr;
         found = std::strstr(block, key)) {
        const char *field_end = found + 1 + std::strcspn(found + 1, "\x01");
        std::memmove(found, field_end, std::strlen(field_end) + 1);
    }
    near_free(key);
}

TESSALY_API uint16_t count_control_fields(const char *block) {
    if (block == nullptr) return 0;
    return static_cast<uint16_t>(count_separators(block, std::strlen(block)));
}

} // extern "C"
