// Files, directories, handles and byte-range locks held in memory. Names
// match without regard to ASCII case, as on the system layers; a path's
// directory is everything before its last '/'.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/common/ascii.h"
#include "platform/common/temporary_names.h"
#include "platform/common/test_hooks.h"
#include "platform/common/wildcards.h"
#include "platform/memory/memory_files.h"
#include "platform/platform.h"
#include "platform/read_ahead.h"

namespace tessaly::platform {

// A file or directory, apart from its name. The name table and the open handles share it through
// shared_ptr, so a file deleted or replaced while open keeps its bytes until the last handle on it
// closes.
struct Node {
    bool directory = false;
    std::string bytes;
    // Numbers come from State::next_inode, and recorded changes refer to a node by this number
    // rather than by its path.
    std::uint64_t inode = 0; // what file_identity reports; kept by a reinstalled image
};

// The matches of one wildcard search, copied when it starts, so files made or deleted during the
// walk neither disturb it nor show up in it.
struct FindState {
    std::vector<FindEntry> entries;
    // Index of the entry find_next hands out next. find_first has already given out entry 0 and
    // sets this to 1.
    std::size_t next = 0;
};

struct Directory {
    // Carries the spelling stored in the name table, not the caller's, and has no trailing slash
    // unless it is the root. The *_in functions append '/' and the name to it.
    std::string path; // as the directory is named in memory
    int deletion_result = -1; // of the deletion start_delete_in ran
};

namespace {

struct Handle {
    std::shared_ptr<Node> node;
    std::string path;
    // Moved only by read_file, write_file and seek_file; read_at, write_at and write_pieces_at
    // leave it alone. It may lie past the end of the file.
    std::uint32_t position = 0;
    bool readable = false, writable = false;
};

// A locked range, half open: start is in it, end is not. The ends are 64-bit so that offset
// 0xFFFFFFFF with length 1 ends at 0x100000000 instead of wrapping to 0.
struct HeldRange {
    // A plain pointer, valid because the holder's handle owns the node. close_file therefore drops
    // the locks of a handle before the handle itself.
    const Node *node;
    File holder;
    std::uint64_t start, end;
};

struct State {
    std::map<std::string, std::shared_ptr<Node>> nodes; // by exact path
    std::map<File, Handle> handles;
    std::vector<HeldRange> locks;
    // The highest end offset asked for through each path, kept apart from the file so that it
    // outlasts truncation, deletion and closing.
    std::map<std::string, std::size_t> furthest; // by path as opened
    // Counts up and is not reused before reset, so a closed handle's number finds nothing rather
    // than another file.
    File next_handle = 3;
    std::uint64_t next_inode = 1;
    bool recording = false;
    std::vector<memory::Change> changes;
};

// Built on first use, so it is ready even for a call made while other static objects are still
// being initialised.
State &state() {
    static State s;
    return s;
}

std::shared_ptr<Node> new_node(bool directory) {
    auto node = std::make_shared<Node>();
    node->directory = directory;
    node->inode = state().next_inode++;
    return node;
}

// Notes a change while recording; every caller has made the change already.
void record(memory::Change change) {
    State &s = state();
    if (s.recording) s.changes.push_back(std::move(change));
}

// Checks for recording before anything else, which spares every ordinary write a copy of its
// bytes. The kind stays at Change's default.
void record_write(const Node &node, std::uint64_t offset, const void *bytes, std::size_t count) {
    if (!state().recording) return;
    memory::Change c;
    c.inode = node.inode;
    c.offset = offset;
    c.bytes.assign(static_cast<const char *>(bytes), count);
    record(std::move(c));
}

// The new length travels in the offset field.
void record_length(const Node &node, std::uint64_t length) {
    memory::Change c;
    c.kind = memory::Change::Kind::kLength;
    c.inode = node.inode;
    c.offset = length;
    record(std::move(c));
}

void record_name(memory::Change::Kind kind, std::uint64_t inode, const std::string &path, const std::string &to = {}) {
    memory::Change c;
    c.kind = kind;
    c.inode = inode;
    c.path = path;
    c.to = to;
    record(std::move(c));
}

bool same_name(const std::string &a, const std::string &b) { return ascii::equal_ignoring_case(std::string_view(a), std::string_view(b)); }

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The exact path when it exists, else the smallest path equal but for case.
std::map<std::string, std::shared_ptr<Node>>::iterator lookup(const std::string &path) {
    auto &nodes = state().nodes;
    auto it = nodes.find(path);
    if (it != nodes.end()) return it;
    for (auto i = nodes.begin(); i != nodes.end(); ++i)
        if (same_name(i->first, path)) return i;
    return nodes.end();
}

// A path with no '/' or only a leading one has an empty directory part and counts as having a
// parent. For "a/b/c", "a/b" must exist and be a directory.
bool parent_exists(const std::string &path) {
    const std::string dir = directory_of(path);
    if (dir.empty()) return true;
    auto it = lookup(dir);
    return it != state().nodes.end() && it->second->directory;
}

// The pointer stays good while other files are opened or closed, since map elements do not move;
// it dies when f itself is closed.
Handle *handle_of(File f) {
    auto &handles = state().handles;
    auto it = handles.find(f);
    return it == handles.end() ? nullptr : &it->second;
}

// Fills entry when the mask admits the node. Hidden, system and directory each need their bit in
// mask, while a plain file passes even with mask 0. A hidden directory asked for with
// kAttrDirectory alone is refused because its hidden bit is left over.
bool describe(const std::string &name, const Node &node, std::uint16_t mask, FindEntry *entry) {
    std::uint16_t attributes = node.directory ? kAttrDirectory : kAttrArchive;
    if (name[0] == '.') attributes |= kAttrHidden;
    const std::uint16_t selective = kAttrHidden | kAttrSystem | kAttrDirectory;
    if ((attributes & selective & ~mask) != 0) return false;
    *entry = FindEntry{};
    entry->attributes = attributes;
    // The shift binds before the or, giving 1 | 32 = 33, the same date for every entry.
    entry->date = 1 | 1 << 5;
    // The size field has 32 bits, so a larger size is reported as the largest value it can hold.
    entry->size = node.bytes.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(node.bytes.size());
    // A name that does not fit with its terminating zero leaves the field empty instead of cut
    // short. find_first filters such names out of wildcard searches, so this arises only for an
    // exact name.
    if (name.size() < sizeof entry->name)
        for (std::size_t i = 0; i < name.size(); ++i) entry->name[i] = ascii::to_upper(name[i]);
    return true;
}

// Makes room for count bytes at offset: false (nothing changed) past the
// size of the disk or when memory runs out.
bool make_room(Handle &h, std::uint64_t offset, std::uint64_t count) {
    const std::uint64_t end = offset + count;
    std::size_t &furthest = state().furthest[h.path];
    // Noted before the size check, so furthest_write also shows how far a refused write tried to
    // reach.
    if (end > furthest) furthest = static_cast<std::size_t>(end);
    if (end > memory::kDiskSize) return false;
    try {
        // resize fills any gap with zero bytes. Writing 4 bytes at 20 into a 10-byte file gives
        // end 24: the file grows to 24 bytes, and bytes 10 to 19 read as zero.
        if (h.node->bytes.size() < end) h.node->bytes.resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace

// Opens an existing file under whatever case it was stored, or makes it when kCreate is set and
// its directory exists. Directories are refused. kTruncate empties the shared node at once, so
// other handles on the file see it empty too.
File open_file(const char *path, unsigned flags) {
    if (path == nullptr || *path == '\0') return kNoFile;
    if (fault_due(FaultKind::kOpen)) return kNoFile;
    try {
        State &s = state();
        auto it = lookup(path);
        std::shared_ptr<Node> node;
        if (it != s.nodes.end()) {
            if (it->second->directory) return kNoFile;
            node = it->second;
            if ((flags & kTruncate) != 0) {
                node->bytes.clear();
                record_length(*node, 0);
            }
        } else {
            if ((flags & kCreate) == 0 || !parent_exists(path)) return kNoFile;
            node = new_node(false);
            s.nodes[path] = node;
            record_name(memory::Change::Kind::kCreate, node->inode, path);
        }
        const File f = s.next_handle++;
        // Keeps the path as the caller spelled it, which may differ in case from the stored name.
        // furthest is keyed by this spelling.
        s.handles[f] = Handle{node, path, 0, (flags & kRead) != 0, (flags & kWrite) != 0};
        return f;
    } catch (const std::bad_alloc &) {
        return kNoFile;
    }
}

// The memory file system has no links: every file has one name.
int link_count(File f) { return state().handles.count(f) != 0 ? 1 : -1; }

void close_file(File f) {
    State &s = state();
    // Closing releases every lock taken through this handle; locks that other handles hold on the
    // same file stay.
    std::erase_if(s.locks, [f](const HeldRange &r) { return r.holder == f; });
    s.handles.erase(f);
}

std::int32_t read_file(File f, void *buffer, std::uint16_t count) {
    Handle *h = handle_of(f);
    if (h == nullptr || !h->readable || (buffer == nullptr && count != 0)) return -1;
    // Asked after the argument checks, so a call refused for a bad handle or buffer does not count
    // towards the nth call at which an armed fault fires.
    if (fault_due(FaultKind::kRead)) return -1;
    const std::string &bytes = h->node->bytes;
    // The position can be past the end after a seek. Returning here also keeps the subtraction
    // below from wrapping.
    if (h->position >= bytes.size()) return 0;
    // A read is cut at the end of the file: at position 95 of 100 bytes, a request for 10 returns
    // 5.
    const std::size_t n = std::min<std::size_t>(count, bytes.size() - h->position);
    std::memcpy(buffer, bytes.data() + h->position, n);
    h->position += static_cast<std::uint32_t>(n);
    return static_cast<std::int32_t>(n);
}

std::int32_t write_file(File f, const void *buffer, std::uint16_t count) {
    Handle *h = handle_of(f);
    if (h == nullptr || !h->writable || (buffer == nullptr && count != 0)) return -1;
    if (fault_due(FaultKind::kWrite)) return -1;
    if (!make_room(*h, h->position, count)) return -1;
    if (count != 0) std::memcpy(h->node->bytes.data() + h->position, buffer, count);
    record_write(*h->node, h->position, buffer, count);
    // Reached only when the whole write succeeded, so a failed write leaves the position where it
    // was.
    h->position += count;
    return count;
}

// Reads without using or moving the handle's position. It returns fewer bytes than asked at the
// end of the file and 0 beyond it; read_exact turns such a short count into a failure.
std::int32_t read_at(File f, std::uint32_t offset, void *buffer, std::uint32_t count) {
    Handle *h = handle_of(f);
    // The sum is taken in 64 bits so that it cannot wrap. A range may end at 2147483647 at the
    // latest, so offset 0x7FFFFFFF with count 1 is refused.
    if (h == nullptr || !h->readable || (buffer == nullptr && count != 0) ||
        std::uint64_t{offset} + count > INT32_MAX)
        return -1;
    if (fault_due(FaultKind::kRead)) return -1;
    const std::string &bytes = h->node->bytes;
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(count, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<std::int32_t>(n);
}

// Writes all of count or nothing, extending the file when needed, and leaves the handle's position
// alone.
std::int32_t write_at(File f, std::uint32_t offset, const void *buffer, std::uint32_t count) {
    Handle *h = handle_of(f);
    if (h == nullptr || !h->writable || (buffer == nullptr && count != 0) ||
        std::uint64_t{offset} + count > INT32_MAX)
        return -1;
    if (fault_due(FaultKind::kWrite)) return -1;
    if (!make_room(*h, offset, count)) return -1;
    if (count != 0) std::memcpy(h->node->bytes.data() + offset, buffer, count);
    record_write(*h->node, offset, buffer, count);
    return static_cast<std::int32_t>(count);
}

// One write fault for the whole call, as the system's gathered write makes
// one call.
std::int32_t write_pieces_at(File f, std::uint32_t offset, const Piece *pieces, int count) {
    Handle *h = handle_of(f);
    if (h == nullptr || !h->writable || count < 0 || (pieces == nullptr && count != 0)) return -1;
    // Every piece is checked and the lengths summed before anything is changed, so a bad piece
    // late in the list cannot leave half a write behind.
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].bytes == nullptr && pieces[i].count != 0) return -1;
        total += pieces[i].count;
    }
    if (offset + total > INT32_MAX) return -1;
    if (fault_due(FaultKind::kWrite)) return -1;
    if (!make_room(*h, offset, total)) return -1;
    // Taken only after make_room, because growing the string can move its storage.
    auto *at = h->node->bytes.data() + offset;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].count != 0) std::memcpy(at, pieces[i].bytes, pieces[i].count);
        at += pieces[i].count;
    }
    // Recorded from the file itself, where the pieces now lie end to end, so the whole call
    // appears as one change, like a single write_at.
    record_write(*h->node, offset, h->node->bytes.data() + offset, static_cast<std::size_t>(total));
    return static_cast<std::int32_t>(total);
}

