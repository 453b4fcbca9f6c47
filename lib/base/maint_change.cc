// The indexed base's side of maintenance: see maint_change.h.
#include "lib/base/maint_change.h"

#include <algorithm>

#include "lib/base/base_internal.h"
#include "lib/base/journal.h"
#include "platform/common/exact_io.h"

namespace tessaly::base {
namespace {

constexpr std::size_t kCopiedWrite = std::size_t{64} << 10;

[[nodiscard]] bool write_at(platform::File f, const FileWrite &w) {
    // A larger count would wrap in the cast below.
    return w.bytes.size() <= platform::kLargestTransfer &&
           platform::write_exact(f, w.offset, w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size())) == 0;
}

// The change made to f, its writes handed to the journal's step as file.
[[nodiscard]] bool apply_file(platform::File f, const FileChange &change, Journal *journal, int file) {
    for (const FileWrite &w : change.writes) {
        if (!write_at(f, w)) return false;
        // A large write is read back at the commit instead of copied: a
        // copy would double what a pack's step holds.
        if (w.bytes.size() <= kCopiedWrite)
            journal->wrote(file, static_cast<std::uint32_t>(w.offset), w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()));
    }
    if (change.length && platform::set_file_length(f, *change.length) != 0) return false;
    platform::flush_file(f);
    return true;
}

// Saves in the journal every byte of file the change overwrites or cuts off,
// but the spare ranges.
[[nodiscard]] bool save_overwritten(Journal *journal, int file, platform::File f, const FileChange &change) {
    for (const FileWrite &w : change.writes)
        if (journal->save(file, w.offset, static_cast<std::uint32_t>(w.bytes.size())) != 0) return false;
    if (!change.length) return true;
    std::int64_t length = platform::file_length(f);
    if (length < 0) return false;
    if (*change.length >= length) return true;
    // The cut-off part but its spare ranges; its last byte always, so that
    // an undo gives the file its length back.
    const auto end = static_cast<std::uint32_t>(length);
    std::uint32_t at = *change.length;
    for (const FileRange &r : change.spare) {
        const std::uint32_t to = std::min(r.to, end - 1);
        if (r.from < at || r.from >= to) continue;
        if (journal->save(file, at, r.from - at) != 0) return false;
        at = to;
    }
    return journal->save(file, at, end - at) == 0;
}

// Declares the change's writes and cut to the journal (whose commit records
// what they left, for a recovery after a restart to check).
[[nodiscard]] bool declare_writes(Journal *journal, int file, const FileChange &change) {
    for (const FileWrite &w : change.writes)
        if (w.offset + w.bytes.size() > 0xFFFFFFFEu ||
            journal->will_write(file, w.offset, static_cast<std::uint32_t>(w.bytes.size())) != 0)
            return false;
    return !change.length || journal->will_cut(file, *change.length) == 0;
}

} // namespace

int lock_base_file(platform::File data) { return platform::lock_region(data, 0, 1) == 0 ? 0 : -1; }

// Nothing to do when it is refused: closing the file ends the lock.
void unlock_base_file(platform::File data) { (void)platform::unlock_region(data, 0, 1); }

int apply_base_change(const std::string &path, platform::File data, platform::File index, const BaseChange &change) {
    Journal journal;
    journal.attach(base::journal_path(path), data, index);
    // A power loss as well as a crash leaves the old base or the new one.
    journal.set_durable(true);
    journal.begin_batch();
    if (journal.begin_step() != 0 || !save_overwritten(&journal, kDataFile, data, change.data) ||
        !save_overwritten(&journal, kIndexFile, index, change.index) ||
        !declare_writes(&journal, kDataFile, change.data) ||
        !declare_writes(&journal, kIndexFile, change.index) || journal.flush() != 0) {
        // Nothing of the base was changed yet: the change already failed,
        // and what undoing the empty step returns changes nothing of that.
        if (journal.in_step()) (void)journal.undo_step();
        (void)journal.end_batch();
        return -1;
    }
    if (!apply_file(index, change.index, &journal, kIndexFile) ||
        !apply_file(data, change.data, &journal, kDataFile)) {
        // Back to the base as it was; when even that fails, the journal
        // stays for the next taker of the lock to roll back.
        if (journal.undo_step() == 0) (void)journal.end_batch();
        return -1;
    }
    return journal.commit_step() == 0 && journal.end_batch() == 0 ? 0 : -1;
}

} // namespace tessaly::base
