// The rollback journal beside an indexed base (NAME.fbj): what makes every
// change of the base's two files survive the death of the process making it,
// and applies only to the files it was written for.
//
// Changes are made in steps. A step first saves the bytes it is about to
// overwrite (save, save_bytes) and writes them to the journal (flush) before
// the files are touched; bytes past a file's length at the start of the step
// need no saving, the step's undo cuts the file back. commit_step then marks
// the step done, carrying notes: small records of what the step changed that
// the files themselves do not yet hold (the base keeps its index and header
// in memory through a locked batch and notes their changes instead), and the
// checksums of every range the step wrote: summed from the bytes as they
// were written (wrote), read back from the files only where the writer did
// not hand them over.
//
// Steps are grouped in a batch (begin_batch .. end_batch), which is what the
// region lock covers: end_batch empties the journal. The next process that
// takes the region lock finds a journal that is not empty only when the last
// holder died; recover_journal then undoes the step it died in and hands the
// notes of the committed steps to a replay, in order. After a restart of the
// system (another boot id, or none that can be read) a committed step is kept
// only when the bytes it wrote are in the files (as the undo of the later
// steps will leave them): from the first step whose
// bytes do not verify, that step and every later one are undone, so that a
// kill followed by a restart loses nothing, and a power loss loses at most the
// steps whose bytes had not reached the disk.
//
// Durable mode syncs the journal where a power loss could otherwise leave
// the files in a state no undo reaches, and nowhere else (a sync makes the
// whole file lasting, every segment before it too): at the batch's first
// segment (the identity and the lengths at the batch's start, to which any
// later growth can be cut back), at every segment that holds saved bytes,
// before the files' bytes there are overwritten (a committed step may rest
// on them, whether they were there before the batch or written by it), and
// at end_batch, after the files. A step that only appends needs no sync:
// a power loss may keep any of the segments written since the last sync
// and lose others, but their steps only grew the files. So after a restart
// the first missing, cut or bad segment is the journal's end: the commits
// before it are kept as far as their bytes verify, and the files are cut
// back to the lengths the last kept commit found, which takes away any
// growth of a step whose segment was lost.
//
// Before anything is applied the journal is checked whole:
// - its size is bounded by what the changes of a batch of these files can
//   need; a larger one is never read;
// - every segment must be whole with its checksum; only the last one may be
//   cut short or bad (a write the writer died in, which by the rule above
//   changed nothing yet): the journal is then used up to its last whole
//   segment. In the boot that wrote it (a kill: the kernel kept every
//   write) a fault before another segment of the batch makes it damaged;
//   after a restart the journal ends at the fault (above);
// - its first segment names the files (device and inode, or volume and file
//   index) with their lengths at the start of the batch; in the same boot
//   the files must also be as the
//   journal's last commit left them (lengths, and the ranges the steps wrote
//   over bytes that were there before the batch, but for file 0's head, which
//   a header merge outside a batch may rewrite). A journal that does not
//   match is foreign.
// A foreign or damaged journal is set aside whole (NAME.fbj.foreign,
// NAME.fbj.damaged: lib/set_aside.h) and the files are left as they are. A
// journal of the earlier format (without identity and checksums of what was
// written) is recovered as that format was only when every segment is whole
// and the files' lengths equal those it recorded; otherwise it is set aside.
// A journal of a later format is refused: left as it is, nothing changed.
//
// The journal's own layout: segments, each a 48-byte header (magic, the
// batch's salt, a sequence number, kind, format, the two files' lengths at
// the start of the step, the writer's boot id, payload size, checksum) and a
// payload of records (type, file, offset, length, bytes): a step segment
// holds the ranges about to be written, then the saved bytes; a commit holds
// the notes, then the step's facts (the files' lengths after it, flags, and
// each written range with its checksum).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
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
    [[nodiscard]] virtual int note(const std::uint8_t *bytes, std::uint32_t length) = 0;
    // After the last note: notes that lead to the same outcome alone; 0 or -1.
    [[nodiscard]] virtual int summary(std::vector<std::vector<std::uint8_t>> *notes) = 0;
    // Changes the files to the outcome; 0 or -1.
    [[nodiscard]] virtual int apply() = 0;
};

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // The journal's file name and the files it protects (by number, 0 and 1).
    // The journal file is opened (made, like file 0) at the first flush.
    void attach(const std::string &path, platform::File file0, platform::File file1);
    void set_files(platform::File file0, platform::File file1);
    // Durable: sync_file wherever a power loss could otherwise leave the
    // files neither before nor after a batch.
    void set_durable(bool on) { durable_ = on; }
    bool durable() const { return durable_; }
    void detach();

    void begin_batch();
    // Measures the files; 0 or -1.
    [[nodiscard]] int begin_step();
    // Saves the current bytes of file at [offset, offset + length) (the part
    // before the file's length at the step's start). 0 or -1.
    [[nodiscard]] int save(int file, std::uint32_t offset, std::uint32_t length);
    // The same with the bytes known to the caller.
    [[nodiscard]] int save_bytes(int file, std::uint32_t offset, const void *bytes, std::uint32_t length);
    // A note for this step's commit.
    [[nodiscard]] int note(const void *bytes, std::uint32_t length);
    // Writes the saved bytes not yet written; call before changing them.
    [[nodiscard]] int flush();
    // Before a write of file at [offset, offset + length) whose bytes are
    // saved: notes how the file grows and the range written, then flushes.
    // 0 or -1.
    [[nodiscard]] int will_write(int file, std::uint32_t offset, std::uint32_t length);
    // After a write announced by will_write went through whole: the bytes
    // now at offset, kept for the commit to sum instead of reading them back
    // (within a budget per step). A write that is not handed over here is
    // read back at the commit.
    void wrote(int file, std::uint32_t offset, const void *bytes, std::uint32_t length);
    // The step writes this range after its commit (its outcome, which its
    // notes hold): a recovery then does not expect to find there what an
    // earlier step wrote, nor file 1's length as the commit found it.
    [[nodiscard]] int will_write_after_commit(int file, std::uint32_t offset, std::uint32_t length);
    // Before the file is cut to length (its bytes past it saved). 0 or -1.
    [[nodiscard]] int will_cut(int file, std::uint32_t length);
    // The range's bytes are in this step's notes (a replay writes them): no
    // recovery asks whether the files hold what was written there.
    [[nodiscard]] int noted_range(int file, std::uint32_t offset, std::uint32_t length);
    // A file whose growth needs no undo (bytes past its end mean nothing):
    // a step that only grows it writes nothing to the journal.
    void set_growth_harmless(int file) { harmless_[file] = true; }
    // The file's length when the batch began.
    std::uint32_t batch_length(int file) const { return batch_lengths_[file]; }
    // The file's length as this batch's writes left it; 0xFFFFFFFF: not known.
    std::uint32_t known_length(int file) const { return known_[file]; }
    [[nodiscard]] int commit_step();
    // Puts back what the step saved and cuts the files to their lengths at
    // its start; the step then counts as committed with no notes. 0 or -1
    // (the journal then stays for the next taker of the lock to recover).
    [[nodiscard]] int undo_step();
    // The batch is over: durable, the files synced; the journal emptied.
    // -1 only when durable and the disk could not be waited for.
    [[nodiscard]] int end_batch();
    // Leaves the journal as it is for the next taker of the lock to recover
    // (a change that could not be completed and could not be undone).
    void abandon() { broken_ = true; }
    bool in_step() const { return in_step_; }
    bool broken() const { return broken_; }

