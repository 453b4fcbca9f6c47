/*
 * Keeps the log file through the C runtime's descriptors and uses Win32 calls to find out what the
 * file is. open_log gives out a descriptor only when its checks have passed, and append_log and
 * close_log work on that descriptor. The system's log is refused when it is opened, so system_log
 * has nothing to do.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "prog/tessaly/command.h"
#include "prog/tessaly/log_sink.h"

namespace toolkit {

// As on other systems: appended to, never through a symbolic link (a
// reparse point), and only a plain file of one name.
int open_log(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // A name that does not exist yet gives INVALID_FILE_ATTRIBUTES. That is no refusal, since the
    // open below creates the file.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throw UsageError("the log file " + path + " is a symbolic link: not written through");
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw UsageError("the log file " + path + " is not a plain file: not written");
    // _O_BINARY keeps the runtime from writing each LF as CR LF.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) throw UsageError("cannot open the log file " + path + ": " + std::strerror(errno));
    BY_HANDLE_FILE_INFORMATION info;
    std::string refusal;
    // The handle still belongs to fd: _close ends both, so it must not be closed on its own.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // _open also accepts device names such as NUL; their handles are not of the disk type.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info))
        refusal = "the log file " + path + " is not a plain file: not written";
    else if (info.nNumberOfLinks != 1)
        refusal = "the log file " + path + " has another name (a hard link): not written";
    if (!refusal.empty()) {
        _close(fd);
        throw UsageError(refusal);
    }
    return fd;
}

bool append_log(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // _write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const int n = _write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool close_log(int fd) { return _close(fd) == 0; }

void open_system_log() { throw UsageError("--syslog: this system has no syslog; use --log FILE"); }

void system_log(bool, const std::string &) {}

// The zone as +HHMM from the difference of local and universal time.
std::string log_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{}, universal{};
    localtime_s(&local, &now);
    gmtime_s(&universal, &now);
    // mktime reads both as local time, so both need the same summer time flag. At 14:00 local
    // summer time, two hours ahead of 12:00 universal, the difference is 120 minutes; with the
    // flag left at 0 it would come out as 60.
    universal.tm_isdst = local.tm_isdst;
    const long offset = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&universal))) / 60;
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    // The sign is printed apart and the digits come from the absolute value: an offset of -210
    // minutes gives -0330.
    std::snprintf(zone, sizeof zone, "%c%02ld%02ld", offset < 0 ? '-' : '+', (offset < 0 ? -offset : offset) / 60,
                  (offset < 0 ? -offset : offset) % 60);
    return std::string(text) + zone;
}

long process_id() { return static_cast<long>(_getpid()); }

} // namespace toolkit
