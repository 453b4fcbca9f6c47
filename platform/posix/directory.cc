// Files reached through a directory held open: every open, creation and
// deletion names the entry relative to the directory's descriptor, and none
// of them follows a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/common/ascii.h"
#include "platform/common/temporary_names.h"
#include "platform/posix/background_delete.h"
#include "platform/posix/internal.h"

namespace tessaly::platform {

struct Directory {
    int fd = -1;
    // The deletions started by start_delete_in: on a thread of their own
    // while unlinks here are slow (background_delete.h).
    std::unique_ptr<posix::BackgroundDelete> deletes;
    int unthreaded_result = -1; // of one run at once, without memory for deletes
};

namespace {

namespace ascii = tessaly::ascii;

// Names with more letters than this are matched by a listing instead of
// probing each of their 2^letters case forms.
constexpr int kProbeLetterLimit = 4;

char flip_case(char c) { return static_cast<char>(c ^ 0x20); }

bool entry_of(const Directory *d, const char *name, struct stat *st) {
    return fstatat(d->fd, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

int letter_count(const std::string &name) {
    int n = 0;
    for (char c : name) n += ascii::is_letter(c) ? 1 : 0;
    return n;
}

// The smallest entry name of d equal to name but for case, other than name
// itself; empty when none. Reads the whole directory.
std::string listed_variant(const Directory *d, const std::string &name) {
    const int fd = openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return {};
    }
    std::string best;
    while (const dirent *e = readdir(dir)) {
        if (name == e->d_name || !posix::same_name(e->d_name, name.c_str())) continue;
        if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(dir);
    return best;
}

// An entry of d whose name differs from name only in case (name itself is
// not looked at); empty when there is none.
std::string other_case_of(const Directory *d, const std::string &name) {
    const int letters = letter_count(name);
    if (letters == 0) return {};
    if (letters > kProbeLetterLimit) return listed_variant(d, name);
    // Every case form but the name's own, the upper-case one first (the one
    // DOS programs write).
    std::string form = name;
    std::size_t letter_at[kProbeLetterLimit];
    int k = 0;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (ascii::is_letter(name[i])) letter_at[k++] = i;
    for (unsigned mask = 0; mask < (1u << letters); ++mask) {
        for (int b = 0; b < letters; ++b) {
            const char c = ascii::to_upper(name[letter_at[b]]);
            form[letter_at[b]] = (mask & (1u << b)) != 0 ? flip_case(c) : c;
        }
        struct stat st;
        if (form != name && entry_of(d, form.c_str(), &st)) return form;
    }
    return {};
}

std::string upper_form(const char *name) {
    std::string form = name;
    for (char &c : form) c = ascii::to_upper(c);
    return form;
}

// The entry name that stands for name in d: name itself when it exists, else
// an entry differing only in case, else name (where a new one would go).
std::string resolve_in(const Directory *d, const char *name) {
    struct stat st;
    if (entry_of(d, name, &st)) return name;
    const std::string variant = other_case_of(d, name);
    return variant.empty() ? name : variant;
}

int open_at(const Directory *d, const std::string &name, int oflags, struct stat *st = nullptr) {
    int fd;
    do fd = openat(d->fd, name.c_str(), oflags | O_NOFOLLOW, 0666);
    while (fd < 0 && errno == EINTR);
    return posix::plain_or_close(fd, oflags, st);
}

bool usable(const Directory *d, const char *name) {
    return d != nullptr && name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr;
}

bool write_all(int fd, const void *bytes, std::uint32_t count) {
    const auto *p = static_cast<const char *>(bytes);
    while (count > 0) {
        const ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= static_cast<std::uint32_t>(n);
    }
    return true;
}

constexpr char kTemporaryPrefix[] = ".tessaly-";

// Whether linkat with AT_EMPTY_PATH has not yet been refused to this
// process; once refused, the other way is taken at once.
std::atomic<bool> empty_path_links{true};

// A new file of d under a temporary name, opened with access (O_WRONLY or
// O_RDWR); -1 when none could be made.
int make_temporary(const Directory *d, int access, char name[kTemporaryNameSize]) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_name(kTemporaryPrefix, static_cast<unsigned long>(getpid()), counter++, name);
        const int fd = openat(d->fd, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    return -1;
}

bool process_runs(unsigned long pid) {
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the temporaries of d whose process runs no more: plain files of
// this user under a temporary name (a link under such a name is no
// temporary, and another user's file is not this process's to remove).
void remove_dead_temporaries(const Directory *d) {
    const int fd = openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    const unsigned long own = static_cast<unsigned long>(getpid());
    while (const dirent *e = readdir(dir)) {
        unsigned long pid = 0;
        struct stat st;
        if (!temporary_pid(kTemporaryPrefix, e->d_name, &pid) || pid == own || process_runs(pid) ||
            !entry_of(d, e->d_name, &st) || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        // One that cannot go now is tried again at the next rewrite.
        (void)unlinkat(d->fd, e->d_name, 0);
    }
    closedir(dir);
}

// A new file of d without a name (O_TMPFILE), which vanishes when closed
// unplaced: no name to be taken, linked or left behind. -1 where the system
// or the file system makes none, or where such a file could not be given a
// name later (link_unnamed): then a temporary name is used.
int make_unnamed(const Directory *d) {
#if defined(O_TMPFILE)
    if (posix::fault_due(FaultKind::kUnnamed)) return -1;
    // Linking it takes its entry under /proc (or a capability only some
    // processes have): without /proc, none is made.
    static const bool proc_mounted = access("/proc/self/fd", X_OK) == 0;
    if (!proc_mounted) return -1;
    int fd;
    do fd = openat(d->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)d;
    return -1;
#endif
}

// Gives the unnamed file fd the entry name of d, exclusively (EEXIST when
// the name is taken); 0 or -1.
int link_unnamed(const Directory *d, int fd, const char *name) {
#if defined(O_TMPFILE)
    // The descriptor itself, where the process may (CAP_DAC_READ_SEARCH);
    // else its entry under /proc, a link to this very file.
    if (empty_path_links.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", d->fd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT) return -1;
        empty_path_links.store(false, std::memory_order_relaxed);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, d->fd, name, AT_SYMLINK_FOLLOW);
#else
    (void)d, (void)fd, (void)name;
    errno = ENOSYS;
    return -1;
#endif
}

// True when d holds name in upper case (the form DOS programs write); asked
// before name is made, so that any entry it finds is another program's.
bool upper_form_taken(const Directory *d, const char *name) {
    try {
        const std::string upper_name = upper_form(name);
        struct stat st;
        return upper_name != name && entry_of(d, upper_name.c_str(), &st);
    } catch (const std::bad_alloc &) {
        return false; // not looked for, as a moment later it would not be
    }
}

} // namespace

Directory *open_directory(const char *path) {
    if (path == nullptr || *path == '\0') return nullptr;
    try {
        const posix::ResolvedPath target = posix::resolve_path(path);
        const int fd = open(target.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        auto *d = new (std::nothrow) Directory{};
        if (d == nullptr) {
            close(fd);
            return nullptr;
        }
        d->fd = fd;
        return d;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

namespace {

// A copy made by fork of the parent's deletions is left alone (and its few
// bytes to the child's end): see BackgroundDelete::made_here.
void let_go_of_parents_deletes(Directory *d) {
    if (d->deletes && !d->deletes->made_here()) (void)d->deletes.release();
}

} // namespace

void close_directory(Directory *d) {
    if (d == nullptr) return;
    let_go_of_parents_deletes(d);
    d->deletes.reset(); // ends its thread, after the deletion it may be running
    close(d->fd);
    delete d;
}

namespace {

int open_resolved(Directory *d, const char *name, unsigned flags, struct stat *st) {
    const int oflags = posix::open_flags(flags);
    // The name as given first, then its upper-case form (the one DOS
    // programs write): the usual open costs no look-up. Not when creating,
    // which must find a file of the name in another case before it makes
    // one.
    if ((flags & kCreate) == 0) {
        int fd = open_at(d, name, oflags, st);
        if (fd >= 0) return fd;
        if (errno != ENOENT) return -1; // a link, a directory, no right
        const std::string upper_name = upper_form(name);
        if (upper_name != name) {
            fd = open_at(d, upper_name, oflags, st);
            if (fd >= 0) return fd;
            if (errno != ENOENT) return -1;
        }
    }
    return open_at(d, resolve_in(d, name), oflags, st);
}

} // namespace

File open_in(Directory *d, const char *name, unsigned flags, std::int64_t *length) {
    if (!usable(d, name)) return kNoFile;
    if (posix::fault_due(FaultKind::kOpen)) return kNoFile;
    try {
        struct stat st;
        const int fd = open_resolved(d, name, flags, &st);
        if (fd < 0) return kNoFile;
        if (length != nullptr) *length = (flags & kTruncate) != 0 ? 0 : static_cast<std::int64_t>(st.st_size);
        return fd;
    } catch (const std::bad_alloc &) {
        return kNoFile;
    }
}

int list_in(Directory *d, const char *pattern, std::uint32_t shortest, bool (*take)(const char *name, void *context),
            void *context) {
    if (d == nullptr || pattern == nullptr || take == nullptr) return -1;
    const int fd = openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -1;
    }
    constexpr std::size_t kNameLimit = sizeof(FindEntry::name) - 1;
    while (const dirent *e = readdir(dir)) {
        // Hidden entries ("." and ".." among them) are not listed, nor names
        // longer than find_first's.
        if (e->d_name[0] == '.' || std::strlen(e->d_name) > kNameLimit) continue;
        if (!posix::wildcard_match(pattern, e->d_name)) continue;
        const unsigned char kind = posix::fault_due(FaultKind::kUnknownKind) ? static_cast<unsigned char>(DT_UNKNOWN) : e->d_type;
        if (kind == DT_UNKNOWN || (kind == DT_REG && shortest > 0)) {
            struct stat st;
            if (!entry_of(d, e->d_name, &st) || !S_ISREG(st.st_mode)) continue; // vanished, or no plain file
            if (st.st_size < static_cast<off_t>(shortest)) continue;
        } else if (kind != DT_REG) {
            continue;
        }
        if (!take(e->d_name, context)) break;
    }
    closedir(dir);
    return 0;
}

File create_new_in(Directory *d, const char *name, bool *exists) {
    if (exists != nullptr) *exists = false;
    if (!usable(d, name)) return kNoFile;
    if (posix::fault_due(FaultKind::kOpen)) return kNoFile;
    int fd;
    do fd = openat(d->fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (exists != nullptr) *exists = errno == EEXIST;
        return kNoFile;
    }
    try {
        // Another program may have made the name in upper case, the form
        // DOS programs write: then the name is taken, and the file just made
        // goes again. (A file system that ignores case shows this file under
        // that form too.) Forms of mixed case, which programs do not make,
        // are not looked for: each would cost a look-up of its own.
        const std::string upper_name = upper_form(name);
        struct stat other, own;
        if (upper_name == name || !entry_of(d, upper_name.c_str(), &other)) return fd;
        if (fstat(fd, &own) == 0 && other.st_ino == own.st_ino && other.st_dev == own.st_dev) return fd;
        if (exists != nullptr) *exists = true;
    } catch (const std::bad_alloc &) {
    }
    unlinkat(d->fd, name, 0);
    close(fd);
    return kNoFile;
}

namespace {

// delete_in without the test hook's question (asked by the caller).
int delete_entry(const Directory *d, const char *name) {
    try {
        struct stat st;
        std::string target = name;
        if (!entry_of(d, name, &st)) {
            target = resolve_in(d, name);
            if (!entry_of(d, target.c_str(), &st)) return -1;
        }
        if (!S_ISREG(st.st_mode)) return -1; // a link, a directory, a FIFO
        return unlinkat(d->fd, target.c_str(), 0) == 0 ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

} // namespace

int delete_in(Directory *d, const char *name) {
    if (!usable(d, name) || posix::fault_due(FaultKind::kDelete)) return -1;
    return delete_entry(d, name);
}

void start_delete_in(Directory *d, const char *name) {
    if (d == nullptr) return;
    const bool refused = !usable(d, name) || posix::fault_due(FaultKind::kDelete);
    let_go_of_parents_deletes(d);
    if (!d->deletes) {
        try {
            d->deletes =
                std::make_unique<posix::BackgroundDelete>([d](const char *entry) { return delete_entry(d, entry); });
        } catch (const std::bad_alloc &) {
            d->deletes.reset();
        }
    }
    if (!d->deletes) {
        d->unthreaded_result = refused ? -1 : delete_entry(d, name);
        return;
    }
    d->deletes->start(refused ? nullptr : name);
}

bool delete_done_in(Directory *d) { return d == nullptr || !d->deletes || d->deletes->done(); }

int finish_delete_in(Directory *d) {
    if (d == nullptr) return -1;
    return d->deletes ? d->deletes->finish() : d->unthreaded_result;
}

int replace_in(Directory *d, const char *name, const void *bytes, std::uint32_t count) {
    if (!usable(d, name) || (bytes == nullptr && count != 0)) return -1;
    if (posix::fault_due(FaultKind::kOpen)) return -1;
    try {
        const std::string target = resolve_in(d, name);
        struct stat old;
        const bool replacing = entry_of(d, target.c_str(), &old);
        if (replacing) {
            // Only a plain file this process could have rewritten in place.
            if (!S_ISREG(old.st_mode) || faccessat(d->fd, target.c_str(), W_OK, AT_EACCESS) != 0)
                return -1;
        }
        char temporary[kTemporaryNameSize];
        const int fd = make_temporary(d, O_WRONLY, temporary);
        if (fd < 0) return -1;
        bool done = !posix::fault_due(FaultKind::kWrite) && write_all(fd, bytes, count);
        if (done && replacing) done = fchmod(fd, old.st_mode & 07777) == 0;
        done = done && fsync(fd) == 0;
        done = close(fd) == 0 && done;
        done = done && renameat(d->fd, temporary, d->fd, target.c_str()) == 0;
        if (!done) (void)unlinkat(d->fd, temporary, 0); // a failure here: the rewrite failed already
        remove_dead_temporaries(d);
        return done ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

bool entry_in(Directory *d, const char *name) {
    if (!usable(d, name)) return false;
    struct stat st;
    try {
        return entry_of(d, name, &st) || entry_of(d, upper_form(name).c_str(), &st);
    } catch (const std::bad_alloc &) {
        return true; // taken, as far as anyone can tell
    }
}

File create_temporary_in(Directory *d, char name[kTemporaryNameSize]) {
    if (d == nullptr || name == nullptr) return kNoFile;
    if (posix::fault_due(FaultKind::kOpen)) return kNoFile;
    name[0] = '\0';
    int fd = make_unnamed(d);
    if (fd < 0) fd = make_temporary(d, O_RDWR, name);
    return fd < 0 ? kNoFile : fd;
}

int place_new_in(Directory *d, File file, const char *temporary, const char *name, bool *exists) {
    if (exists != nullptr) *exists = false;
    const bool unnamed = temporary != nullptr && *temporary == '\0';
    if ((!unnamed && !usable(d, temporary)) || !usable(d, name) || (unnamed && file == kNoFile)) return -1;
    if (posix::fault_due(FaultKind::kOpen)) return -1;
    // As for create_new_in: the name made in upper case by another program
    // takes the number. Looked for first, so that a file once named never
    // goes back (an unnamed file, once linked, cannot lose that name and be
    // linked again); a program that makes the upper-case name a moment
    // later is not seen either way.
    if (upper_form_taken(d, name)) {
        if (exists != nullptr) *exists = true;
        return -1;
    }
    int placed = -1;
    if (unnamed) {
        placed = link_unnamed(d, static_cast<int>(file), name);
    } else {
#if defined(RENAME_NOREPLACE)
        placed = renameat2(d->fd, temporary, d->fd, name, RENAME_NOREPLACE);
        if (placed != 0 && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            if (exists != nullptr) *exists = errno == EEXIST;
            return -1;
        }
#endif
        // A file system without the renaming that never replaces: a second
        // name made exclusively, then the temporary one goes (left behind,
        // it is removed as a dead process's temporary).
        if (placed != 0 && (placed = linkat(d->fd, temporary, d->fd, name, 0)) == 0)
            (void)unlinkat(d->fd, temporary, 0);
    }
    if (placed != 0 && exists != nullptr) *exists = errno == EEXIST;
    return placed == 0 ? 0 : -1;
}

} // namespace tessaly::platform