// Moves the position and returns it, or returns -1 with the position unchanged. In a 100-byte
// file, kEnd with offset -20 gives 80, while -120 would be negative and is refused. Targets past
// the end are allowed and do not lengthen the file.
std::int32_t seek_file(File f, std::int32_t offset, Whence whence) {
    Handle *h = handle_of(f);
    if (h == nullptr) return -1;
    if (fault_due(FaultKind::kSeek)) return -1;
    std::int64_t base = 0;
    if (whence == Whence::kCurrent) base = h->position;
    else if (whence == Whence::kEnd) base = static_cast<std::int64_t>(h->node->bytes.size());
    const std::int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return -1;
    h->position = static_cast<std::uint32_t>(target);
    return static_cast<std::int32_t>(target);
}

std::int32_t tell_file(File f) {
    Handle *h = handle_of(f);
    return h == nullptr ? -1 : static_cast<std::int32_t>(h->position);
}

void flush_file(File) {}

std::int64_t file_length(File f) {
    Handle *h = handle_of(f);
    return h == nullptr ? -1 : static_cast<std::int64_t>(h->node->bytes.size());
}

// Nothing needs flushing in memory; the call matters for the recording, where it marks which
// writes came before the sync.
int sync_file(File f) {
    Handle *h = handle_of(f);
    if (h == nullptr) return -1;
    record_name(memory::Change::Kind::kSyncFile, h->node->inode, h->path);
    return 0;
}

