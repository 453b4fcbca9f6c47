// Directory listings in the DOS manner through FindFirstFile/FindNextFile:
// names reported in upper case, entries selected by attribute mask.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/common/ascii.h"
#include "platform/common/wildcards.h"
#include "platform/platform.h"

namespace tessaly::platform {

struct FindState {
    HANDLE search = INVALID_HANDLE_VALUE;
    std::uint16_t mask = 0;
    std::string pattern; // the last component of the pattern
};

namespace {

constexpr std::size_t kNameLimit = sizeof(FindEntry::name) - 1;
constexpr DWORD kDosAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The last component of a path: what follows its last separator or drive.
std::string last_component(const std::string &path) {
    const std::size_t at = path.find_last_of("\\/:");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// "C:\MAIL\" and "C:\MAIL/" name the entry C:\MAIL, as on DOS; the system
// finds nothing for a pattern that ends in a separator.
void drop_trailing_separators(std::string &pattern) {
    while (pattern.size() > 1 && is_separator(pattern.back()) && pattern[pattern.size() - 2] != ':')
        pattern.pop_back();
}

// The entry's modification time as DateStamp words of local time; times DOS
// cannot express are clamped to its first and last representable moments.
void pack_time(const FILETIME &written, FindEntry *entry) {
    FILETIME local{};
    WORD date = 0;
    WORD time = 0;
    if (FileTimeToLocalFileTime(&written, &local) && FileTimeToDosDateTime(&local, &date, &time)) {
        entry->date = date;
        entry->time = time;
        return;
    }
    SYSTEMTIME st{};
    const bool late = FileTimeToSystemTime(&local, &st) && st.wYear > 2107;
    entry->date = late ? static_cast<std::uint16_t>(31 | 12 << 5 | 127 << 9) : static_cast<std::uint16_t>(1 | 1 << 5);
    entry->time = late ? static_cast<std::uint16_t>(29 | 59 << 5 | 23 << 11) : 0;
}

// Fills entry when the mask selects the entry's kind; false otherwise. The
// name goes in upper case; one that does not fit is left empty.
bool describe(const WIN32_FIND_DATAA &found, std::uint16_t mask, FindEntry *entry) {
    const std::uint16_t attributes = static_cast<std::uint16_t>(found.dwFileAttributes & kDosAttributes);
    const std::uint16_t selective = kAttrHidden | kAttrSystem | kAttrDirectory;
    if ((attributes & selective & ~mask) != 0) return false;

    entry->attributes = attributes;
    pack_time(found.ftLastWriteTime, entry);
    entry->size = found.nFileSizeHigh != 0 ? 0xFFFFFFFFu : found.nFileSizeLow;
    std::memset(entry->name, 0, sizeof entry->name);
    const std::size_t length = std::strlen(found.cFileName);
    if (length <= kNameLimit)
        for (std::size_t i = 0; i < length; ++i) entry->name[i] = ascii::to_upper(found.cFileName[i]);
    return true;
}

// Whether a listed entry is reported: "." and ".." never, and a name that
// does not fit is skipped, never cut (nor swapped for the system's short
// name, which other systems do not have): a cut name would stand for a file
// that is not there. The system matches the pattern against the short names
// too ("*.msg" lists 12.msgx as 12~1.MSG): the name itself must match.
bool listable(const FindState &state, const WIN32_FIND_DATAA &found) {
    const char *name = found.cFileName;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false; // a link

    return std::strlen(name) <= kNameLimit && wildcard_match(state.pattern.c_str(), name);
}

// From the entry in found on: the first one the listing reports, filling
// entry; false when none is left.
bool report_next(FindState *state, WIN32_FIND_DATAA &found, bool have, FindEntry *entry) {
    for (; have; have = FindNextFileA(state->search, &found) != 0)
        if (listable(*state, found) && describe(found, state->mask, entry)) return true;
    return false;
}

} // namespace

FindState *find_first(const char *pattern, std::uint16_t attr_mask, FindEntry *entry) {
    if (pattern == nullptr || *pattern == '\0' || entry == nullptr) return nullptr;
    try {
        std::string path = pattern;
        std::string last = last_component(path);
        // A pattern without wildcards names one entry, reported even when its
        // name does not fit.
        const bool one = !has_wildcards(last.c_str());
        if (one) drop_trailing_separators(path);
        WIN32_FIND_DATAA found{};
        HANDLE search = FindFirstFileA(path.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return nullptr;

        FindState *state = new (std::nothrow) FindState{search, attr_mask, std::move(last)};
        if (state == nullptr) {
            FindClose(search);
            return nullptr;
        }
        if (one ? describe(found, attr_mask, entry) : report_next(state, found, true, entry)) return state;
        find_close(state);
        return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int find_next(FindState *state, FindEntry *entry) {
    if (state == nullptr || entry == nullptr) return -1;
    WIN32_FIND_DATAA found{};
    const bool have = FindNextFileA(state->search, &found) != 0;
    return report_next(state, found, have, entry) ? 0 : -1;
}

void find_close(FindState *state) {
    if (state == nullptr) return;
    FindClose(state->search);
    delete state;
}

} // namespace tessaly::platform
