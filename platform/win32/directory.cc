// Files of a directory held open, through the Win32 file API. Names already
// match without regard to case here; the directory is kept as its path, to
// which each name is appended. A reparse point (a symbolic link, a junction)
// under a name is opened as itself and refused, never followed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/common/temporary_names.h"
#include "platform/common/test_hooks.h"
#include "platform/win32/internal.h"

namespace tessaly::platform {

struct Directory {
    std::string path; // ends in a separator
    int deletion_result = -1; // of the deletion start_delete_in ran
};

namespace {

bool usable(const Directory *d, const char *name) {
    return d != nullptr && name != nullptr && *name != '\0' && std::strpbrk(name, "\\/:") == nullptr;
}

// The entry's attributes, or INVALID_FILE_ATTRIBUTES when it is missing.
DWORD attributes_of(const std::string &path) { return GetFileAttributesA(path.c_str()); }

bool is_plain(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Opens path without following a reparse point, and keeps it only when it
// is a plain file.
File open_plain(const std::string &path, unsigned flags, std::int64_t *length = nullptr) {
    const File f = win32::open_path(path.c_str(), flags, FILE_FLAG_OPEN_REPARSE_POINT);
    if (f == kNoFile) return kNoFile;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(f), &info) || !is_plain(info.dwFileAttributes)) {
        close_file(f);
        return kNoFile;
    }
    if (length != nullptr)
        *length = (flags & kTruncate) != 0
                      ? 0
                      : static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    return f;
}

constexpr char kTemporaryPrefix[] = "~tessaly-";

// A new file of d under a temporary name, made with access and sharing;
// INVALID_HANDLE_VALUE when none could be made.
HANDLE make_temporary(const Directory *d, DWORD access, DWORD share, char name[kTemporaryNameSize]) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_name(kTemporaryPrefix, GetCurrentProcessId(), counter++, name);
        HANDLE h = CreateFileA((d->path + name).c_str(), access, share, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

bool process_runs(unsigned long pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER; // no such process
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// Removes the temporaries of d whose process runs no more: plain files
// under a temporary name, never a reparse point.
void remove_dead_temporaries(const Directory *d) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((d->path + kTemporaryPrefix + "*.tmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    const unsigned long own = GetCurrentProcessId();
    do {
        unsigned long pid = 0;
        if (!temporary_pid(kTemporaryPrefix, found.cFileName, &pid) || pid == own || process_runs(pid) ||
            !is_plain(found.dwFileAttributes))
            continue;
        // One that cannot go now is tried again at the next rewrite.
        (void)DeleteFileA((d->path + found.cFileName).c_str());
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

} // namespace

Directory *open_directory(const char *path) {
    if (path == nullptr || *path == '\0') return nullptr;
    try {
        std::string p = path;
        const DWORD attributes = attributes_of(p);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return nullptr;
        if (p.back() != '\\' && p.back() != '/' && p.back() != ':') p += '\\';
        return new Directory{std::move(p)};
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void close_directory(Directory *d) { delete d; }

File open_in(Directory *d, const char *name, unsigned flags, std::int64_t *length) {
    if (!usable(d, name)) return kNoFile;
    if (fault_due(FaultKind::kOpen)) return kNoFile;
    try {
        const std::string path = d->path + name;
        // A reparse point would be replaced by CREATE_ALWAYS: refuse it first.
        const DWORD attributes = attributes_of(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && !is_plain(attributes)) return kNoFile;
        return open_plain(path, flags, length);
    } catch (const std::bad_alloc &) {
        return kNoFile;
    }
}

// The listing find_first gives for the attribute mask 0, which leaves out
// directories, reparse points and hidden or system entries.
int list_in(Directory *d, const char *pattern, std::uint32_t shortest, bool (*take)(const char *name, void *context),
            void *context) {
    if (d == nullptr || pattern == nullptr || take == nullptr) return -1;
    try {
        FindEntry entry{};
        FindState *find = find_first((d->path + pattern).c_str(), 0, &entry);
        for (bool more = find != nullptr; more; more = find_next(find, &entry) == 0) {
            if (fault_due(FaultKind::kUnknownKind) && !is_plain(attributes_of(d->path + entry.name))) continue;
            if (entry.size < shortest) continue;
            if (!take(entry.name, context)) break;
        }
        find_close(find);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

File create_new_in(Directory *d, const char *name, bool *exists) {
    if (exists != nullptr) *exists = false;
    if (!usable(d, name)) return kNoFile;
    if (fault_due(FaultKind::kOpen)) return kNoFile;
    try {
        const std::string path = d->path + name;
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (exists != nullptr) *exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
            return kNoFile;
        }
        return reinterpret_cast<File>(h);
    } catch (const std::bad_alloc &) {
        return kNoFile;
    }
}

int delete_in(Directory *d, const char *name) {
    if (!usable(d, name) || fault_due(FaultKind::kDelete)) return -1;
    try {
        const std::string path = d->path + name;
        if (!is_plain(attributes_of(path))) return -1;
        // Refuses read-only files as DOS does.
        return DeleteFileA(path.c_str()) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Here every deletion runs at once, in the caller's thread.
void start_delete_in(Directory *d, const char *name) {
    if (d != nullptr) d->deletion_result = delete_in(d, name);
}

bool delete_done_in(Directory *) { return true; }

int finish_delete_in(Directory *d) { return d == nullptr ? -1 : d->deletion_result; }

int replace_in(Directory *d, const char *name, const void *bytes, std::uint32_t count) {
    if (!usable(d, name) || (bytes == nullptr && count != 0)) return -1;
    if (fault_due(FaultKind::kOpen)) return -1;
    try {
        const std::string target = d->path + name;
        const DWORD attributes = attributes_of(target);
        const bool replacing = attributes != INVALID_FILE_ATTRIBUTES;
        if (replacing && (!is_plain(attributes) || (attributes & FILE_ATTRIBUTE_READONLY) != 0)) return -1;

        char name_made[kTemporaryNameSize];
        HANDLE h = make_temporary(d, GENERIC_WRITE, 0, name_made);
        if (h == INVALID_HANDLE_VALUE) return -1;
        const std::string temporary = d->path + name_made;
        DWORD written = 0;
        bool done = !fault_due(FaultKind::kWrite) && (count == 0 || (WriteFile(h, bytes, count, &written, nullptr) && written == count));
        done = done && FlushFileBuffers(h);
        done = CloseHandle(h) && done;
        done = done && MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!done) (void)DeleteFileA(temporary.c_str()); // a failure here: the rewrite failed already
        remove_dead_temporaries(d);
        return done ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

bool entry_in(Directory *d, const char *name) {
    if (!usable(d, name)) return false;
    try {
        return attributes_of(d->path + name) != INVALID_FILE_ATTRIBUTES;
    } catch (const std::bad_alloc &) {
        return true; // taken, as far as anyone can tell
    }
}

File create_temporary_in(Directory *d, char name[kTemporaryNameSize]) {
    if (d == nullptr || name == nullptr) return kNoFile;
    if (fault_due(FaultKind::kOpen)) return kNoFile;
    try {
        // Shared for deleting too, so that place_new_in may rename it while open.
        HANDLE h = make_temporary(d, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  name);
        return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<File>(h);
    } catch (const std::bad_alloc &) {
        return kNoFile;
    }
}

int place_new_in(Directory *d, File /*file*/, const char *temporary, const char *name, bool *exists) {
    if (exists != nullptr) *exists = false;
    if (!usable(d, temporary) || !usable(d, name)) return -1;
    if (fault_due(FaultKind::kOpen)) return -1;
    try {
        // Without MOVEFILE_REPLACE_EXISTING the move never replaces an
        // entry; names match without regard to case here.
        if (MoveFileExA((d->path + temporary).c_str(), (d->path + name).c_str(), 0)) return 0;
        const DWORD error = GetLastError();
        if (exists != nullptr) *exists = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
        return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

} // namespace tessaly::platform
