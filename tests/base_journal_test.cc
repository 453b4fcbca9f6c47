// The rollback journal on two plain files: a writer that stops without
// ending its batch (as a killed process does) leaves a journal that the next
// recovery undoes back to the last committed step, or back to the start of
// the batch after a restart of the system; a journal cut short or damaged
// undoes only what it holds whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/journal.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/journal_bytes.h"
#include "support/temp_dir.h"

using namespace testing_support;
namespace pf = tessaly::platform;
using tessaly::base::Journal;
using tessaly::base::JournalReplay;
using tessaly::base::recover_journal;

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
    // ASSERT macros need a function that returns void, and a failed one leaves only this function,
    // not the test that called it.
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
        // The old byte comes from the caller here, not from the file, so it must be what b really
        // holds at 0: undo writes this "a" over the "Q".
        ASSERT_EQ(0, jn.save_bytes(1, 0, "a", 1));
        ASSERT_EQ(0, jn.will_write(1, 0, 1));
        put(fb, 0, "Q");
        // No save comes first because a is 10 bytes long and this range begins at its end; undo
        // gets rid of "tail" by cutting the file back to 10.
        ASSERT_EQ(0, jn.will_write(0, 10, 4));
        put(fa, 10, "tail");
        ASSERT_EQ(0, jn.note("second", 6));
    }
    std::string contents(const std::string &path) { return read_file(path); }
};

TEST_F(JournalTest, DeadWriterLosesOnlyTheStepItWasIn) {
    {
        Journal jn;
        two_steps(jn);
    } // dies: no commit, no end of batch
    EXPECT_EQ("ZZZY456789tail", contents(a));
    Notes notes;
    bool recovered = false;
    ASSERT_EQ(0, recover_journal(j.c_str(), fa, fb, &notes, &recovered));
    EXPECT_TRUE(recovered);
    EXPECT_EQ("01XY456789", contents(a));
    EXPECT_EQ("abcdef++", contents(b));
    EXPECT_EQ(std::vector<std::string>{"first"}, notes.seen);
    EXPECT_TRUE(notes.finished);
    EXPECT_EQ("", contents(j)) << "emptied once the files are whole";
    ASSERT_EQ(0, recover_journal(j.c_str(), fa, fb, &notes, &recovered));
    EXPECT_FALSE(recovered);
}

TEST_F(JournalTest, AfterARestartTheWholeBatchIsUndone) {
    {
        Journal jn;
        two_steps(jn);
        ASSERT_EQ(0, jn.commit_step());
    }
    std::string journal = contents(j);
    journal_from_another_boot(journal);
    write_file(j, journal);
    Notes notes;
    bool recovered = false;
    ASSERT_EQ(0, recover_journal(j.c_str(), fa, fb, &notes, &recovered));
    // The two images of a overlap at offset 2: step 1 saved '2' there and step 2 saved 'X'. The
    // older one has to win, otherwise a would read "01X3456789".
    EXPECT_EQ("0123456789", contents(a));
    EXPECT_EQ("abcdef", contents(b));
    EXPECT_TRUE(notes.seen.empty());
}

// A journal cut or damaged part way keeps the whole segments before that:
// undone are the images of the step that has no commit among them.
TEST_F(JournalTest, SegmentsCutShortOrDamagedEndTheJournal) {
    {
        Journal jn;
        two_steps(jn);
    }
    const std::string whole = contents(j);
    const std::string files_a = contents(a), files_b = contents(b);
    ASSERT_EQ("ZZZY456789tail", files_a);
    ASSERT_EQ("Qbcdef++", files_b);
    // Segments: step 1 (48 + 14), commit 1 (48 + 17), step 2 (48 + 15), step 2 (48 + 13).
    const std::size_t s1 = 62, c1 = s1 + 65, s2 = c1 + 63;
    ASSERT_EQ(s2 + 61, whole.size());
    struct Case {
        const char *what;
        std::size_t keep;  // bytes of the journal kept
        std::size_t flip;  // a byte changed (npos: none)
        const char *a_after, *b_after;
        std::vector<std::string> notes;
    };
    const std::size_t none = std::string::npos;
    // Both files start as step 2 left them, so a change whose image is lost stays visible. With 62
    // bytes kept, step 1 has no commit: "23" goes back and the lengths return to 10 and 6, but
    // "ZZ" and "Q" remain. With 210 kept, step 2's image of a is whole and that of b is not, so
    // only "Q" remains.
    const Case cases[] = {
        {"empty", 0, none, "ZZZY456789tail", "Qbcdef++", {}},
        {"inside the first segment", 30, none, "ZZZY456789tail", "Qbcdef++", {}},
        {"only step 1's images", s1, none, "ZZ23456789", "Qbcdef", {}},
        {"commit 1 damaged", whole.size(), s1 + 50, "ZZ23456789", "Qbcdef", {}},
        {"step 2 of another batch", whole.size(), c1 + 4, "ZZZY456789tail", "Qbcdef++", {"first"}},
        {"inside step 2's second segment", s2 + 20, none, "01XY456789", "Qbcdef++", {"first"}},
        {"whole", whole.size(), none, "01XY456789", "abcdef++", {"first"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Recovery in the row before changed both files, so they are refilled. fa and fb stay open
        // meanwhile, which needs write_file to refill the same file and not put a new one in its
        // place.
        write_file(a, files_a);
        write_file(b, files_b);
        std::string journal = whole.substr(0, c.keep);
        if (c.flip != none) journal[c.flip] = static_cast<char>(journal[c.flip] ^ 1);
        // The condition is tied to the offset in the table: a row moved away from c1 + 4 would no
        // longer pass through resign_journal.
        if (c.flip == c1 + 4) resign_journal(journal); // a valid segment, of another salt
        write_file(j, journal);
        Notes notes;
        bool recovered = false;
        // A cut or damaged journal is no error: recovery returns 0 for each row and empties the
        // file even when it had nothing to undo.
        ASSERT_EQ(0, recover_journal(j.c_str(), fa, fb, &notes, &recovered));
        EXPECT_EQ(c.a_after, contents(a));
        EXPECT_EQ(c.b_after, contents(b));
        EXPECT_EQ(c.notes, notes.seen);
        EXPECT_EQ("", contents(j));
    }
}

TEST_F(JournalTest, UndoInTheProcessPutsTheStepBackAndEndsClean) {
    Journal jn;
    two_steps(jn);
    ASSERT_EQ(0, jn.undo_step());
    EXPECT_EQ("01XY456789", contents(a));
    EXPECT_EQ("abcdef++", contents(b));
    // Dying now loses nothing more: the undone step counts as committed.
    Notes notes;
    bool recovered = false;
    ASSERT_EQ(0, recover_journal(j.c_str(), fa, fb, &notes, &recovered));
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
