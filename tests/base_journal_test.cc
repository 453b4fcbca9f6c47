// The rollback journal on two plain files: a writer that stops without
// ending its batch (as a killed process does) leaves a journal that the next
// recovery undoes back to the last committed step, or after a restart of the
// system back to the first step whose bytes are not in the files; a journal
// that is damaged, of other files or of a later format is never applied.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/journal.h"
#include "lib/base/journal_format.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/alloc_hooks.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/journal_bytes.h"
#include "support/temp_dir.h"

using namespace testing_support;
namespace pf = tessaly::platform;
using tessaly::base::Journal;
using tessaly::base::JournalReplay;
using tessaly::base::recover_journal;
using tessaly::base::RecoveryReport;

namespace {

// Keeps what recovery reports: note copies the bytes it is handed by length, not up to a zero
// byte, summary hands the copies back in the order they came, and apply marks that it was reached.
// All three return 0, as recovery succeeds in these tests.
struct Notes : JournalReplay {
    std::vector<std::string> seen;
    bool finished = false;
    int note(const std::uint8_t *bytes, std::uint32_t length) override {
        seen.emplace_back(reinterpret_cast<const char *>(bytes), length);
        return 0;
    }
    int summary(std::vector<std::vector<std::uint8_t>> *notes) override {
        for (const std::string &n : seen) notes->emplace_back(n.begin(), n.end());
        return 0;
    }
    int apply() override {
        finished = true;
        return 0;
    }
};

class JournalTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b"), j = dir.file("j");
    pf::File fa = pf::kNoFile, fb = pf::kNoFile;

    void SetUp() override {
        write_file(a, "0123456789");
        write_file(b, "abcdef");
        open_files();
    }
    void TearDown() override { close_files(); }
    void open_files() {
        fa = pf::open_file(a.c_str(), pf::kReadWrite);
        fb = pf::open_file(b.c_str(), pf::kReadWrite);
        ASSERT_NE(pf::kNoFile, fa);
        ASSERT_NE(pf::kNoFile, fb);
    }
    void close_files() {
        pf::close_file(fa);
        pf::close_file(fb);
        fa = fb = pf::kNoFile;
    }
    static void put(pf::File f, std::int32_t at, const std::string &s) {
        ASSERT_EQ(at, pf::seek_file(f, at, pf::Whence::kStart));
        ASSERT_EQ(static_cast<std::int32_t>(s.size()),
                  pf::write_file(f, s.data(), static_cast<std::uint16_t>(s.size())));
    }
    // Step 1 (committed with a note): a[2..4) = "XY", b grows by "++".
    // Step 2 (never committed): a[0..3) = "ZZZ", b[0] = 'Q', a grows.
    void two_steps(Journal &jn) {
        jn.attach(j.c_str(), fa, fb);
        jn.begin_batch();
        ASSERT_EQ(0, jn.begin_step());
        ASSERT_EQ(0, jn.save(0, 2, 2));
        ASSERT_EQ(0, jn.save(1, 6, 2)) << "past the end: nothing to save";
        ASSERT_EQ(0, jn.will_write(0, 2, 2));
        put(fa, 2, "XY");
        ASSERT_EQ(0, jn.will_write(1, 6, 2));
        put(fb, 6, "++");
        ASSERT_EQ(0, jn.note("first", 5));
        ASSERT_EQ(0, jn.commit_step());

        ASSERT_EQ(0, jn.begin_step());
        ASSERT_EQ(0, jn.save(0, 0, 3));
        ASSERT_EQ(0, jn.will_write(0, 0, 3));
        put(fa, 0, "ZZZ");
        ASSERT_EQ(0, jn.save_bytes(1, 0, "a", 1));
        ASSERT_EQ(0, jn.will_write(1, 0, 1));
        put(fb, 0, "Q");
        ASSERT_EQ(0, jn.will_write(0, 10, 4));
        put(fa, 10, "tail");
        ASSERT_EQ(0, jn.note("second", 6));
    }
    std::string contents(const std::string &path) { return read_file(path); }
    // Recovers the journal given, with the files as they are.
    int recover(const std::string &journal, Notes *notes, RecoveryReport *report) {
        write_file(j, journal);
        return recover_journal(j, fa, fb, notes, report);
    }
};

