// The two files of an indexed base, opened for maintenance: the data file
// read through a window, the index whole, and, for repair and pack, changed
// in place under the base's region lock, the lock every writer of the
// library takes.
#pragma once

#include <string>

#include "lib/base/trust.h"
#include "lib/base/journal.h"
#include "lib/base/maint_change.h"
#include "platform/platform.h"
#include "lib/maintenance/base_image.h"
#include "lib/maintenance/frame_scan.h"

namespace tessaly::maint {

using base::BaseChange;
using base::FileChange;
using base::FileWrite;

// Applies a change to an image in memory, as apply_change does to the files.
void apply_to_image(const BaseChange &change, BaseImage *image);

enum class OpenStatus {
    kOk,
    kMissing,
    kLocked,
    kFailed,
    kLinked,   // for writing: a file of the base has another name (a hard link)
    kNotABase, // for writing: the data file does not start with a base header
};

class BaseFiles {
public:
    BaseFiles() = default;
    BaseFiles(const BaseFiles &) = delete;
    BaseFiles &operator=(const BaseFiles &) = delete;
    ~BaseFiles();

    // Opens path.fbd and path.fbi. For writing, both are opened read-write
    // (the index created when missing) and the region lock is taken; it is
    // held until the object goes, and nothing is written (nor a journal
    // rolled back) unless both files have no other name and, unless header
    // is kSkip, the data file starts with a plausible base header
    // (lib/base/trust.h). A missing index reads as empty.
    [[nodiscard]] OpenStatus open(const std::string &path, bool for_writing,
                                  base::HeaderCheck header = base::HeaderCheck::kAsk);
    // The data file through a window (see data_window.h); valid while this
    // object is.
    DataWindow data_window();
    // Reads the index whole and walks the data file front to back.
    [[nodiscard]] bool summarize(BaseSummary *summary, const Progress *progress = nullptr);
    // Makes the change as one step of the base's journal
    // (base::apply_base_change). Only for a base opened for writing.
    [[nodiscard]] bool apply_change(const BaseChange &change);
    // What the journal beside the base is, changing nothing (journal.h).
    base::JournalVerdict examine_journal(std::string *why);
    // What open did about a journal it could not use ("" when nothing).
    const std::string &journal_note() const { return journal_note_; }

private:
    std::string journal_note_;
    std::string path_;
    platform::File data_ = platform::kNoFile;
    platform::File index_ = platform::kNoFile;
    bool locked_ = false;
};

} // namespace tessaly::maint