// One boot: memory does not outlive the process.
void boot_id(std::uint8_t out[kBootIdSize]) { std::memset(out, 0x5A, kBootIdSize); }

bool same_boot(const std::uint8_t a[kBootIdSize], const std::uint8_t b[kBootIdSize]) {
    return std::memcmp(a, b, kBootIdSize) == 0;
}

int set_file_length(File f, std::uint32_t length) {
    Handle *h = handle_of(f);
    if (h == nullptr || !h->writable) return -1;
    if (fault_due(FaultKind::kWrite)) return -1;
    // Room is asked for only when the file grows, with count 0 so that the end equals length.
    // Shrinking leaves the furthest mark as it was.
    if (length > h->node->bytes.size() && !make_room(*h, length, 0)) return -1;
    h->node->bytes.resize(length);
    record_length(*h->node, length);
    return 0;
}

// Fails at once on a conflict instead of waiting. The node is compared, not the handle, so two
// handles on one file exclude each other, and so do two overlapping locks through the same handle.
int lock_region(File f, std::uint32_t offset, std::uint32_t length) {
    Handle *h = handle_of(f);
    if (h == nullptr || length == 0) return -1;
    if (fault_due(FaultKind::kLock)) return -1;
    const std::uint64_t start = offset, end = start + length;
    State &s = state();
    // Half-open ranges overlap when each starts before the other ends: [0, 10) and [10, 20) can
    // both be held, [0, 10) and [9, 20) cannot.
    for (const HeldRange &r : s.locks)
        if (r.node == h->node.get() && start < r.end && r.start < end) return -1;
    try {
        s.locks.push_back({h->node.get(), f, start, end});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// Releases only a range locked through this same handle with exactly these bounds. After locking
// 10 bytes at 100, unlocking 5 bytes at 100 fails and the lock stays whole.
int unlock_region(File f, std::uint32_t offset, std::uint32_t length) {
    auto &locks = state().locks;
    const std::uint64_t start = offset, end = start + length;
    auto it = std::find_if(locks.begin(), locks.end(),
                           [&](const HeldRange &r) { return r.holder == f && r.start == start && r.end == end; });
    if (it == locks.end()) return -1;
    locks.erase(it);
    return 0;
}

// Every lock here is of one process, which the platform names as a lock of
// an open file description: -1.
long lock_holder(File f, std::uint32_t offset, std::uint32_t length) {
    Handle *h = handle_of(f);
    if (h == nullptr) return 0;
    const std::uint64_t start = offset, end = start + length;
    for (const HeldRange &r : state().locks)
        if (r.node == h->node.get() && start < r.end && r.start < end) return -1;
    return 0;
}

// Makes one level only: the parent must already exist, and a file or directory of that name in any
// case makes it fail.
int make_directory(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    try {
        if (lookup(path) != state().nodes.end() || !parent_exists(path)) return -1;
        auto node = new_node(true);
        state().nodes[path] = node;
        record_name(memory::Change::Kind::kCreate, node->inode, path);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int delete_file(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    auto it = lookup(path);
    if (it == state().nodes.end() || it->second->directory) return -1;
    // Recorded before the erase, because it->first and the inode are read through the iterator,
    // which the erase invalidates.
    record_name(memory::Change::Kind::kDelete, it->second->inode, it->first);
    state().nodes.erase(it); // open handles keep the node, as an unlinked file
    return 0;
}

// Everything is on device 1, so the inode alone tells files apart. It still answers for an open
// file whose name has been deleted.
int file_identity(File f, FileIdentity *out) {
    Handle *h = handle_of(f);
    if (h == nullptr) return -1;
    out->device = 1;
    out->index = h->node->inode;
    return 0;
}

// Compares nodes, not names: after delete_file or replace_in, a handle opened earlier no longer
// matches the path, even if a new file stands there.
bool names_file(const char *path, File f) {
    Handle *h = handle_of(f);
    auto it = lookup(path);
    return h != nullptr && it != state().nodes.end() && it->second == h->node;
}

// Directories count as kOther. The length is written only for a plain file, so the caller's
// variable is untouched in the other cases.
EntryKind entry_kind(const char *path, std::int64_t *length) {
    auto it = lookup(path);
    if (it == state().nodes.end()) return EntryKind::kMissing;
    if (it->second->directory) return EntryKind::kOther;
    if (length != nullptr) *length = static_cast<std::int64_t>(it->second->bytes.size());
    return EntryKind::kPlainFile;
}

// like only has to be an open handle; nothing is taken from it. The lookup comes first because
// open_file with kCreate would otherwise open an existing file.
File create_file_like(const char *path, File like) {
    if (handle_of(like) == nullptr || lookup(path) != state().nodes.end()) return kNoFile;
    return open_file(path, kReadWrite | kCreate);
}

// Returns 0 when renamed, 1 when the target name is taken and -1 on other failures. Names match
// without case, so renaming "a.txt" to "A.TXT" finds the file itself as the target and returns 1.
int rename_no_replace(const char *from, const char *to) {
    try {
        auto it = lookup(from);
        if (it == state().nodes.end()) return -1;
        if (lookup(to) != state().nodes.end()) return 1;
        if (!parent_exists(to)) return -1;
        // Holds the node across the erase below, which drops the table's reference to it. Open
        // handles stay valid, since the node and its inode do not change.
        std::shared_ptr<Node> node = it->second;
        record_name(memory::Change::Kind::kRename, node->inode, it->first, to);
        state().nodes.erase(it);
        state().nodes[to] = node;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Records the path alone, with inode 0, and does not check that anything exists under it.
int sync_entry(const char *path) {
    if (path == nullptr) return -1;
    record_name(memory::Change::Kind::kSyncEntry, 0, path);
    return 0;
}

namespace {

// A name must be a single component: a '/' in it would reach outside the directory.
bool usable(const Directory *d, const char *name) {
    return d != nullptr && name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr;
}

} // namespace

Directory *open_directory(const char *path) {
    if (path == nullptr || *path == '\0') return nullptr;
    // Stored directory names carry no trailing slash, so "data//" is looked up as "data". The size
    // check keeps "/" from becoming empty.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    auto it = lookup(name);
    if (it == state().nodes.end() || !it->second->directory) return nullptr;
    return new (std::nothrow) Directory{it->first};
}

void close_directory(Directory *d) { delete d; }

// Sets length only when the open succeeded and the caller asked for it.
File open_in(Directory *d, const char *name, unsigned flags, std::int64_t *length) {
    if (!usable(d, name)) return kNoFile;
    const File f = open_file((d->path + '/' + name).c_str(), flags);
    if (f != kNoFile && length != nullptr) *length = file_length(f);
    return f;
}

// Gives take each plain file that matches and has at least shortest bytes, until take returns
// false. Mask 0 leaves out directories and names starting with a dot, and names arrive in upper
// case. Finding nothing still returns 0.
int list_in(Directory *d, const char *pattern, std::uint32_t shortest, bool (*take)(const char *name, void *context),
            void *context) {
    if (d == nullptr || pattern == nullptr || take == nullptr) return -1;
    FindEntry entry{};
    // A wildcard search copies its matches here, so take may delete or create files in the
    // directory while the loop runs.
    FindState *find = find_first((d->path + '/' + pattern).c_str(), 0, &entry);
    for (bool more = find != nullptr; more; more = find_next(find, &entry) == 0)
        if (entry.size >= shortest && !take(entry.name, context)) break;
    find_close(find);
    return 0;
}

// Sets exists to tell a taken name from any other failure, which is what lets create_temporary_in
// decide whether another name is worth trying.
File create_new_in(Directory *d, const char *name, bool *exists) {
    if (exists != nullptr) *exists = false;
    if (!usable(d, name)) return kNoFile;
    const std::string path = d->path + '/' + name;
    if (lookup(path) != state().nodes.end()) {
        if (exists != nullptr) *exists = true;
        return kNoFile;
    }
    return open_file(path.c_str(), kReadWrite | kCreate);
}

int delete_in(Directory *d, const char *name) {
    if (!usable(d, name)) return -1;
    return delete_file((d->path + '/' + name).c_str());
}

// Every deletion runs at once; its result waits for finish_delete_in.
void start_delete_in(Directory *d, const char *name) {
    if (d != nullptr) d->deletion_result = delete_in(d, name);
}

bool delete_done_in(Directory *) { return true; }

int finish_delete_in(Directory *d) { return d == nullptr ? -1 : d->deletion_result; }

// A new node under the name: handles open on the old file keep the old
// bytes, as after a rename over it.
int replace_in(Directory *d, const char *name, const void *bytes, std::uint32_t count) {
    if (!usable(d, name) || (bytes == nullptr && count != 0) || count > memory::kDiskSize) return -1;
    if (fault_due(FaultKind::kOpen)) return -1;
    try {
        std::string path = d->path + '/' + name;
        auto it = lookup(path);
        if (it != state().nodes.end()) {
            if (it->second->directory) return -1;
            // Keeps the stored spelling, so replacing "BASE.DAT" where "base.dat" exists changes
            // that entry instead of adding a second one that differs only in case.
            path = it->first;
        }
        auto node = new_node(false);
        node->bytes.assign(static_cast<const char *>(bytes), count);
        // Recorded as the system layers make it: a durable new file renamed
        // over the name.
        const std::string temporary = path + ".replacing";
        // The temporary name exists only in the recorded changes; in the name table the new node
        // goes straight under its final path.
        record_name(memory::Change::Kind::kCreate, node->inode, temporary);
        record_write(*node, 0, bytes, count);
        record_name(memory::Change::Kind::kSyncFile, node->inode, temporary);
        record_name(memory::Change::Kind::kRename, node->inode, temporary, path);
        state().nodes[path] = node;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

bool entry_in(Directory *d, const char *name) {
    return usable(d, name) && lookup(d->path + '/' + name) != state().nodes.end();
}

File create_temporary_in(Directory *d, char name[kTemporaryNameSize]) {
    // Shared by all directories and not set back by memory::reset, so names keep advancing:
    // ".tessaly-1-0.tmp", then ".tessaly-1-1.tmp".
    static unsigned counter = 0;
    if (d == nullptr || name == nullptr) return kNoFile;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_name(".tessaly-", 1, counter++, name);
        bool exists = false;
        const File f = create_new_in(d, name, &exists);
        // Only a taken name leads to another attempt; any other failure would repeat under the
        // next name and is returned at once.
        if (f != kNoFile || !exists) return f;
    }
    return kNoFile;
}

// Moves the temporary file to its final name only if that name is free. The node moves unchanged,
// so a handle open on the temporary goes on working. A taken name returns -1 with exists set,
// unlike rename_no_replace, which returns 1.
int place_new_in(Directory *d, File /*file*/, const char *temporary, const char *name, bool *exists) {
    if (exists != nullptr) *exists = false;
    if (!usable(d, temporary) || !usable(d, name)) return -1;
    if (fault_due(FaultKind::kOpen)) return -1;
    try {
        auto from = lookup(d->path + '/' + temporary);
        if (from == state().nodes.end() || from->second->directory) return -1;
        const std::string to = d->path + '/' + name;
        if (lookup(to) != state().nodes.end()) {
            if (exists != nullptr) *exists = true;
            return -1;
        }
        std::shared_ptr<Node> node = from->second;
        record_name(memory::Change::Kind::kRename, node->inode, from->first, to);
        state().nodes.erase(from);
        state().nodes[to] = node;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Starts a search and fills in its first match. The caller passes the result to find_next and must
// release it with find_close; null means no match or a failure.
FindState *find_first(const char *pattern, std::uint16_t attr_mask, FindEntry *entry) {
    if (pattern == nullptr || entry == nullptr) return nullptr;
    try {
        const std::string path = pattern;
        const std::string last = name_of(path);
        if (last.empty()) return nullptr;
        auto found = std::make_unique<FindState>();
        if (!has_wildcards(last.c_str())) {
            auto it = lookup(path);
            if (it == state().nodes.end() || !describe(name_of(it->first), *it->second, attr_mask, entry))
                return nullptr;
            // An exact name has one match, already in entry. The returned state holds no entries,
            // so the first find_next reports the end.
            return found.release();
        }
        const std::string dir = directory_of(path);
        for (const auto &[name, node] : state().nodes) {
            if (!same_name(directory_of(name), dir)) continue;
            const std::string leaf = name_of(name);
            FindEntry e;
            if (leaf.size() < sizeof e.name && wildcard_match(last.c_str(), leaf.c_str()) &&
                describe(leaf, *node, attr_mask, &e))
                found->entries.push_back(e);
        }
        if (found->entries.empty()) return nullptr;
        *entry = found->entries[0];
        found->next = 1;
        return found.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The parameter state hides the function state() here; the search works on its own copied entries
// and needs nothing from the name table.
int find_next(FindState *state, FindEntry *entry) {
    if (state == nullptr || entry == nullptr || state->next >= state->entries.size()) return -1;
    *entry = state->entries[state->next++];
    return 0;
}

void find_close(FindState *state) { delete state; }

bool is_root_path(const char *path) { return path != nullptr && std::strcmp(path, "/") == 0; }

bool sharing_present() { return true; }

// A fixed moment unless pinned: runs repeat exactly.
void local_time(std::tm *out) {
    // pinned_time fills out itself when the clock is pinned, so nothing remains to be done.
    if (out == nullptr || pinned_time(out)) return;
    *out = std::tm{};
    // Years count from 1900 and months from 0, which makes this 2 January 2026, 03:04:06.
    out->tm_year = 126;
    out->tm_mon = 0;
    out->tm_mday = 2;
    out->tm_hour = 3;
    out->tm_min = 4;
    out->tm_sec = 6;
}

// Files in memory need no read-ahead.
struct ReadAhead {};
// There is no reader to start, so the handle is null, and the two functions below ignore what they
// are given.
ReadAhead *start_read_ahead(const char *, std::vector<std::string>, std::size_t) { return nullptr; }
void read_ahead_reached(ReadAhead *, std::size_t) {}
void stop_read_ahead(ReadAhead *) {}

// No terminal in memory: the toolkit's engine shows no progress.
bool stderr_is_terminal() { return false; }

namespace memory {

// Empties the disk and closes every handle. Numbering starts over too, so a handle number kept
// from before may later name a different file.
void reset() {
    State &s = state();
    s.nodes.clear();
    s.handles.clear();
    s.locks.clear();
    s.furthest.clear();
    s.next_handle = 3;
    s.next_inode = 1;
    s.recording = false;
    s.changes.clear();
}

// Puts a file in place directly, without recording it or checking its directory. An existing entry
// of exactly this path gets a new node, and handles on the old one keep the old bytes.
void put_file(const std::string &path, const std::string &bytes) {
    auto node = new_node(false);
    node->bytes = bytes;
    state().nodes[path] = node;
}

void put_directory(const std::string &path) { state().nodes[path] = new_node(true); }

// Copies the disk as two maps, names to inodes and inodes to contents. Files that are open but no
// longer have a name are left out.
Image image() {
    Image out;
    for (const auto &[path, node] : state().nodes) {
        out.names[path] = node->inode;
        out.files[node->inode] = {node->directory, node->bytes};
    }
    return out;
}

// Replaces the whole disk with the image. It starts from reset, so open handles, locks, furthest
// marks and any recording are gone afterwards.
void install(const Image &image) {
    reset();
    State &s = state();
    std::map<std::uint64_t, std::shared_ptr<Node>> made;
    for (const auto &[inode, file] : image.files) {
        auto node = std::make_shared<Node>();
        node->directory = file.directory;
        node->bytes = file.bytes;
        node->inode = inode;
        made[inode] = node;
        // Keeps new numbers clear of the installed ones: after inodes 2 and 7, the next file made
        // gets 8.
        if (inode >= s.next_inode) s.next_inode = inode + 1;
    }
    for (const auto &[path, inode] : image.names) {
        // A name whose inode has no entry in files is dropped instead of pointing at nothing.
        auto it = made.find(inode);
        if (it != made.end()) s.nodes[path] = it->second;
    }
}

void start_recording() {
    state().changes.clear();
    state().recording = true;
}

std::vector<Change> stop_recording() {
    state().recording = false;
    // Hands the list over without copying it; start_recording clears whatever is left before the
    // next use.
    return std::move(state().changes);
}

std::size_t changes_recorded() { return state().changes.size(); }

// Looks for the exact path only, with no fallback to another case as lookup has, so a test must
// give the stored spelling.
bool file_bytes(const std::string &path, std::string *bytes) {
    auto it = state().nodes.find(path);
    if (it == state().nodes.end() || it->second->directory) return false;
    *bytes = it->second->bytes;
    return true;
}

int open_handles() { return static_cast<int>(state().handles.size()); }

// The path must be spelled as it was when the file was opened. 0 means nothing was noted for that
// spelling.
std::size_t furthest_write(const std::string &path) {
    auto it = state().furthest.find(path);
    return it == state().furthest.end() ? 0 : it->second;
}

} // namespace memory
} // namespace tessaly::platform