TEST_F(JournalTest, DeadWriterLosesOnlyTheStepItWasIn) {
    {
        Journal jn;
        two_steps(jn);
    } // dies: no commit, no end of batch
    EXPECT_EQ("ZZZY456789tail", contents(a));
    Notes notes;
    RecoveryReport report;
    ASSERT_EQ(0, recover_journal(j.c_str(), fa, fb, &notes, &report));
    EXPECT_TRUE(report.recovered);
    EXPECT_EQ("01XY456789", contents(a));
    EXPECT_EQ("abcdef++", contents(b));
    EXPECT_EQ(std::vector<std::string>{"first"}, notes.seen);
    EXPECT_TRUE(notes.finished);
    EXPECT_EQ("", contents(j)) << "emptied once the files are whole";
    ASSERT_EQ(0, recover_journal(j.c_str(), fa, fb, &notes, &report));
    EXPECT_FALSE(report.recovered);
}

// A journal of the previous format, whose segments were summed a byte at a
// time, is recovered as one of this format (a kill under the previous
// build, recovered by this one); its sums are checked as that format made
// them, so a segment summed the other way is damage.
TEST_F(JournalTest, PreviousFormatIsRecoveredByItsOwnSums) {
    {
        Journal jn;
        two_steps(jn);
    }
    const std::string written = contents(j);
    const std::string a_died = contents(a), b_died = contents(b);
    std::string previous = written;
    set_journal_format(previous, 3); // signed anew, a byte at a time
    std::string summed_wrongly = written;
    summed_wrongly[14] = 3; // marked as the previous format, sums of this one
    struct Case {
        const char *what;
        std::string journal;
        const char *a_after, *b_after;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"this format", written, "01XY456789", "abcdef++", {"first"}},
        {"the previous format", previous, "01XY456789", "abcdef++", {"first"}},
        {"the previous format's field, this one's sums", summed_wrongly, a_died.c_str(), b_died.c_str(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(a, a_died);
        write_file(b, b_died);
        Notes notes;
        RecoveryReport report;
        ASSERT_EQ(0, recover(c.journal, &notes, &report));
        EXPECT_EQ(c.a_after, contents(a));
        EXPECT_EQ(c.b_after, contents(b));
        EXPECT_EQ(c.notes, notes.seen);
        if (c.notes.empty()) {
            EXPECT_EQ(tessaly::base::JournalVerdict::kDamaged, report.verdict) << report.why;
        }
        std::remove(report.set_aside_as.c_str());
    }
}

// After a restart (another boot id, or none) a committed step is kept when
// the bytes it wrote are in the files; from the first that lost some, that
// step and every later one are undone.
TEST_F(JournalTest, AfterARestartTheStepsWhoseBytesAreThereAreKept) {
    {
        Journal jn;
        two_steps(jn);
        ASSERT_EQ(0, jn.commit_step());
    }
    const std::string whole = contents(j);
    struct Case {
        const char *what;
        void (*boot)(std::string &);
        const char *a_now, *b_now; // the files as the restart found them
        const char *a_after, *b_after;
        std::vector<std::string> notes;
        bool step2_missing = false; // its first segment lost, the later ones kept
    };
    const std::vector<std::size_t> at = segment_starts(whole);
    ASSERT_EQ(6u, at.size());
    const Case cases[] = {
        {"every byte there", journal_from_another_boot, "ZZZY456789tail", "Qbcdef++", "ZZZY456789tail", "Qbcdef++",
         {"first", "second"}},
        {"every byte there, no boot id", journal_without_boot, "ZZZY456789tail", "Qbcdef++", "ZZZY456789tail",
         "Qbcdef++", {"first", "second"}},
        {"step 2's first write lost", journal_from_another_boot, "01XY456789tail", "Qbcdef++", "01XY456789",
         "abcdef++", {"first"}},
        {"step 1's growth lost", journal_without_boot, "ZZZY456789tail", "Qbcdef", "0123456789", "abcdef", {}},
        // The journal ends at the missing segment: step 1 is kept, and the
        // files lose every growth after it, announced later or not at all.
        {"step 2's first segment lost", journal_from_another_boot, "01XY456789tail", "abcdef++!!", "01XY456789",
         "abcdef++", {"first"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(a, c.a_now);
        write_file(b, c.b_now);
        std::string journal = whole;
        if (c.step2_missing)
            std::fill(journal.begin() + static_cast<std::ptrdiff_t>(at[3]),
                      journal.begin() + static_cast<std::ptrdiff_t>(at[4]), '\0');
        c.boot(journal);
        Notes notes;
        RecoveryReport report;
        ASSERT_EQ(0, recover(journal, &notes, &report));
        EXPECT_EQ(c.a_after, contents(a));
        EXPECT_EQ(c.b_after, contents(b));
        EXPECT_EQ(c.notes, notes.seen);
        EXPECT_EQ("", contents(j));
    }
}

// The commit sums what the step wrote from the bytes handed over (wrote),
// kept as the writes went: extended by a write that follows, cut by one that
// overwrites part of them. After a restart the step is kept only when those
// sums are the files' bytes: a sum taken from the wrong bytes would undo it.
TEST_F(JournalTest, SumsOfHandedOverBytesAreThoseTheFilesHold) {
    {
        Journal jn;
        jn.attach(j.c_str(), fa, fb);
        jn.begin_batch();
        ASSERT_EQ(0, jn.begin_step());
        ASSERT_EQ(0, jn.save(0, 0, 10));
        const struct {
            std::uint32_t at;
            const char *bytes;
        } writes[] = {{0, "AAAA"}, {4, "BBBB"}, {2, "CCCC"}, {6, "DDDD"}, {10, "EE"}};
        for (const auto &w : writes) {
            const auto n = static_cast<std::uint32_t>(std::strlen(w.bytes));
            ASSERT_EQ(0, jn.will_write(0, w.at, n));
            put(fa, static_cast<std::int32_t>(w.at), w.bytes);
            jn.wrote(0, w.at, w.bytes, n);
        }
        ASSERT_EQ(0, jn.note("n", 1));
        ASSERT_EQ(0, jn.commit_step());
    } // dies after the commit
    ASSERT_EQ("AACCCCDDDDEE", contents(a));
    std::string journal = contents(j);
    journal_from_another_boot(journal);
    const struct {
        const char *a_now, *a_after;
        std::vector<std::string> notes;
    } cases[] = {{"AACCCCDDDDEE", "AACCCCDDDDEE", {"n"}}, {"AACCCCDDDxEE", "0123456789", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a_now);
        write_file(a, c.a_now);
        Notes notes;
        RecoveryReport report;
        ASSERT_EQ(0, recover(journal, &notes, &report));
        EXPECT_EQ(c.a_after, contents(a));
        EXPECT_EQ(c.notes, notes.seen);
    }
}

// The checksum of written ranges is part of the journal's format: a journal
// that one build wrote is verified by another after a restart. The same
// values whole and in pieces of any size.
TEST(JournalChecksum, RangeSumsAreThoseOfTheFormat) {
    namespace jf = tessaly::base::journal_format;
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::pair<std::size_t, std::uint32_t> known[] = {{0, 0xA3262E8Cu},  {1, 0x025AF0D3u},  {31, 0xA1B27554u},
                                                           {32, 0x7E74E50Fu}, {33, 0xA2490E41u}, {1000, 0xD74623B0u}};
    for (const auto &[length, sum] : known) EXPECT_EQ(sum, jf::range_checksum(bytes.data(), length)) << length;
    jf::RangeSum pieces;
    for (std::size_t at = 0, piece = 5; at < bytes.size(); at += piece, piece = piece * 3 % 97 + 1)
        pieces.add(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(0xD74623B0u, pieces.finish());
}

// Only the last segment may be cut short or bad (the write the writer died
// in, which changed nothing yet): the journal is used up to it. A fault with
// a whole segment of the batch after it, or a journal that no longer
// describes the files, is never partly applied: it is set aside whole.
TEST_F(JournalTest, ADamagedJournalIsSetAsideWhole) {
    {
        Journal jn;
        two_steps(jn);
    }
    const std::string whole = contents(j);
    const std::string files_a = contents(a), files_b = contents(b);
    ASSERT_EQ("ZZZY456789tail", files_a);
    ASSERT_EQ("Qbcdef++", files_b);
    // The identity, step 1, its commit, then step 2's two segments.
    const std::vector<std::size_t> at = segment_starts(whole);
    ASSERT_EQ(5u, at.size());
    const std::size_t none = std::string::npos;
    struct Case {
        const char *what;
        std::size_t keep;          // bytes of the journal kept
        std::size_t flip;          // a byte changed (npos: none)
        std::size_t zero_from, zero_to; // bytes zeroed
        bool resign;
        const char *a_after, *b_after; // the files unchanged when set aside
        const char *aside;             // "" when used
    };
    const Case cases[] = {
        {"whole", whole.size(), none, 0, 0, false, "01XY456789", "abcdef++", ""},
        {"cut inside the last segment", at[4] + 20, none, 0, 0, false, "01XY456789", "Qbcdef++", ""},
        {"the last segment's payload flipped", whole.size(), whole.size() - 1, 0, 0, false, "01XY456789", "Qbcdef++", ""},
        {"cut inside the first segment", 30, none, 0, 0, false, files_a.c_str(), files_b.c_str(), "damaged"},
        {"commit 1 flipped", whole.size(), at[2] + 50, 0, 0, false, files_a.c_str(), files_b.c_str(), "damaged"},
        {"commit 1 zeroed", whole.size(), none, at[2], at[3], false, files_a.c_str(), files_b.c_str(), "damaged"},
        {"step 2 of another batch", whole.size(), at[3] + 4, 0, 0, true, files_a.c_str(), files_b.c_str(), "damaged"},
        {"zeroed from step 1 on", whole.size(), none, at[1], whole.size(), false, files_a.c_str(), files_b.c_str(),
         "foreign"},
        {"truncated after commit 1", at[3], none, 0, 0, false, files_a.c_str(), files_b.c_str(), "foreign"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(a, files_a);
        write_file(b, files_b);
        std::string journal = whole.substr(0, c.keep);
        if (c.flip != none) journal[c.flip] = static_cast<char>(journal[c.flip] ^ 1);
        for (std::size_t i = c.zero_from; i < c.zero_to; ++i) journal[i] = 0;
        if (c.resign) resign_journal(journal); // a whole segment, of another salt
        Notes notes;
        RecoveryReport report;
        ASSERT_EQ(0, recover(journal, &notes, &report));
        EXPECT_EQ(c.a_after, contents(a));
        EXPECT_EQ(c.b_after, contents(b));
        if (*c.aside == '\0') {
            EXPECT_EQ("", contents(j));
            EXPECT_EQ("", report.set_aside_as);
            continue;
        }
        EXPECT_FALSE(notes.finished) << "nothing replayed";
        EXPECT_EQ(j + "." + c.aside, report.set_aside_as) << report.why;
        EXPECT_EQ(journal, contents(report.set_aside_as)) << "set aside whole";
        EXPECT_FALSE(pf::entry_kind(j.c_str(), nullptr) == pf::EntryKind::kPlainFile);
        std::remove(report.set_aside_as.c_str());
    }
}

// A journal applies only to the files it was written for, as they were: one
// moved beside other files, or beside files replaced or changed since, is set
// aside and nothing of it is applied.
TEST_F(JournalTest, AForeignJournalIsSetAsideAndNothingApplied) {
    {
        Journal jn;
        two_steps(jn);
        ASSERT_EQ(0, jn.commit_step());
    }
    const std::string whole = contents(j);
    const std::string files_a = contents(a), files_b = contents(b);
    enum Change { kCopied, kShorter, kAsLong };
    const std::pair<const char *, Change> cases[] = {
        {"beside other files of the same bytes", kCopied},
        {"a file restored in place, shorter", kShorter},
        {"a file restored in place, as long", kAsLong},
    };
    for (const auto &[what, change] : cases) {
        SCOPED_TRACE(what);
        write_file(a, files_a);
        write_file(b, files_b);
        if (change == kCopied) {
            close_files();
            const std::string moved = a + ".old";
            ASSERT_EQ(0, std::rename(a.c_str(), moved.c_str()));
            write_file(a, read_file(moved)); // a copy: another file
            open_files();
        }
        if (change == kShorter) write_file(a, "0123456789");
        if (change == kAsLong) write_file(a, "0123456789tail");
        const std::string a_before = contents(a), b_before = contents(b);
        Notes notes;
        RecoveryReport report;
        ASSERT_EQ(0, recover(whole, &notes, &report));
        EXPECT_EQ(tessaly::base::JournalVerdict::kForeign, report.verdict) << report.why;
        EXPECT_EQ(a_before, contents(a));
        EXPECT_EQ(b_before, contents(b));
        EXPECT_FALSE(notes.finished);
        EXPECT_EQ(whole, contents(j + ".foreign"));
        std::remove((j + ".foreign").c_str());
    }
}

// Set aside under the first free name, never replacing anything or writing
// through a link that holds a name; a journal larger than its files' changes
// can need is set aside without being read.
TEST_F(JournalTest, SetAsideNamesAreFreshAndHugeJournalsAreNotRead) {
    write_file(j + ".damaged", "kept");
    const std::string victim = dir.file("victim");
    write_file(victim, "victim");
    ASSERT_EQ(0, symlink(victim.c_str(), (j + ".damaged.1").c_str()));
    write_file(j, "not a journal at all, longer than a segment header is: garbage.");
    Notes notes;
    RecoveryReport report;
    ASSERT_EQ(0, recover_journal(j, fa, fb, &notes, &report));
    EXPECT_EQ(j + ".damaged.2", report.set_aside_as);
    EXPECT_EQ("kept", contents(j + ".damaged"));
    EXPECT_EQ("victim", contents(victim));

    // A sparse 1,000 MiB journal beside 16 bytes of files.
    {
        pf::File huge = pf::open_file(j.c_str(), pf::kReadWrite | pf::kCreate);
        ASSERT_EQ(0, ftruncate(static_cast<int>(huge), 1000L << 20));
        pf::close_file(huge);
    }
    ASSERT_EQ(0, recover_journal(j, fa, fb, &notes, &report));
    EXPECT_EQ(tessaly::base::JournalVerdict::kDamaged, report.verdict);
    EXPECT_NE(std::string::npos, report.why.find("more than a batch of this base can need")) << report.why;
    EXPECT_EQ(j + ".damaged.3", report.set_aside_as);
    EXPECT_EQ("0123456789", contents(a));
}

// The earlier format (no identity, no checksums of what was written) is
// recovered as it was only when it is whole and the files' lengths are those
// it recorded; a later format is refused and left as it is.
TEST_F(JournalTest, EarlierFormatIsRecoveredWhenWholeAndALaterOneIsRefused) {
    std::uint8_t boot[pf::kBootIdSize];
    pf::boot_id(boot);
    // Step 1 committed (a[0] = 'A', noted), step 2 not (a[1] = 'B').
    const std::string journal =
        earlier_segment(7, 0, 1, 10, 0xFFFFFFFFu, {{1, 0, 0, "0"}}, boot) +
        earlier_segment(7, 1, 2, 10, 0xFFFFFFFFu, {{2, 0, 0, "one"}}, boot) +
        earlier_segment(7, 2, 1, 10, 0xFFFFFFFFu, {{1, 0, 1, "1"}}, boot);
    struct Case {
        const char *what;
        std::string journal;
        const char *a_now, *a_after;
        const char *aside;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"whole, lengths as recorded", journal, "AB23456789", "A123456789", "", {"one"}},
        {"cut short", journal.substr(0, journal.size() - 1), "AB23456789", "AB23456789", "damaged", {}},
        {"another length", journal, "AB23456789x", "AB23456789x", "foreign", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(a, c.a_now);
        Notes notes;
        RecoveryReport report;
        ASSERT_EQ(0, recover(c.journal, &notes, &report));
        EXPECT_EQ(c.a_after, contents(a));
        EXPECT_EQ(c.notes, notes.seen);
        if (*c.aside != '\0') {
            EXPECT_EQ(j + "." + c.aside, report.set_aside_as) << report.why;
        }
        std::remove(report.set_aside_as.c_str());
    }

    // This format's journal marked as a later one.
    write_file(a, "0123456789");
    {
        Journal jn;
        two_steps(jn);
    }
    std::string later = contents(j);
    set_journal_format(later, 5);
    const std::string a_before = contents(a);
    Notes notes;
    RecoveryReport report;
    EXPECT_EQ(-1, recover(later, &notes, &report));
    EXPECT_EQ(tessaly::base::JournalVerdict::kUnknownFormat, report.verdict);
    EXPECT_EQ(later, contents(j)) << "left as it is";
    EXPECT_EQ(a_before, contents(a));
}

TEST_F(JournalTest, UndoInTheProcessPutsTheStepBackAndEndsClean) {
    Journal jn;
    two_steps(jn);
    ASSERT_EQ(0, jn.undo_step());
    EXPECT_EQ("01XY456789", contents(a));
    EXPECT_EQ("abcdef++", contents(b));
    // Dying now loses nothing more: the undone step counts as committed.
    Notes notes;
    RecoveryReport report;
    ASSERT_EQ(0, recover_journal(j.c_str(), fa, fb, &notes, &report));
    EXPECT_EQ("01XY456789", contents(a));
    EXPECT_EQ(std::vector<std::string>{"first"}, notes.seen);

    jn.begin_batch();
    ASSERT_EQ(0, jn.begin_step());
    ASSERT_EQ(0, jn.save(0, 0, 1));
    ASSERT_EQ(0, jn.will_write(0, 0, 1));
    put(fa, 0, "!");
    ASSERT_EQ(0, jn.commit_step());
    ASSERT_EQ(0, jn.end_batch());
    EXPECT_EQ("", contents(j)) << "a batch that ends leaves nothing to recover";
    EXPECT_EQ("!1XY456789", contents(a));
}

TEST_F(JournalTest, AFailedJournalWriteRefusesTheStep) {
    Journal jn;
    jn.attach(dir.file("missing/j").c_str(), fa, fb);
    jn.begin_batch();
    ASSERT_EQ(0, jn.begin_step());
    // save succeeds although the journal cannot be created: the image is only gathered until flush
    // writes it, so flush is where the caller learns of the failure.
    ASSERT_EQ(0, jn.save(0, 0, 4));
    EXPECT_EQ(-1, jn.flush()) << "the journal cannot be made";

    Journal full;
    full.attach(j.c_str(), fa, fb);
    full.begin_batch();
    ASSERT_EQ(0, full.begin_step());
    ASSERT_EQ(0, full.save(0, 0, 4));
    pf::inject_fault(pf::FaultKind::kWrite, 1, true);
    EXPECT_EQ(-1, full.flush());
    pf::clear_faults();
    EXPECT_EQ("0123456789", contents(a));
}

} // namespace

namespace {

// Two users on one base: root's nightly programs and the base's own user
// (uid 65534 here). Whoever may change the base's files may use its journal:
// root makes it with the data file's mode, owner and group, and an empty or
// unreadable journal that another user left is no obstacle.
TEST(JournalUsers, AnotherUserIsNeverLockedOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user (uid 65534) through setuid";
    constexpr uid_t kUser = 65534;
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.file("").c_str(), 0777));
    enum Before { kRootWrote, kEmptyRootJournal, kUnreadableRootJournal };
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
        Before before;
    };
    const Case cases[] = {
        {"the user's base, root wrote first", kUser, 0644, kRootWrote},
        {"a shared base of root's, mode 0666", 0, 0666, kRootWrote},
        {"an empty 0644 journal of root's beside the user's base", kUser, 0644, kEmptyRootJournal},
        {"an unreadable journal of root's beside the user's base", kUser, 0644, kUnreadableRootJournal},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = dir.file("base" + std::to_string(++n));
        BaseFixture fx(base);
        fx.add_messages(3);
        fx.write(base);
        for (const char *ext : {".fbd", ".fbi"}) {
            ASSERT_EQ(0, chown((base + ext).c_str(), c.owner, c.owner));
            ASSERT_EQ(0, chmod((base + ext).c_str(), c.mode));
        }
        const std::string journal = base + ".fbj";
        if (c.before == kRootWrote) {
            start_default_library();
            AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            ASSERT_NE(nullptr, area);
            ASSERT_EQ(0, write_message(area, NewMessage{}));
            ASSERT_EQ(0, area->operations->close_area(area));
            struct stat st;
            ASSERT_EQ(0, stat(journal.c_str(), &st));
            EXPECT_EQ(c.owner, st.st_uid);
            EXPECT_EQ(c.owner, st.st_gid);
            EXPECT_EQ(c.mode, st.st_mode & 0777);
        } else {
            write_file(journal, c.before == kEmptyRootJournal ? "" : "a batch of root's that died");
            ASSERT_EQ(0, chmod(journal.c_str(), c.before == kEmptyRootJournal ? 0644 : 0600));
        }
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(10);
            start_default_library();
            AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            if (area == nullptr) _exit(11);
            const bool set_aside = lib_error == LIB_JOURNAL_SET_ASIDE;
            if (write_message(area, NewMessage{}) != 0) _exit(12);
            if (area->operations->kill_msg(area, 1) != 0) _exit(13);
            if (area->operations->close_area(area) != 0) _exit(14);
            _exit(set_aside ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.before == kUnreadableRootJournal ? 1 : 0, WEXITSTATUS(status)) << "the user's write and kill";
        if (c.before == kUnreadableRootJournal) {
            EXPECT_EQ("a batch of root's that died", read_file(journal + ".damaged")) << "set aside, not removed";
        }
    }
}

} // namespace
