// Directory listings in the DOS manner: a pattern's last component matched
// without regard to case, names reported in upper case, entries selected by
// attribute mask.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "platform/posix/internal.h"

namespace tessaly::platform {

struct FindState {
    DIR *dir = nullptr; // null for a pattern without wildcards: one entry
    std::string pattern;
    std::uint16_t mask = 0;
};

namespace {

constexpr std::size_t kNameLimit = sizeof(FindEntry::name) - 1;

// The DateStamp words of t in local time; times DOS cannot express are
// clamped to its first and last representable moments.
void pack_time(std::time_t t, FindEntry *entry) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        entry->date = 1 | 1 << 5; // 1 January 1980
        entry->time = 0;
        return;
    }
    if (tm.tm_year > 207) {
        entry->date = static_cast<std::uint16_t>(31 | 12 << 5 | 127 << 9);
        entry->time = static_cast<std::uint16_t>(29 | 59 << 5 | 23 << 11);
        return;
    }
    entry->date = static_cast<std::uint16_t>(tm.tm_mday | (tm.tm_mon + 1) << 5 | (tm.tm_year - 80) << 9);
    entry->time = static_cast<std::uint16_t>(tm.tm_sec / 2 | tm.tm_min << 5 | tm.tm_hour << 11);
}

// Fills entry from a stat result when the entry is of a kind the mask
// selects; false otherwise. name goes in upper case, or empty when it does
// not fit.
bool describe(const char *name, const struct stat &st, std::uint16_t mask, FindEntry *entry) {
    std::uint16_t attributes;
    if (S_ISDIR(st.st_mode)) attributes = kAttrDirectory;
    else if (S_ISREG(st.st_mode)) attributes = kAttrArchive;
    else return false; // devices, FIFOs, sockets: nothing DOS would list
    if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
    const bool dot_entry = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
    if (name[0] == '.' && !dot_entry) attributes |= kAttrHidden;

    const std::uint16_t selective = kAttrHidden | kAttrSystem | kAttrDirectory;
    if ((attributes & selective & ~mask) != 0) return false;

    entry->attributes = attributes;
    pack_time(st.st_mtime, entry);
    entry->size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.st_size);
    std::memset(entry->name, 0, sizeof entry->name);
    std::size_t length = std::strlen(name);
    if (length <= kNameLimit)
        for (std::size_t i = 0; i < length; ++i)
            entry->name[i] = ascii::to_upper(name[i]);
    return true;
}

// The next entry of a wildcard listing; false when none is left.
bool next_match(FindState *state, FindEntry *entry) {
    while (const dirent *e = readdir(state->dir)) {
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // A name that does not fit is skipped, never cut: a cut name would
        // stand for a file that is not there.
        if (std::strlen(name) > kNameLimit) continue;
        if (!posix::wildcard_match(state->pattern.c_str(), name)) continue;
        // Links are not entries of a listing; devices, FIFOs and sockets are
        // skipped unseen where the system gives the kind with the name.
        if (e->d_type != DT_REG && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        struct stat st;
        if (fstatat(dirfd(state->dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // vanished
        if (describe(name, st, state->mask, entry)) return true;
    }
    return false;
}

FindState *find_one(const std::string &path, std::uint16_t mask, FindEntry *entry) {
    const posix::ResolvedPath target = posix::resolve_path(path);
    struct stat st;
    if (!target.exists || stat(target.path.c_str(), &st) != 0) return nullptr;
    const std::string name = target.path.substr(posix::name_offset(target.path));
    if (!describe(name.c_str(), st, mask, entry)) return nullptr;
    return new FindState{};
}

} // namespace

FindState *find_first(const char *pattern, std::uint16_t attr_mask, FindEntry *entry) {
    if (pattern == nullptr || entry == nullptr) return nullptr;
    try {
        const std::string path = pattern;
        const std::size_t at = posix::name_offset(path);
        const std::string last = path.substr(at);
        if (last.empty()) return nullptr;
        if (!posix::has_wildcards(last.c_str())) return find_one(path, attr_mask, entry);

        std::string dir = path.substr(0, at);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (!dir.empty())
            if (posix::ResolvedPath resolved = posix::resolve_path(dir); resolved.exists) dir = std::move(resolved.path);
        auto state = std::make_unique<FindState>();
        state->pattern = last;
        state->mask = attr_mask;
        state->dir = opendir(dir.empty() ? "." : dir.c_str());
        if (state->dir == nullptr) return nullptr;
        if (!next_match(state.get(), entry)) {
            find_close(state.release());
            return nullptr;
        }
        return state.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int find_next(FindState *state, FindEntry *entry) {
    if (state == nullptr || entry == nullptr || state->dir == nullptr) return -1;
    return next_match(state, entry) ? 0 : -1;
}

void find_close(FindState *state) {
    if (state == nullptr) return;
    if (state->dir != nullptr) closedir(state->dir);
    delete state;
}

} // namespace tessaly::platform