private:
    struct Range {
        int file;
        std::uint32_t from, to;
    };
    struct Sum {
        int file;
        std::uint32_t from, to;
        std::uint32_t sum;
    };
    static void append_spans(std::vector<std::uint8_t> &to, const std::vector<Range> &ranges, std::size_t first);
    [[nodiscard]] int add_range(std::vector<Range> &to, int file, std::uint32_t offset, std::uint32_t length);
    [[nodiscard]] int open_journal();
    [[nodiscard]] int write_segment(std::uint16_t kind, const std::vector<std::uint8_t> &payload);
    [[nodiscard]] int identity_segment(std::vector<std::uint8_t> &out);
    [[nodiscard]] int facts(std::vector<std::uint8_t> &payload);
    void ranges_to_sum(int file, std::vector<Sum> &sums);
    [[nodiscard]] int sum_ranges(std::vector<Sum> &sums);
    [[nodiscard]] int measure(int file);
    [[nodiscard]] int unsaved_part(int file, std::uint32_t offset, std::uint32_t *length);
    [[nodiscard]] int record_image(int file, std::uint32_t offset, const void *bytes, std::uint32_t length);
    void forget_copies(int file, std::uint32_t from, std::uint32_t to);
    void drop_copies();
    bool sum_from_copies(int file, std::uint32_t from, std::uint32_t to, std::uint32_t *sum) const;

    std::string path_;
    platform::File files_[kJournalFiles] = {platform::kNoFile, platform::kNoFile};
    platform::File journal_ = platform::kNoFile;
    platform::FileIdentity identity_[kJournalFiles] = {};
    bool identified_[kJournalFiles] = {};
    bool durable_ = false;
    bool in_step_ = false;
    bool broken_ = false;
    bool written_ = false; // the journal holds a segment of this batch
    bool must_sync_ = false;
    bool grows_ = false; // a file the undo must cut back grows in this step
    bool outcome_follows_ = false;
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
    std::vector<std::uint8_t> segments_; // what the next journal write writes
    std::vector<std::uint8_t> payload_;  // the next segment's payload
    std::vector<Sum> sums_;              // the commit's ranges to sum
    using Span = std::pair<std::uint32_t, std::uint32_t>;
    std::vector<Span> scratch_[3];        // ranges_to_sum's working lists
    std::vector<Range> saved_;   // this step's saved ranges
    std::vector<Range> writes_;  // this step's written ranges
    std::size_t writes_in_journal_ = 0; // of writes_, those an intent record holds
    std::vector<Range> after_commit_; // written after the commit
    std::vector<Range> noted_;        // this step's ranges the notes hold
    // This step's written bytes as the files now hold them, by start; apart
    // from one another. The commit sums its ranges from these.
    struct Copy {
        std::size_t at;       // in copy_bytes_
        std::uint32_t length;
    };
    std::map<std::uint32_t, Copy> copies_[kJournalFiles];
    // The copies' bytes, one after another (with those of copies cut short
    // or dropped since); kept from step to step.
    std::vector<std::uint8_t> copy_bytes_;
    // The ranges the batch's committed steps wrote, by start, and the
    // longest of them: a later step that writes over one records its
    // checksum anew.
    std::map<std::uint32_t, std::uint32_t> batch_written_[kJournalFiles];
    std::uint32_t longest_written_[kJournalFiles] = {};
};

