// The rollback journal beside an indexed base (NAME.fbj): what makes every
// change of the base's two files survive the death of the process making it.
//
// Changes are made in steps. A step first saves the bytes it is about to
// overwrite (save, save_bytes) and writes them to the journal (flush) before
// the files are touched; bytes past a file's length at the start of the step
// need no saving, the step's undo cuts the file back. commit_step then marks
// the step done, carrying notes: small records of what the step changed that
// the files themselves do not yet hold (the base keeps its index and header
// in memory through a locked batch and notes their changes instead).
//
// Steps are grouped in a batch (begin_batch .. end_batch), which is what the
// region lock covers: end_batch empties the journal. The next process that
// takes the region lock finds a journal that is not empty only when the last
// holder died; recover_journal then undoes the step it died in and hands the
// notes of the committed steps to a replay, in order. After a restart of the
// system (a power loss) it undoes every step of the batch instead, which in
// durable mode (sync_file at the points that need it) brings the files back
// to what they were when the batch began.
//
// The journal's own layout: segments, each a 48-byte header (magic, the
// batch's salt, a sequence number, kind, the two files' lengths at the start
// of the step, the writer's boot id, payload size, checksum) and a payload of
// records (type, file, offset, length, bytes). A segment of another batch
// (another salt) or one cut short by a crash ends the journal.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/platform.h"

namespace tessaly::base {

inline constexpr int kJournalFiles = 2;

// What a replay of the committed steps receives. Its outcome is first
// written to the journal as notes of one more commit (summary), then made
// (apply): a recovery cut short by another crash replays to the same end.
class JournalReplay {
public:
    virtual ~JournalReplay() = default;
    // One note of a committed step, in the order written; 0 or -1.
    virtual int note(const std::uint8_t *bytes, std::uint32_t length) = 0;
    // After the last note: notes that lead to the same outcome alone; 0 or -1.
    virtual int summary(std::vector<std::vector<std::uint8_t>> *notes) = 0;
    // Changes the files to the outcome; 0 or -1.
    virtual int apply() = 0;
};

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // The journal's file name and the files it protects (by number, 0 and 1).
    // The journal file is opened (made) at the first flush.
    void attach(const char *path, platform::File file0, platform::File file1);
    void set_files(platform::File file0, platform::File file1);
    // Durable: sync_file wherever a power loss could otherwise leave the
    // files neither before nor after a batch.
    void set_durable(bool on) { durable_ = on; }
    bool durable() const { return durable_; }
    void detach();

    void begin_batch();
    // Measures the files; 0 or -1.
    int begin_step();
    // Saves the current bytes of file at [offset, offset + length) (the part
    // before the file's length at the step's start). 0 or -1.
    int save(int file, std::uint32_t offset, std::uint32_t length);
    // The same with the bytes known to the caller.
    int save_bytes(int file, std::uint32_t offset, const void *bytes, std::uint32_t length);
    // A note for this step's commit.
    int note(const void *bytes, std::uint32_t length);
    // Writes the saved bytes not yet written; call before changing them.
    int flush();
    // Before a write of file at [offset, offset + length) whose bytes are
    // saved: notes how the file grows, then flushes. 0 or -1.
    int will_write(int file, std::uint32_t offset, std::uint32_t length);
    // A file whose growth needs no undo (bytes past its end mean nothing):
    // a step that only grows it writes nothing to the journal.
    void set_growth_harmless(int file) { harmless_[file] = true; }
    // The file's length when the batch began.
    std::uint32_t batch_length(int file) const { return batch_lengths_[file]; }
    // The file's length as this batch's writes left it; 0xFFFFFFFF: not known.
    std::uint32_t known_length(int file) const { return known_[file]; }
    int commit_step();
    // Puts back what the step saved and cuts the files to their lengths at
    // its start; the step then counts as committed with no notes. 0 or -1
    // (the journal then stays for the next taker of the lock to recover).
    int undo_step();
    // The batch is over: durable, the files synced; the journal emptied.
    // -1 only when durable and the disk could not be waited for.
    int end_batch();
    // Leaves the journal as it is for the next taker of the lock to recover
    // (a change that could not be completed and could not be undone).
    void abandon() { broken_ = true; }
    bool in_step() const { return in_step_; }
    bool broken() const { return broken_; }

private:
    int write_segment(std::uint16_t kind, const std::vector<std::uint8_t> &payload);
    int measure(int file);
    int unsaved_part(int file, std::uint32_t offset, std::uint32_t *length);
    int record_image(int file, std::uint32_t offset, const void *bytes, std::uint32_t length);
    bool first_touch(int file, std::uint32_t from, std::uint32_t to);

    char path_[96] = {};
    platform::File files_[kJournalFiles] = {platform::kNoFile, platform::kNoFile};
    platform::File journal_ = platform::kNoFile;
    bool durable_ = false;
    bool in_step_ = false;
    bool broken_ = false;
    bool written_ = false; // the journal holds a segment of this batch
    bool must_sync_ = false;
    bool grows_ = false; // a file the undo must cut back grows in this step
    bool harmless_[kJournalFiles] = {};
    std::uint32_t known_[kJournalFiles] = {0xFFFFFFFFu, 0xFFFFFFFFu}; // lengths in this batch
    std::uint32_t salt_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint32_t position_ = 0;
    std::uint32_t step_lengths_[kJournalFiles] = {};
    std::uint32_t lengths_written_[kJournalFiles] = {}; // in the last segment
    std::uint32_t batch_lengths_[kJournalFiles] = {};
    std::vector<std::uint8_t> images_;   // this step's saved bytes, as records
    std::uint32_t images_written_ = 0;  // bytes of images_ in the journal
    std::vector<std::uint8_t> notes_;
    struct Range {
        int file;
        std::uint32_t from, to;
    };
    std::vector<Range> saved_; // this step's saved ranges
    // Durable mode: the ranges below the batch's starting lengths whose
    // original bytes are already synced to the journal.
    std::map<std::uint32_t, std::uint32_t> touched_[kJournalFiles];
};

// Rolls back the journal at path when a dead process left it behind (see
// above); replay (may be null) receives the committed steps' notes. 0 when
// there was nothing to do or the files are whole again (the journal is then
// emptied), -1 when they could not be mended. *recovered tells whether
// anything was done.
int recover_journal(const char *path, platform::File file0, platform::File file1,
                    JournalReplay *replay, bool *recovered);

} // namespace tessaly::base
