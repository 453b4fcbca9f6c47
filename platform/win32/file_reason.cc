// Why the system refuses a file, in its own words (FormatMessage), asked
// with the same kinds of opens the library makes: no reparse point
// followed, a plain file only.
#include "platform/file_reason.h"

#include <windows.h>

namespace tessaly::platform {
namespace {

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageA allocate the text and store its address
// through the cast pointer, so the block must go back through LocalFree. Without a message for the
// code, the result is its number, such as "error 5". Trailing line ends and full stops are cut
// from either.
std::string system_text(DWORD error) {
    char *text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = length != 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out;
}

std::string refused(const char *what, const std::string &path, DWORD error) {
    return std::string(what) + " " + path + ": " + system_text(error);
}

// With either separator, "a\b" gives "a", a bare "b" gives ".", and "\b" keeps its separator,
// since an empty string would not name the root.
std::string parent_of(const std::string &path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

} // namespace

// Goes from the attributes to a trial open and returns the first obstacle met, or nullopt when
// none shows.
std::optional<std::string> file_refusal(const std::string &path, Access access) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a))
        return refused("cannot open", path, GetLastError());
    // Tested before the directory bit, because a link to a directory carries both.
    if ((a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return "cannot open " + path + ": it is a symbolic link";
    // The query succeeded, so there is no last error to read and the code is supplied here.
    if ((a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return refused("cannot open", path, ERROR_DIRECTORY);
    if ((a.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return "cannot open " + path + ": it is not a plain file";
    const DWORD wanted = access == Access::kWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    // OPEN_EXISTING creates nothing, and sharing everything keeps this trial from denying access
    // to others.
    HANDLE h = CreateFileA(path.c_str(), wanted, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return refused("cannot open", path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    // info is filled only if the query succeeded, hence known comes first. A count of 2 refuses
    // writing but not reading.
    if (access == Access::kWrite && known && info.nNumberOfLinks > 1)
        return "cannot change " + path + ": it has " + std::to_string(info.nNumberOfLinks) + " hard links";
    return std::nullopt;
}

std::optional<std::string> directory_refusal(const std::string &path, Access access) {
    const std::string shown = path.empty() ? "." : path;
    const DWORD attributes = GetFileAttributesA(shown.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return refused("cannot open", shown, GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return refused("cannot open", shown, ERROR_DIRECTORY);
    WIN32_FIND_DATAA entry;
    // Starting a listing tests the right to list, which the attributes do not show.
    HANDLE find = FindFirstFileA((shown + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return refused("cannot list", shown, GetLastError());
    FindClose(find);
    // Whether files may be made in it is the directory's access list,
    // which no attribute tells: the failed creation itself says why.
    (void)access;
    return std::nullopt;
}

// An existing name is judged as a file to be written, a new one by its parent directory. The
// message names the file even when the error came from the parent.
std::optional<std::string> made_file_refusal(const std::string &path) {
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return file_refusal(path, Access::kWrite);
    const DWORD attributes = GetFileAttributesA(parent_of(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return refused("cannot create", path, GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return refused("cannot create", path, ERROR_DIRECTORY);
    return std::nullopt;
}

} // namespace tessaly::platform