// What a journal found beside the files is.
enum class JournalVerdict {
    kNone,          // no journal, or an empty one
    kPending,       // a dead writer's batch of these files: recovered
    kForeign,       // written for other files, or for these in another state
    kDamaged,       // fails its checks (or too large, or unreadable)
    kUnknownFormat, // of a later format: left alone
};

struct RecoveryReport {
    bool recovered = false; // something was undone or replayed
    JournalVerdict verdict = JournalVerdict::kNone;
    std::string why;          // for a foreign or damaged journal
    std::string set_aside_as; // where it went
};

// Rolls back the journal at path when a dead process left it behind (see
// above); replay (may be null) receives the committed steps' notes. 0 when
// there was nothing to do, the files are whole again (the journal is then
// emptied) or a foreign or damaged journal was set aside (the files left as
// they are); -1 when they could not be mended, when the journal could not
// be set aside and for a journal of a later format.
[[nodiscard]] int recover_journal(const std::string &path, platform::File file0, platform::File file1,
                    JournalReplay *replay, RecoveryReport *report);

// What recover_journal would make of the journal, changing nothing; without
// the region lock the files' state is not compared (a batch may be under way).
[[nodiscard]] JournalVerdict examine_journal(const std::string &path, platform::File file0, platform::File file1,
                               std::string *why);

// The journal's name for the base path (without .fbd).
std::string journal_path(const std::string &area_path);

} // namespace tessaly::base
