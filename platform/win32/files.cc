// Files: open, read, write, seek, close and byte-range locks through the
// Win32 file API. Names already match without regard to case here, and the
// system's byte-range locks already behave as the stores expect: they are
// mandatory, and a second lock of a locked range is refused even to the
// process and the handle that hold it.
#include <windows.h>

#include <cstdint>

#include "platform/common/exact_io.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace tessaly::platform {
namespace {

HANDLE handle_of(File f) { return reinterpret_cast<HANDLE>(f); }
bool valid(File f) { return f != kNoFile && f != 0; }

DWORD disposition(unsigned flags) {
    const bool create = (flags & kCreate) != 0;
    const bool truncate = (flags & kTruncate) != 0;
    if (create && truncate) return CREATE_ALWAYS;
    if (create) return OPEN_ALWAYS;
    if (truncate) return TRUNCATE_EXISTING;
    return OPEN_EXISTING;
}

} // namespace

namespace win32 {

File open_path(const char *path, unsigned flags, DWORD extra) {
    DWORD access = 0;
    if ((flags & kRead) != 0) access |= GENERIC_READ;
    if ((flags & kWrite) != 0 || (flags & kTruncate) != 0) access |= GENERIC_WRITE;
    // Deny other processes nothing: several of them use one area at once and
    // keep out of each other's way with the byte-range lock alone.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileA(path, access, share, nullptr, disposition(flags), FILE_ATTRIBUTE_NORMAL | extra, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoFile;
    if (GetFileType(h) != FILE_TYPE_DISK) { // a device name such as NUL or CON
        CloseHandle(h);
        return kNoFile;
    }
    return reinterpret_cast<File>(h);
}

File open_plain_path(const char *path, unsigned flags) {
    // Emptied only once the file is known to be plain and to have no other
    // name: never through a link.
    const unsigned opening = flags & ~static_cast<unsigned>(kTruncate);
    const File f = open_path(path, (flags & kTruncate) != 0 ? opening | kWrite : opening, FILE_FLAG_OPEN_REPARSE_POINT);
    if (f == kNoFile) return kNoFile;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = GetFileInformationByHandle(reinterpret_cast<HANDLE>(f), &info) &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    const bool sole = (flags & (kSoleName | kTruncate)) == 0 || info.nNumberOfLinks == 1;
    if (!plain || !sole || ((flags & kTruncate) != 0 && set_file_length(f, 0) != 0)) {
        close_file(f);
        return kNoFile;
    }
    return f;
}

} // namespace win32

File open_file(const char *path, unsigned flags) {
    if (path == nullptr || *path == '\0') return kNoFile;
    if (fault_due(FaultKind::kOpen)) return kNoFile;
    return win32::open_plain_path(path, flags);
}

int link_count(File f) {
    if (!valid(f)) return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(f), &info)) return -1;
    return info.nNumberOfLinks > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(info.nNumberOfLinks);
}

void close_file(File f) {
    if (valid(f)) CloseHandle(handle_of(f)); // releases the handle's locks with it
}

std::int32_t read_file(File f, void *buffer, std::uint16_t count) {
    if (!valid(f) || (buffer == nullptr && count != 0)) return -1;
    if (fault_due(FaultKind::kRead)) return -1;
    DWORD done = 0;
    if (!ReadFile(handle_of(f), buffer, count, &done, nullptr)) return -1;
    return static_cast<std::int32_t>(done);
}

std::int32_t write_file(File f, const void *buffer, std::uint16_t count) {
    if (!valid(f) || (buffer == nullptr && count != 0)) return -1;
    if (fault_due(FaultKind::kCrash)) ExitProcess(kCrashExitStatus);
    if (fault_due(FaultKind::kWrite)) return -1;
    DWORD done = 0;
    if (!WriteFile(handle_of(f), buffer, count, &done, nullptr)) return -1;
    return static_cast<std::int32_t>(done);
}

namespace {

// A positioned range the 32-bit positions of the formats can address, in
// counts the calls can return.
bool addressable(std::uint32_t offset, std::uint32_t count) { return addressable_range(offset, count); }

// The position of a transfer, given through an OVERLAPPED record; on a
// handle opened for synchronous use the call still completes before it
// returns (and moves the file pointer, which callers do not rely on).
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

} // namespace

std::int32_t read_at(File f, std::uint32_t offset, void *buffer, std::uint32_t count) {
    if (!valid(f) || (buffer == nullptr && count != 0) || !addressable(offset, count)) return -1;
    if (fault_due(FaultKind::kRead)) return -1;
    auto *p = static_cast<char *>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        OVERLAPPED o = at(std::uint64_t{offset} + done);
        DWORD n = 0;
        if (!ReadFile(handle_of(f), p + done, count - done, &n, &o)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break; // at or past the end
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return static_cast<std::int32_t>(done);
}

std::int32_t write_at(File f, std::uint32_t offset, const void *buffer, std::uint32_t count) {
    if (!valid(f) || (buffer == nullptr && count != 0) || !addressable(offset, count)) return -1;
    if (fault_due(FaultKind::kCrash)) ExitProcess(kCrashExitStatus);
    if (fault_due(FaultKind::kWrite)) return -1;
    const auto *p = static_cast<const char *>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        OVERLAPPED o = at(std::uint64_t{offset} + done);
        DWORD n = 0;
        if (!WriteFile(handle_of(f), p + done, count - done, &n, &o) || n == 0) return -1;
        done += n;
    }
    return static_cast<std::int32_t>(done);
}

