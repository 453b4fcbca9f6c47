/*
 * Holds the data and index files of one base open and carries reads and changes to them. Opening
 * for writing goes in a fixed order: data file, lock, index, the test whether the files may be
 * changed, then recovery of the journal. Reading takes none of the lock, test or recovery steps.
 * Changes go through the base's journal, while apply_to_image makes the same kind of change on
 * bytes in memory.
 */
#include "lib/maintenance/base_files.h"

#include "lib/base/journal.h"
#include "lib/base/recovery.h"

#include <algorithm>

namespace tessaly::maint {
namespace {

// The upper bound is the largest count read_at's signed 32-bit result can hold; a negative result
// means failure.
[[nodiscard]] bool read_whole(platform::File f, std::vector<std::uint8_t> *out) {
    out->clear();
    std::int64_t length = platform::file_length(f);
    if (length < 0 || length > 0x7FFFFFFF) return false;
    out->resize(static_cast<std::size_t>(length));
    const std::int32_t got = platform::read_at(f, 0, out->data(), static_cast<std::uint32_t>(length));
    if (got < 0) return false;
    out->resize(static_cast<std::size_t>(got)); // shorter when the file was shortened meanwhile
    return true;
}

// Writes are applied in their order, so a later one wins where two overlap. On 100 bytes, a write
// of 20 at offset 90 grows the vector to 110; a length of 105 then cuts it to 105, which is why
// the length comes last.
void apply_file_to(const FileChange &change, std::vector<std::uint8_t> *bytes) {
    for (const FileWrite &w : change.writes) {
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
    // The unlock needs the handle still open, so it comes before the closes. locked_ is set only
    // after the lock was got, so a refused lock is not released here.
    if (locked_) base::unlock_base_file(data_);
    if (index_ != platform::kNoFile) platform::close_file(index_);
    if (data_ != platform::kNoFile) platform::close_file(data_);
}

OpenStatus BaseFiles::open(const std::string &path, bool for_writing, base::HeaderCheck header) {
    path_ = path;
    unsigned access = for_writing ? platform::kReadWrite : platform::kRead;
    data_ = platform::open_file((path + ".fbd").c_str(), access);
    if (data_ == platform::kNoFile) return OpenStatus::kMissing;
    // Taken before the index can be created and before the files are judged, so another holder of
    // the lock sees neither. Where sharing is not present, no lock is taken.
    if (for_writing && platform::sharing_present()) {
        if (base::lock_base_file(data_) != 0) return OpenStatus::kLocked;
        locked_ = true;
    }
    index_ = platform::open_file((path + ".fbi").c_str(), for_writing ? access | platform::kCreate : access);
    if (index_ == platform::kNoFile && for_writing) return OpenStatus::kFailed;
    if (for_writing) {
        // Asked before recovery, because rolling a journal back writes to these files.
        const base::Distrust distrust = base::distrust_of(data_, index_, header);
        if (distrust == base::Distrust::kOtherNames) return OpenStatus::kLinked;
        if (distrust == base::Distrust::kNotABase) return OpenStatus::kNotABase;
        if (distrust != base::Distrust::kNone) return OpenStatus::kFailed;
    }
    // A change a dead process left half made is rolled back first, as the
    // library does under the same lock.
    if (!for_writing) return OpenStatus::kOk;
    base::RecoveryReport report;
    // The note and the status are separate: a journal set aside leaves a note, yet the open still
    // succeeds when the result is 0.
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

DataWindow BaseFiles::data_window() {
    std::int64_t length = platform::file_length(data_);
    // A length that cannot be had gives an empty window rather than a huge one from the negative
    // number.
    return DataWindow(data_, length < 0 ? 0 : static_cast<std::uint64_t>(length));
}

bool BaseFiles::summarize(BaseSummary *summary, const Progress *progress) {
    std::vector<std::uint8_t> index;
    if (index_ != platform::kNoFile && !read_whole(index_, &index)) return false;
    DataWindow window = data_window();
    window.set_progress(progress);
    *summary = maint::summarize(window, std::move(index));
    return !summary->read_failed;
}

bool BaseFiles::apply_change(const BaseChange &change) {
    return base::apply_base_change(path_, data_, index_, change) == 0;
}

} // namespace tessaly::maint
