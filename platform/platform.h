// The platform layer: the only code of the library that calls the operating
// system. One implementation per system (posix/, win32/), chosen by the build;
// everything above this header is the same on every system.
#pragma once

#include <cstdint>
#include <ctime>

namespace tessaly::platform {

// Path separator the stores append to area paths and use in names.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// An open file; kNoFile when none.
using File = std::intptr_t;
inline constexpr File kNoFile = -1;

// Open flags. Files are always binary and opened denying other processes
// nothing. kCreate makes a missing file (readable and writable); kTruncate
// empties it, and refuses a file that has another name as well (a hard
// link: emptying it would empty that file too); kSoleName refuses such a
// file for any use.
enum OpenFlags : unsigned {
    kRead = 1u,
    kWrite = 2u,
    kReadWrite = kRead | kWrite,
    kCreate = 4u,
    kTruncate = 8u,
    kSoleName = 16u,
};

// Opens path. Names match without regard to letter case: when the exact name
// does not exist, an entry of the same directory whose name differs only in
// case is opened instead (also when creating, so no second file appears).
// Only a plain file is opened, and never through a symbolic link (on
// Windows: a reparse point) that is the path's last part: links in the
// directories above are followed. A FIFO, directory or device is refused at
// once, without waiting for a peer, and nothing is created or truncated
// through a link. Returns kNoFile on failure.
[[nodiscard]] File open_file(const char *path, unsigned flags);
// How many names (hard links) the open file has, or -1.
[[nodiscard]] int link_count(File f);
void close_file(File f);

// Read and write take 16-bit counts and return the bytes moved, or -1 when
// the system reports an error.
[[nodiscard]] std::int32_t read_file(File f, void *buffer, std::uint16_t count);
[[nodiscard]] std::int32_t write_file(File f, const void *buffer, std::uint16_t count);

// Positioned read and write: count bytes at offset in one call, whatever
// the file's position; the position afterwards is unspecified (seek before
// mixing these with read_file or write_file). A read is short only at the end
// of the file. Every offset below 4 GiB is reached. Returns the bytes moved,
// or -1 on an error, for a range ending past 2^32 and for a count above
// 2^31 - 1, which the result could not express.
[[nodiscard]] std::int32_t read_at(File f, std::uint32_t offset, void *buffer, std::uint32_t count);
[[nodiscard]] std::int32_t write_at(File f, std::uint32_t offset, const void *buffer, std::uint32_t count);

// Writes the pieces one after another from offset, in one system call where
// the system has one for it. Returns the bytes moved, or -1 (as write_at).
struct Piece {
    const void *bytes;
    std::uint32_t count;
};
[[nodiscard]] std::int32_t write_pieces_at(File f, std::uint32_t offset, const Piece *pieces, int count);

enum class Whence { kStart, kCurrent, kEnd };
// Returns the new position, or -1, which a position past 2^31 - 1 also gets:
// positioned reads and writes reach the rest. (A file's length: file_length.)
[[nodiscard]] std::int32_t seek_file(File f, std::int32_t offset, Whence whence);
[[nodiscard]] std::int32_t tell_file(File f);

// Brings the file's size up to date for other processes. Never closes or
// unlocks anything.
void flush_file(File f);

// The length of an open file, without moving it, or -1.
[[nodiscard]] std::int64_t file_length(File f);
// Writes the file's data through to the disk, so that it survives a power
// loss; 0 or -1.
[[nodiscard]] int sync_file(File f);

// Names the running boot of the system: two processes of one boot get the
// same bytes, a process after a restart different ones (all zero when the
// system cannot tell).
inline constexpr int kBootIdSize = 16;
void boot_id(std::uint8_t out[kBootIdSize]);
bool same_boot(const std::uint8_t a[kBootIdSize], const std::uint8_t b[kBootIdSize]);

// Sets the file's length: bytes past it are dropped, a longer length
// appends zero bytes. The position is left where it was. 0 or -1.
[[nodiscard]] int set_file_length(File f, std::uint32_t length);

// Byte-range locks, non-blocking: 0 when granted, -1 when another process
// (or this one, through any handle) already holds an overlapping range.
[[nodiscard]] int lock_region(File f, std::uint32_t offset, std::uint32_t length);
[[nodiscard]] int unlock_region(File f, std::uint32_t offset, std::uint32_t length);
// Who holds a lock over the range, for a message: 0 when nobody does, the
// holder's process id when the system can tell, -1 when it cannot (a lock
// of an open file description, as the library takes on Linux, names no
// process; Windows never says).
[[nodiscard]] long lock_holder(File f, std::uint32_t offset, std::uint32_t length);

// One level; 0 or -1.
[[nodiscard]] int make_directory(const char *path);
// Deletes a plain file, whatever the case of its name; 0 or -1.
[[nodiscard]] int delete_file(const char *path);

// A directory held open, so that the files in it are reached by their names
// alone: the system does not walk the directory's path again for each one.
// Names in it match without regard to case, as for open_file, and a
// symbolic link (on Windows: any reparse point) under a name is never read,
// written, truncated or deleted through: it is not a file of the directory.
struct Directory; // system-defined
// Null when path names no directory that can be opened.
[[nodiscard]] Directory *open_directory(const char *path);
void close_directory(Directory *d);
// open_file for the entry name of d, refusing links. With length, the
// opened file's length goes there, from the same look at the open file
// that tells it is a plain file (no second system call for it).
[[nodiscard]] File open_in(Directory *d, const char *name, unsigned flags, std::int64_t *length = nullptr);
// Calls take(name, context) for each plain file of d whose name matches
// pattern (the wildcards * and ?, without regard to case) and which holds at
// least shortest bytes, as find_first lists with the attribute mask 0: no
// directories, links (reparse points), special files or hidden entries, no
// names longer than an 8.3 name. Where the system gives each entry's kind
// with its name (Linux's d_type) and shortest is 0, no entry is looked at
// one by one; a length asked for costs one look at each entry (without
// following a link). A false from take stops the listing. 0, or -1 when d
// cannot be listed.
[[nodiscard]] int list_in(Directory *d, const char *pattern, std::uint32_t shortest,
                          bool (*take)(const char *name, void *context), void *context);
// Makes a new, empty plain file name in d, opened for reading and writing,
// unless an entry whose name equals it without regard to case exists (then
// *exists is set) or the system refuses. Never replaces anything.
[[nodiscard]] File create_new_in(Directory *d, const char *name, bool *exists);
// Deletes the plain file name of d (found without regard to case); 0 or -1.
[[nodiscard]] int delete_in(Directory *d, const char *name);
// delete_in, run beside the caller: start_delete_in begins it, on a thread
// of this layer while the deletions in d have been slow (they wait for the
// device: far longer than handing one to a thread costs; never on
// Windows), else at once; finish_delete_in waits for it to return and
// gives its result. One at a
// time per directory: until it is finished, the caller only opens files of
// d for reading (open_in) and asks delete_done_in, which is true once the
// deletion has returned. The thread ends with close_directory.
void start_delete_in(Directory *d, const char *name);
bool delete_done_in(Directory *d);
[[nodiscard]] int finish_delete_in(Directory *d);
// Replaces the plain file name of d (found without regard to case; made
// when there is none) by one holding count bytes, atomically: the bytes go
// to a new file of d, made durable, which is then renamed over the name, so
// that a crash at any moment leaves the old file or the new one, never a
// part. An existing file keeps its permissions; one this process may not
// write, or a link under the name, is left alone (-1). 0 or -1. Afterwards
// the temporaries of d that processes which no longer run left behind go
// (see create_temporary_in).
[[nodiscard]] int replace_in(Directory *d, const char *name, const void *bytes, std::uint32_t count);

// True when d holds an entry (of any kind) named name or, on systems whose
// names differ by case, its upper-case form (the one DOS programs write).
bool entry_in(Directory *d, const char *name);
// Makes a new, empty plain file of d, opened for reading and writing:
// where the system can, one without any name (Linux's O_TMPFILE; name is
// then empty), which vanishes when closed unplaced; otherwise one under a
// temporary name no listing of messages matches (".tessaly-PID-N.tmp", on
// Windows "~tessaly-PID-N.tmp", PID the process's id), put in name. Never
// opens an entry that exists. kNoFile on failure. A temporary whose
// process has died is removed by the next replace_in of its directory:
// only a plain file (on POSIX systems one of this user), never a link, and
// only under such a name.
inline constexpr int kTemporaryNameSize = 48;
[[nodiscard]] File create_temporary_in(Directory *d, char name[kTemporaryNameSize]);
// Gives file, made by create_temporary_in with the name temporary, the
// entry name name of d in its place, unless an entry whose name equals name
// without regard to case exists (then *exists is set) or the system
// refuses: never replaces anything. 0 or -1; on -1 the file keeps its
// temporary name (or stays without one).
[[nodiscard]] int place_new_in(Directory *d, File file, const char *temporary, const char *name, bool *exists);

// Directory listing. Attribute bits as DOS reports them.
enum Attributes : std::uint16_t {
    kAttrReadOnly = 0x01,
    kAttrHidden = 0x02,
    kAttrSystem = 0x04,
    kAttrDirectory = 0x10,
    kAttrArchive = 0x20,
};

struct FindEntry {
    std::uint16_t attributes;
    std::uint16_t date; // DateStamp words of the entry's modification time
    std::uint16_t time;
    std::uint32_t size;
    char name[13]; // 8.3 form, NUL-terminated, upper case
};

struct FindState; // system-defined

// Finds the first entry matching pattern: a path whose last part may hold
// the wildcards * and ?, matched without regard to case. attr_mask selects
// entries as DOS does: plain files always; directories only with
// kAttrDirectory; hidden and system entries only with their bits. Listed
// names that do not fit the 13-byte name are skipped, and so are symbolic
// links (reparse points) among the entries of a wildcard listing. A pattern without
// wildcards names one entry; its name is filled when it fits, else left empty.
// Returns null when nothing matches.
[[nodiscard]] FindState *find_first(const char *pattern, std::uint16_t attr_mask, FindEntry *entry);
// 0 with entry filled, -1 when no entry is left.
[[nodiscard]] int find_next(FindState *state, FindEntry *entry);
void find_close(FindState *state);

// True when path (which ends in kPathSeparator) names the root of a drive or
// file system, which exists without asking the system.
bool is_root_path(const char *path);

// Whether byte-range locks can be asked for.
bool sharing_present();

// True when the process's standard error is a terminal (progress shown
// there only then).
bool stderr_is_terminal();

// The current local time (the test variant of the library can pin it:
// platform/common/test_hooks.h).
void local_time(std::tm *out);

// ---- File identity and metadata (file_meta.cc) ----

// Which file an open handle is: two handles of one file give the same
// identity (POSIX: device and inode; Windows: volume serial and file index).
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t index;
};
// 0 or -1.
[[nodiscard]] int file_identity(File f, FileIdentity *out);

// True when path (its final link not followed) is the open file f.
bool names_file(const char *path, File f);

// What is at path, without following a final symbolic link.
enum class EntryKind { kMissing, kPlainFile, kOther, kUnknown };
// *length is filled for a plain file.
[[nodiscard]] EntryKind entry_kind(const char *path, std::int64_t *length);

// Makes the new plain file path, opened for reading and writing, never
// following a link and never opening what exists (kNoFile then). Its
// permission bits, and where the process may set them (as root) its owner
// and group, are those of the open file like: whoever may change that file
// may change this one.
[[nodiscard]] File create_file_like(const char *path, File like);

// Renames from to to, never replacing anything and following no link: 0,
// 1 when to exists, -1 on another failure.
[[nodiscard]] int rename_no_replace(const char *from, const char *to);

// Writes the directory entry of path through to the disk (so that a file
// just made there survives a power loss); 0 or -1.
[[nodiscard]] int sync_entry(const char *path);

} // namespace tessaly::platform