// Windows gathers writes only for unbuffered files: one write per piece.
std::int32_t write_pieces_at(File f, std::uint32_t offset, const Piece *pieces, int count) {
    if (count < 0 || (pieces == nullptr && count != 0)) return -1;
    std::uint64_t done = 0;
    for (int i = 0; i < count; ++i) {
        if (!addressable_range(std::uint64_t{offset} + done, pieces[i].count) ||
            done + pieces[i].count > kLargestTransfer)
            return -1;
        const auto at = static_cast<std::uint32_t>(offset + done);
        if (pieces[i].count != 0 && write_at(f, at, pieces[i].bytes, pieces[i].count) != static_cast<std::int32_t>(pieces[i].count))
            return -1;
        done += pieces[i].count;
    }
    return static_cast<std::int32_t>(done);
}

std::int32_t seek_file(File f, std::int32_t offset, Whence whence) {
    if (!valid(f)) return -1;
    if (fault_due(FaultKind::kSeek)) return -1;
    // The target is worked out first, so that a position a 32-bit offset
    // cannot express is refused without moving the file.
    std::int64_t base = 0;
    if (whence == Whence::kCurrent) {
        LARGE_INTEGER now{};
        if (!SetFilePointerEx(handle_of(f), LARGE_INTEGER{}, &now, FILE_CURRENT)) return -1;
        base = now.QuadPart;
    } else if (whence == Whence::kEnd) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_of(f), &size)) return -1;
        base = size.QuadPart;
    }
    const std::int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return -1;
    LARGE_INTEGER to{};
    to.QuadPart = target;
    if (!SetFilePointerEx(handle_of(f), to, nullptr, FILE_BEGIN)) return -1;
    return static_cast<std::int32_t>(target);
}

std::int32_t tell_file(File f) {
    if (!valid(f)) return -1;
    LARGE_INTEGER now{};
    if (!SetFilePointerEx(handle_of(f), LARGE_INTEGER{}, &now, FILE_CURRENT)) return -1;
    if (now.QuadPart > INT32_MAX) return -1;
    return static_cast<std::int32_t>(now.QuadPart);
}

// On DOS the size of a file written through one handle reaches its directory
// entry, where other processes read it, only when a handle is closed; the
// stores call this after writing a header or an index for that. On Windows
// every open of the file, in any process, sees the size of the one shared
// file object at once, so there is nothing to do. FlushFileBuffers would
// only push the data to the disk, one wait per header write.
void flush_file(File) {}

std::int64_t file_length(File f) {
    if (!valid(f)) return -1;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(f), &size)) return -1;
    return size.QuadPart;
}

int sync_file(File f) {
    if (!valid(f)) return -1;
    return FlushFileBuffers(handle_of(f)) ? 0 : -1;
}

int set_file_length(File f, std::uint32_t length) {
    if (!valid(f)) return -1;
    if (fault_due(FaultKind::kCrash)) ExitProcess(kCrashExitStatus);
    if (fault_due(FaultKind::kWrite)) return -1;
    LARGE_INTEGER now{};
    if (!SetFilePointerEx(handle_of(f), LARGE_INTEGER{}, &now, FILE_CURRENT)) return -1;
    LARGE_INTEGER to{};
    to.QuadPart = length;
    const bool done = SetFilePointerEx(handle_of(f), to, nullptr, FILE_BEGIN) &&
                      SetEndOfFile(handle_of(f));
    // The position goes back where it was whether or not the length changed.
    if (!SetFilePointerEx(handle_of(f), now, nullptr, FILE_BEGIN)) return -1;
    return done ? 0 : -1;
}

int lock_region(File f, std::uint32_t offset, std::uint32_t length) {
    if (!valid(f)) return -1;
    if (fault_due(FaultKind::kLock)) return -1;
    return LockFile(handle_of(f), offset, 0, length, 0) ? 0 : -1;
}

int unlock_region(File f, std::uint32_t offset, std::uint32_t length) {
    if (!valid(f)) return -1;
    return UnlockFile(handle_of(f), offset, 0, length, 0) ? 0 : -1;
}

long lock_holder(File f, std::uint32_t offset, std::uint32_t length) {
    if (!valid(f)) return -1;
    // The system names no holder: a lock granted for a moment tells only
    // that nobody holds the range.
    if (!LockFile(handle_of(f), offset, 0, length, 0)) return -1;
    UnlockFile(handle_of(f), offset, 0, length, 0);
    return 0;
}

int make_directory(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    return CreateDirectoryA(path, nullptr) ? 0 : -1;
}

int delete_file(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    // Refuses directories by itself, and read-only files as DOS does.
    return DeleteFileA(path) ? 0 : -1;
}

} // namespace tessaly::platform
