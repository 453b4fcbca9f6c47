// Which file a handle is, what a name holds, and the calls that make, move
// and sync directory entries without following reparse points or replacing
// anything.
#include <windows.h>

#include <cstdint>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace tessaly::platform {

int file_identity(File f, FileIdentity *out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (f == kNoFile || !GetFileInformationByHandle(reinterpret_cast<HANDLE>(f), &info)) return -1;
    out->device = info.dwVolumeSerialNumber;
    out->index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return 0;
}

bool names_file(const char *path, File f) {
    FileIdentity a, b;
    const File other = win32::open_path(path, 0, FILE_FLAG_OPEN_REPARSE_POINT);
    if (other == kNoFile) return false;
    const bool same = file_identity(f, &a) == 0 && file_identity(other, &b) == 0 && a.device == b.device &&
                      a.index == b.index;
    CloseHandle(reinterpret_cast<HANDLE>(other));
    return same;
}

EntryKind entry_kind(const char *path, std::int64_t *length) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &a)) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? EntryKind::kMissing : EntryKind::kUnknown;
    }
    if ((a.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return EntryKind::kOther;
    if (length != nullptr)
        *length = static_cast<std::int64_t>((std::uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow);
    return EntryKind::kPlainFile;
}

// The new file inherits the directory's access rules, as the base's own
// files did: there are no owner and mode bits to copy.
File create_file_like(const char *path, File like) {
    if (fault_due(FaultKind::kOpen) || like == kNoFile) return kNoFile;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoFile;
    return reinterpret_cast<File>(h);
}

int rename_no_replace(const char *from, const char *to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target is refused; a
    // reparse point is moved itself, never what it points to.
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD e = GetLastError();
    return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? 1 : -1;
}

// NTFS journals its directory entries itself.
int sync_entry(const char *) { return 0; }

} // namespace tessaly::platform
