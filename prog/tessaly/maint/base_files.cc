#include "prog/tessaly/maint/base_files.h"

#include "lib/base/base_internal.h"
#include "lib/base/journal.h"
#include "lib/base/recovery.h"
#include "platform/common/exact_io.h"

#include <algorithm>

namespace tessaly::maint {
namespace {

bool read_whole(platform::File f, std::vector<std::uint8_t> *out) {
    out->clear();
    std::int64_t length = platform::file_length(f);
    if (length < 0 || length > 0x7FFFFFFF) return false;
    out->resize(static_cast<std::size_t>(length));
    const std::int32_t got = platform::read_at(f, 0, out->data(), static_cast<std::uint32_t>(length));
    if (got < 0) return false;
    out->resize(static_cast<std::size_t>(got)); // shorter when the file was shortened meanwhile
    return true;
}

bool write_at(platform::File f, const FileWrite &w) {
    return w.bytes.size() <= platform::kLastAddressable &&
           platform::write_exact(f, w.offset, w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size())) == 0;
}

// The change made to f, its writes handed to the journal's step as file.
bool apply_file(platform::File f, const FileChange &change, base::Journal *journal, int file) {
    for (const FileWrite &w : change.writes) {
        if (!write_at(f, w)) return false;
        journal->wrote(file, static_cast<std::uint32_t>(w.offset), w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()));
    }
    if (change.length && platform::set_file_length(f, *change.length) != 0) return false;
    platform::flush_file(f);
    return true;
}

// Must give the same bytes as apply_file, hence the same order: writes first, then the length.
void apply_file_to(const FileChange &change, std::vector<std::uint8_t> *bytes) {
    for (const FileWrite &w : change.writes) {
        // Makes room before the copy, filling a gap with zeros: 20 bytes written at 110 into a
        // 100-byte image make it 130 long, with 100 to 109 zero.
        if (bytes->size() < w.offset + w.bytes.size()) bytes->resize(w.offset + w.bytes.size());
        std::copy(w.bytes.begin(), w.bytes.end(), bytes->begin() + w.offset);
    }
    if (change.length) bytes->resize(*change.length);
}

} // namespace

void apply_to_image(const BaseChange &change, BaseImage *image) {
    apply_file_to(change.index, &image->index);
    apply_file_to(change.data, &image->data);
}

BaseFiles::~BaseFiles() {
    if (locked_) (void)platform::unlock_region(data_, 0, 1); // the close below ends it anyway
    if (index_ != platform::kNoFile) platform::close_file(index_);
    if (data_ != platform::kNoFile) platform::close_file(data_);
}

OpenStatus BaseFiles::open(const std::string &path, bool for_writing, base::HeaderCheck header) {
    path_ = path;
    unsigned access = for_writing ? platform::kReadWrite : platform::kRead;
    data_ = platform::open_file((path + ".fbd").c_str(), access);
    if (data_ == platform::kNoFile) return OpenStatus::kMissing;
    if (for_writing && platform::sharing_present() != 0) {
        if (platform::lock_region(data_, 0, 1) != 0) return OpenStatus::kLocked;
        locked_ = true;
    }
    index_ = platform::open_file((path + ".fbi").c_str(), for_writing ? access | platform::kCreate : access);
    if (index_ == platform::kNoFile && for_writing) return OpenStatus::kFailed;
    if (for_writing) {
        const base::Distrust distrust = base::distrust_of(data_, index_, header);
        if (distrust == base::Distrust::kOtherNames) return OpenStatus::kLinked;
        if (distrust == base::Distrust::kNotABase) return OpenStatus::kNotABase;
        if (distrust != base::Distrust::kNone) return OpenStatus::kFailed;
    }
    // A change a dead process left half made is rolled back first, as the
    // library does under the same lock.
    if (!for_writing) return OpenStatus::kOk;
    base::RecoveryReport report;
    const int recovered = base::recover_base_journal(path, data_, index_, &report);
    if (!report.set_aside_as.empty())
        journal_note_ = base::journal_path(path) + " cannot be applied: " + report.why + "; set aside as " + report.set_aside_as +
                        ", the base left as it was";
    else if (recovered != 0 && !report.why.empty())
        journal_note_ = base::journal_path(path) + " cannot be used: " + report.why;
    return recovered == 0 ? OpenStatus::kOk : OpenStatus::kFailed;
}

base::JournalVerdict BaseFiles::examine_journal(std::string *why) {
    return base::examine_journal(base::journal_path(path_), data_, index_, why);
}

bool BaseFiles::load(BaseImage *image) {
    if (!read_whole(data_, &image->data)) return false;
    // Cleared first, so that without an index file no entries from an earlier load remain.
    image->index.clear();
    return index_ == platform::kNoFile || read_whole(index_, &image->index);
}

DataWindow BaseFiles::data_window() {
    std::int64_t length = platform::file_length(data_);
    return DataWindow(data_, length < 0 ? 0 : static_cast<std::uint64_t>(length));
}

bool BaseFiles::summarize(BaseSummary *summary, Progress *progress) {
    std::vector<std::uint8_t> index;
    // The index is read whole into memory, while the data file is reached through a window.
    if (index_ != platform::kNoFile && !read_whole(index_, &index)) return false;
    DataWindow window = data_window();
    window.set_progress(progress);
    *summary = maint::summarize(window, std::move(index));
    return !summary->read_failed;
}

namespace {

// Saves in the journal every byte of file the change overwrites or cuts off.
bool save_overwritten(base::Journal *journal, int file, platform::File f, const FileChange &change) {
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
bool declare_writes(base::Journal *journal, int file, const FileChange &change) {
    for (const FileWrite &w : change.writes)
        if (w.offset + w.bytes.size() > 0xFFFFFFFEu ||
            journal->will_write(file, w.offset, static_cast<std::uint32_t>(w.bytes.size())) != 0)
            return false;
    return !change.length || journal->will_cut(file, *change.length) == 0;
}

} // namespace

bool BaseFiles::apply_change(const BaseChange &change) {
    base::Journal journal;
    journal.attach(base::journal_path(path_), data_, index_);
    // A power loss as well as a crash leaves the old base or the new one.
    journal.set_durable(true);
    journal.begin_batch();
    if (journal.begin_step() != 0 || !save_overwritten(&journal, base::kDataFile, data_, change.data) ||
        !save_overwritten(&journal, base::kIndexFile, index_, change.index) ||
        !declare_writes(&journal, base::kDataFile, change.data) ||
        !declare_writes(&journal, base::kIndexFile, change.index) || journal.flush() != 0) {
        // Nothing of the base was changed yet.
        if (journal.in_step()) journal.undo_step();
        journal.end_batch();
        return false;
    }
    if (!apply_file(index_, change.index, &journal, base::kIndexFile) ||
        !apply_file(data_, change.data, &journal, base::kDataFile)) {
        // Back to the base as it was; when even that fails, the journal
        // stays for the next taker of the lock to roll back.
        if (journal.undo_step() == 0) journal.end_batch();
        return false;
    }
    return journal.commit_step() == 0 && journal.end_batch() == 0;
}

} // namespace tessaly::maint
