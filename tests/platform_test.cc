/*
 * Exercises the platform layer's file calls on real files in a temporary directory: locks, name
 * lookup without regard to case, listing, sequential and positioned transfers, injected faults and
 * the clock. Lock tests that need a second process use LockProbe, a child forked before the test
 * opens anything, which answers over a pair of pipes whether it could take the lock. Faults and
 * the pinned clock are state of the whole process: PlatformTest drops the faults after each test,
 * while the test that pins the clock has to release it itself. Expected failures are checked
 * together with what they must leave unchanged, such as file contents, length or position.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/common/exact_io.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace pf = tessaly::platform;
using testing_support::TempDir;

namespace {

// Another process that tries to lock byte 0 of a file on request, through
// its own open of the file. It must be started before the test opens or
// locks anything: a forked child shares the parent's open files (and so
// their locks) and starts with a copy of the parent's table of held ranges.
class LockProbe {
public:
    // The pipes have to exist before the fork so that both processes inherit them. The child goes
    // into serve and does not come back, so the code after the constructor runs in the parent
    // alone.
    explicit LockProbe(const std::string &path) {
        if (pipe(to_child_) != 0 || pipe(from_child_) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) serve(path);
    }
    // Quitting takes a byte of its own: the child holds a copy of the writing end too, so closing
    // the parent's end would not give it an end of file. Waiting for the child afterwards leaves
    // no zombie behind.
    ~LockProbe() {
        char quit = 'Q';
        (void)!write(to_child_[1], &quit, 1);
        waitpid(pid_, nullptr, 0);
        for (int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]}) close(fd);
    }
    // True when the other process could take the lock (it lets go at once).
    bool can_lock() {
        // The read blocks until the child has tried the lock, so the answer describes the state
        // during this call. If no answer arrives, the zero stays and the result is false.
        char ask = 'L', answer = 0;
        EXPECT_EQ(1, write(to_child_[1], &ask, 1));
        EXPECT_EQ(1, read(from_child_[0], &answer, 1));
        return answer == 'Y';
    }

private:
    // Runs in the child. The file is opened afresh for each request and closed before the answer
    // goes out, so the probe holds no lock between questions. Any byte other than L, or a failed
    // read, ends the process.
    [[noreturn]] void serve(const std::string &path) {
        char command;
        while (read(to_child_[0], &command, 1) == 1 && command == 'L') {
            pf::File f = pf::open_file(path.c_str(), pf::kReadWrite);
            // A file that cannot be opened counts as not granted, the same answer as a lock held
            // elsewhere.
            bool granted = f != pf::kNoFile && pf::lock_region(f, 0, 1) == 0;
            if (granted) (void)pf::unlock_region(f, 0, 1); // closing ends it as well
            pf::close_file(f);
            char answer = granted ? 'Y' : 'N';
            (void)!write(from_child_[1], &answer, 1);
        }
        // Ends the child without running the test program's exit handlers or returning into the
        // test.
        _exit(0);
    }

    // As pipe fills them, element 0 is the reading end and element 1 the writing end.
    int to_child_[2];
    int from_child_[2];
    pid_t pid_;
};

// Names as they are spelled on disk. They are sorted because a directory iterator gives no
// particular order.
std::vector<std::string> directory_names(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Names as find_first and find_next report them, which is in upper case: a file 2.msg is listed as
// 2.MSG.
std::vector<std::string> listing(const std::string &pattern, std::uint16_t mask) {
    std::vector<std::string> names;
    pf::FindEntry e;
    pf::FindState *s = pf::find_first(pattern.c_str(), mask, &e);
    // find_first has already filled in the first entry, so a name is stored before the next one is
    // asked for. A null state means no match: more starts at 1 and the body is skipped.
    for (int more = s != nullptr ? 0 : 1; more == 0; more = pf::find_next(s, &e)) names.push_back(e.name);
    pf::find_close(s);
    std::sort(names.begin(), names.end());
    return names;
}

// Every test here gets a directory of its own, and a fault still armed at the end, sticky ones
// included, cannot reach the next test.
class PlatformTest : public ::testing::Test {
protected:
    void TearDown() override { pf::clear_faults(); }
    TempDir dir;
};

// A one-byte data file and a probe process started before anything is opened.
class CrossProcessLockTest : public PlatformTest {
protected:
    static std::string make_file(const TempDir &d) {
        testing_support::write_file(d.file("area.fbd"), "x");
        return d.file("area.fbd");
    }
    // The order of construction matters: dir comes from the base class, then the file is made, and
    // the probe forks last, while the platform has not yet opened anything for this test.
    const std::string path = make_file(dir);
    LockProbe probe{path};
};

} // namespace

// Ranges are given as offset and length. Handle a holds bytes 0 to 3, so a request for 3 and 4
// overlaps it at byte 3, while byte 4 alone is free. The table of held ranges goes by file, not by
// handle, since b is refused as a is, and the other file is not affected.
TEST_F(PlatformTest, SecondLockOfARangeFailsWithinTheProcess) {
    const std::string path = dir.file("area.fbd");
    testing_support::write_file(path, "0123456789");
    testing_support::write_file(dir.file("other.fbd"), "0123456789");
    pf::File a = pf::open_file(path.c_str(), pf::kReadWrite);
    pf::File b = pf::open_file(path.c_str(), pf::kReadWrite);
    pf::File other = pf::open_file(dir.file("other.fbd").c_str(), pf::kReadWrite);
    ASSERT_NE(pf::kNoFile, a);
    ASSERT_NE(pf::kNoFile, b);

    ASSERT_EQ(0, pf::lock_region(a, 0, 4));
    EXPECT_EQ(-1, pf::lock_region(a, 0, 1)) << "same handle";
    EXPECT_EQ(-1, pf::lock_region(b, 3, 2)) << "another handle, overlapping";
    EXPECT_EQ(0, pf::lock_region(b, 4, 1)) << "adjacent range";
    EXPECT_EQ(0, pf::lock_region(other, 0, 4)) << "another file";

    // Unlocking needs the very handle and the very range that were locked. The two refused calls
    // must leave a's lock in place for the matching unlock after them.
    EXPECT_EQ(-1, pf::unlock_region(b, 0, 4)) << "not held through this handle";
    EXPECT_EQ(-1, pf::unlock_region(a, 0, 1)) << "not the range locked";
    EXPECT_EQ(0, pf::unlock_region(a, 0, 4));
    EXPECT_EQ(-1, pf::unlock_region(a, 0, 4)) << "already unlocked";
    EXPECT_EQ(0, pf::lock_region(b, 0, 1));

    // Closing a handle gives up what it held.
    pf::close_file(b);
    // Byte 0 was held through b, so this succeeds only if closing b removed its range from the
    // table as well.
    EXPECT_EQ(0, pf::lock_region(a, 0, 1));
    pf::close_file(a);
    pf::close_file(other);
}

// Release is tried both ways, by unlock_region and by closing the holder, and each time the probe
// must first have been refused.
TEST_F(CrossProcessLockTest, LockExcludesAnotherProcessUntilReleased) {
    pf::File f = pf::open_file(path.c_str(), pf::kReadWrite);
    ASSERT_EQ(0, pf::lock_region(f, 0, 1));
    EXPECT_FALSE(probe.can_lock());
    ASSERT_EQ(0, pf::unlock_region(f, 0, 1));
    EXPECT_TRUE(probe.can_lock());

    ASSERT_EQ(0, pf::lock_region(f, 0, 1));
    EXPECT_FALSE(probe.can_lock());
    pf::close_file(f);
    EXPECT_TRUE(probe.can_lock()) << "closing the holder releases the lock";
}

// The lock the platform takes (of an open file description) names no
// process: it is told held (-1) or free (0), and asking takes no lock.
TEST_F(CrossProcessLockTest, ALockIsToldHeldWithoutItsHolder) {
    pf::File f = pf::open_file(path.c_str(), pf::kReadWrite);
    // Opened for reading only: asking about a lock does not need a handle that could write.
    pf::File asker = pf::open_file(path.c_str(), pf::kRead);
    EXPECT_EQ(0, pf::lock_holder(asker, 0, 1));
    // The probe would be refused if the question had left a lock behind.
    EXPECT_TRUE(probe.can_lock());
    ASSERT_EQ(0, pf::lock_region(f, 0, 1));
    EXPECT_EQ(-1, pf::lock_holder(asker, 0, 1));
    EXPECT_EQ(0, pf::lock_holder(asker, 1, 1)) << "a range beside it";
    ASSERT_EQ(0, pf::unlock_region(f, 0, 1));
    EXPECT_EQ(0, pf::lock_holder(asker, 0, 1));
    pf::close_file(asker);
    pf::close_file(f);
}

// Classic POSIX record locks belong to the process and vanish when it closes any descriptor of the
// file. The lock tested here must not behave so, or a brief read elsewhere in the program would
// silently give up the area.
TEST_F(CrossProcessLockTest, LockSurvivesFlushAndTheCloseOfAnotherDescriptor) {
    pf::File holder = pf::open_file(path.c_str(), pf::kReadWrite);
    ASSERT_EQ(0, pf::lock_region(holder, 0, 1));
    ASSERT_EQ(1, pf::write_file(holder, "y", 1));
    pf::flush_file(holder);
    EXPECT_FALSE(probe.can_lock()) << "after flush_file";

    // A second, independent open of the locked file within the same process, closed at once.
    pf::File reader = pf::open_file(path.c_str(), pf::kRead);
    pf::close_file(reader);
    EXPECT_FALSE(probe.can_lock()) << "after closing another descriptor";

    // The holder is still open and usable.
    EXPECT_EQ(0, pf::seek_file(holder, 0, pf::Whence::kStart));
    char c = 0;
    EXPECT_EQ(1, pf::read_file(holder, &c, 1));
    EXPECT_EQ('y', c);
    pf::close_file(holder);
}

TEST_F(PlatformTest, OpenCreateAndDeleteIgnoreTheCaseOfTheName) {
    // The spelling on disk is the upper-case one throughout; the calls below use other spellings
    // of it.
    testing_support::write_file(dir.file("17.MSG"), "old text");

    pf::File f = pf::open_file(dir.file("17.msg").c_str(), pf::kRead);
    ASSERT_NE(pf::kNoFile, f);
    char buf[3] = {};
    EXPECT_EQ(3, pf::read_file(f, buf, 3));
    EXPECT_EQ(0, std::memcmp(buf, "old", 3));
    pf::close_file(f);

    // Creating under another case truncates the existing file: no second one.
    f = pf::open_file(dir.file("17.Msg").c_str(), pf::kReadWrite | pf::kCreate | pf::kTruncate);
    ASSERT_NE(pf::kNoFile, f);
    EXPECT_EQ(2, pf::write_file(f, "hi", 2));
    pf::close_file(f);
    // One entry under its first spelling shows that the existing file was reused and not joined by
    // a second one.
    EXPECT_EQ(std::vector<std::string>{"17.MSG"}, directory_names(dir.path()));
    EXPECT_EQ("hi", testing_support::read_file(dir.file("17.MSG")));

    // A name found nowhere is created as given.
    f = pf::open_file(dir.file("18.msg").c_str(), pf::kReadWrite | pf::kCreate);
    ASSERT_NE(pf::kNoFile, f);
    pf::close_file(f);
    // Without kCreate a name that matches nothing is an error and leaves nothing behind.
    EXPECT_EQ(pf::kNoFile, pf::open_file(dir.file("19.msg").c_str(), pf::kRead));

    // Each file is deleted under a spelling other than its own. The third call fails because
    // 18.msg went with the second.
    EXPECT_EQ(0, pf::delete_file(dir.file("17.msg").c_str()));
    EXPECT_EQ(0, pf::delete_file(dir.file("18.MSG").c_str()));
    EXPECT_EQ(-1, pf::delete_file(dir.file("18.msg").c_str()));
    EXPECT_TRUE(directory_names(dir.path()).empty());
}

// Directories follow the same rule of ignoring case as files do, both as the last part of a path
// and as a part above it.
TEST_F(PlatformTest, DirectoriesAreNeitherOpenedNorDeletedAsFiles) {
    ASSERT_EQ(0, pf::make_directory(dir.file("Net").c_str()));
    EXPECT_EQ(-1, pf::make_directory(dir.file("NET").c_str())) << "exists under another case";
    EXPECT_EQ(pf::kNoFile, pf::open_file(dir.file("net").c_str(), pf::kRead));
    EXPECT_EQ(-1, pf::delete_file(dir.file("net").c_str()));
    // The parent directory a does not exist, and make_directory does not create it on the way.
    EXPECT_EQ(-1, pf::make_directory(dir.file("a/b").c_str())) << "one level only";

    // A directory part in another case is found too, and new files go into it.
    testing_support::write_file(dir.file("Net/5.msg"), "five");
    pf::File f = pf::open_file(dir.file("NET/5.MSG").c_str(), pf::kRead);
    EXPECT_NE(pf::kNoFile, f);
    pf::close_file(f);
    f = pf::open_file(dir.file("net/6.msg").c_str(), pf::kReadWrite | pf::kCreate);
    EXPECT_NE(pf::kNoFile, f);
    pf::close_file(f);
    EXPECT_EQ((std::vector<std::string>{"5.msg", "6.msg"}), directory_names(dir.file("Net")));
}

// open_file takes a plain file only, and never through a link as the last
// part of its path: what is behind the name is neither read, written,
// created nor emptied, and a FIFO is refused without waiting for a peer. A
// file of several names is opened but not emptied, and with kSoleName not
// opened at all.
TEST_F(PlatformTest, OpenFileFollowsNoFinalLinkAndOpensOnlyPlainFiles) {
    namespace fs = std::filesystem;
    const std::string target = dir.file("target");
    testing_support::write_file(target, "kept bytes");
    fs::create_directory(dir.file("sub"));
    fs::create_symlink(target, dir.file("link"));
    fs::create_symlink(dir.file("absent"), dir.file("dangling"));
    fs::create_symlink(dir.file("sub"), dir.file("linked_dir"));
    // Gives target a second name, so its link count is 2. That is what the cases named hard depend
    // on.
    fs::create_hard_link(target, dir.file("hard"));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0666));
    // The names are entries of the test directory made above. For hard the flags decide: a plain
    // open works, while kSoleName or kTruncate is refused because another name would be affected.
    struct Case {
        const char *name;
        unsigned flags;
        bool opens;
    } cases[] = {
        {"link", pf::kRead, false},
        {"link", pf::kReadWrite | pf::kCreate | pf::kTruncate, false},
        {"dangling", pf::kReadWrite | pf::kCreate, false},
        {"fifo", pf::kRead, false},
        {"fifo", pf::kReadWrite, false},
        {"fifo", pf::kWrite, false},
        {"sub", pf::kRead, false},
        {"hard", pf::kReadWrite, true},
        {"hard", pf::kRead | pf::kSoleName, false},
        {"hard", pf::kReadWrite | pf::kCreate | pf::kTruncate, false},
        {"linked_dir/new", pf::kReadWrite | pf::kCreate, true}, // a link above the name is followed
    };
    // After each case, refused or not, target must still hold its bytes and the missing file
    // behind dangling must not have come into being.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        pf::File f = pf::open_file(dir.file(c.name).c_str(), c.flags);
        EXPECT_EQ(c.opens, f != pf::kNoFile);
        if (f != pf::kNoFile) {
            // linked_dir/new is the other case that opens; it is newly made and has one name.
            EXPECT_EQ(std::string(c.name) == "hard" ? 2 : 1, pf::link_count(f));
            pf::close_file(f);
        }
        EXPECT_EQ("kept bytes", testing_support::read_file(target));
        // symlink_status does not follow links, so this looks at the name absent itself.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("absent"))));
    }
    // A file opened after these checks is an ordinary one: writes go through
    // and a sole name is emptied.
    pf::File f = pf::open_file(dir.file("sub/new").c_str(), pf::kReadWrite | pf::kTruncate);
    // The file was made by the last case through linked_dir, so it already exists here under its
    // real directory.
    ASSERT_NE(pf::kNoFile, f);
    EXPECT_EQ(3, pf::write_at(f, 0, "abc", 3));
    pf::close_file(f);
    EXPECT_EQ("abc", testing_support::read_file(dir.file("sub/new")));
}

// averylongname.msg matches the pattern but is too long for a listed entry and is left out,
// whereas lastread.msg still fits. The pattern has to match the whole name, so *.msg does not take
// 4.msgx.
TEST_F(PlatformTest, ListingMatchesWildcardsWithoutCaseAndSkipsLongNames) {
    for (const char *name : {"17.MSG", "2.msg", "3.Msg", "4.msgx", "5.txt", "lastread.msg", "averylongname.msg"})
        testing_support::write_file(dir.file(name), "");
    EXPECT_EQ((std::vector<std::string>{"17.MSG", "2.MSG", "3.MSG", "LASTREAD.MSG"}), listing(dir.file("*.msg"), 0));
    // A question mark stands for exactly one character, so 17.MSG is not matched.
    EXPECT_EQ((std::vector<std::string>{"2.MSG", "3.MSG"}), listing(dir.file("?.MSG"), 0));
    EXPECT_EQ((std::vector<std::string>{"4.MSGX", "5.TXT"}), listing(dir.file("*.*x*"), 0));
    EXPECT_TRUE(listing(dir.file("*.fbd"), 0).empty());
    EXPECT_TRUE(listing(dir.file("missing/*.msg"), 0).empty());

    pf::FindEntry e;
    EXPECT_EQ(nullptr, pf::find_first(dir.file("*.fbd").c_str(), 0, &e));
    // Asking for more after a search that found nothing reports the end instead of an entry.
    EXPECT_NE(0, pf::find_next(nullptr, &e));
}

// The mask adds kinds of entries to the ordinary files, which are listed in any case. An entry
// that is both hidden and a directory, like .git, needs both bits.
TEST_F(PlatformTest, AttributeMaskSelectsDirectoriesAndHiddenEntries) {
    testing_support::write_file(dir.file("plain"), "12345");
    testing_support::write_file(dir.file(".hidden"), "");
    testing_support::write_file(dir.file("locked"), "");
    // Taking away write permission is what makes the entry report kAttrReadOnly. Such a file is
    // listed even with a mask of 0.
    chmod(dir.file("locked").c_str(), 0444);
    ASSERT_EQ(0, pf::make_directory(dir.file("sub").c_str()));
    ASSERT_EQ(0, pf::make_directory(dir.file(".git").c_str()));

    const std::string all = dir.file("*");
    EXPECT_EQ((std::vector<std::string>{"LOCKED", "PLAIN"}), listing(all, 0));
    EXPECT_EQ((std::vector<std::string>{"LOCKED", "PLAIN", "SUB"}), listing(all, pf::kAttrDirectory));
    EXPECT_EQ((std::vector<std::string>{".HIDDEN", "LOCKED", "PLAIN"}), listing(all, pf::kAttrHidden));
    EXPECT_EQ((std::vector<std::string>{".GIT", ".HIDDEN", "LOCKED", "PLAIN", "SUB"}),
              listing(all, pf::kAttrHidden | pf::kAttrDirectory));

    struct Case {
        const char *pattern;
        std::uint16_t mask;
        bool found;
        std::uint16_t attributes;
        const char *name;
    } cases[] = {
        {"PLAIN", 0, true, pf::kAttrArchive, "PLAIN"},
        {"locked", 0, true, pf::kAttrArchive | pf::kAttrReadOnly, "LOCKED"},
        {"sub", 0, false, 0, ""},
        {"SUB", 0x13, true, pf::kAttrDirectory, "SUB"},
        {".hidden", 0, false, 0, ""},
        {".hidden", pf::kAttrHidden, true, pf::kAttrArchive | pf::kAttrHidden, ".HIDDEN"},
        {"missing", 0x13, false, 0, ""},
    };
    for (const Case &c : cases) {
        pf::FindEntry e;
        pf::FindState *s = pf::find_first(dir.file(c.pattern).c_str(), c.mask, &e);
        EXPECT_EQ(c.found, s != nullptr) << c.pattern;
        // With no match there is no entry to compare and no search to close.
        if (s == nullptr) continue;
        EXPECT_EQ(c.attributes, e.attributes) << c.pattern;
        EXPECT_STREQ(c.name, e.name) << c.pattern;
        EXPECT_NE(0, pf::find_next(s, &e)) << "one entry only";
        pf::find_close(s);
    }
}

TEST_F(PlatformTest, ListedEntryCarriesSizeAndLocalModificationTime) {
    testing_support::write_file(dir.file("averylongname.txt"), std::string(300, 'x'));
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
    std::tm local{};
    local.tm_year = 124; // 5 March 2024 14:07:31
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_sec = 31;
    // Leaves it to mktime whether summer time applies on that day in the local zone.
    local.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, dir.file("averylongname.txt").c_str(), times, 0));

    // Named without wildcards, a name too long for the entry is left empty.
    pf::FindEntry e;
    pf::FindState *s = pf::find_first(dir.file("AVERYLONGNAME.TXT").c_str(), 0, &e);
    ASSERT_NE(nullptr, s);
    pf::find_close(s);
    EXPECT_STREQ("", e.name);
    EXPECT_EQ(300u, e.size);
    // DOS date: day in the low five bits, month above it, years since 1980 on top. 2024 gives 44,
    // so the value is 5 + 96 + 22528 = 22629.
    EXPECT_EQ(5 | 3 << 5 | 44 << 9, e.date);
    // DOS time counts seconds in pairs, so 31 becomes 15 and the odd second is lost. With 7
    // minutes and 14 hours the value is 15 + 224 + 28672 = 28911.
    EXPECT_EQ(15 | 7 << 5 | 14 << 11, e.time);
}

TEST_F(PlatformTest, ReadsAreShortOnlyAtTheEndAndSeeksStayIn32Bits) {
    const std::string path = dir.file("data");
    pf::File f = pf::open_file(path.c_str(), pf::kReadWrite | pf::kCreate);
    ASSERT_NE(pf::kNoFile, f);
    std::string big(70000, 'a');
    // The largest count that fits in 16 bits goes through in one call and makes the file 65535
    // bytes long.
    EXPECT_EQ(65535, pf::write_file(f, big.data(), 65535));
    EXPECT_EQ(0, pf::write_file(f, big.data(), 0));
    EXPECT_EQ(65535, pf::seek_file(f, 0, pf::Whence::kEnd));

    EXPECT_EQ(65000, pf::seek_file(f, 65000, pf::Whence::kStart));
    EXPECT_EQ(65010, pf::seek_file(f, 10, pf::Whence::kCurrent));
    // From position 65010 there are 65535 - 65010 = 525 bytes left. The next read, at the end,
    // gives 0 and not -1.
    EXPECT_EQ(525, pf::read_file(f, big.data(), 1000)) << "short at the end of the file";
    EXPECT_EQ(0, pf::read_file(f, big.data(), 1000));
    EXPECT_EQ(65535, pf::tell_file(f));

    EXPECT_EQ(-1, pf::seek_file(f, -1, pf::Whence::kStart));
    // 65535 - 65536 would be position -1. The seek after it fails at the other end, since 65535
    // plus INT32_MAX does not fit a signed 32-bit position.
    EXPECT_EQ(-1, pf::seek_file(f, -65536, pf::Whence::kEnd));
    EXPECT_EQ(-1, pf::seek_file(f, INT32_MAX, pf::Whence::kEnd));
    EXPECT_EQ(65535, pf::tell_file(f)) << "a refused seek does not move the file";
    pf::close_file(f);

    pf::File ro = pf::open_file(path.c_str(), pf::kRead);
    EXPECT_EQ(-1, pf::write_file(ro, "x", 1));
    pf::close_file(ro);
    EXPECT_EQ(-1, pf::read_file(pf::kNoFile, big.data(), 1));
}

TEST_F(PlatformTest, PositionedReadsAndWritesMoveBytesAtTheirOffsetWhereverTheFileStands) {
    const std::string path = dir.file("data");
    pf::File f = pf::open_file(path.c_str(), pf::kReadWrite | pf::kCreate);
    ASSERT_NE(pf::kNoFile, f);
    EXPECT_EQ(11, pf::write_at(f, 0, "hello world", 11));
    EXPECT_EQ(1, pf::write_at(f, 14, "!", 1)) << "past the end: the gap reads as zeros";
    // The length is given because the text holds zero bytes: 11 written bytes, a gap of 3 and the
    // mark at offset 14 make 15.
    EXPECT_EQ(std::string("hello world\0\0\0!", 15), testing_support::read_file(path));
    EXPECT_EQ(5, pf::write_at(f, 6, "WORLD", 5));

    char buffer[32] = {};
    EXPECT_EQ(5, pf::read_at(f, 6, buffer, 5));
    EXPECT_EQ("WORLD", std::string(buffer, 5));
    // Offset 12 lies 3 bytes before the end at 15. Reading at the end or far beyond it gives 0
    // bytes and is no error.
    EXPECT_EQ(3, pf::read_at(f, 12, buffer, sizeof buffer)) << "short at the end of the file";
    EXPECT_EQ(0, pf::read_at(f, 15, buffer, 1));
    EXPECT_EQ(0, pf::read_at(f, 1000, buffer, 1));

    // More than a 16-bit count in one call.
    const std::string big(100000, 'q');
    std::string back(big.size(), '\0');
    EXPECT_EQ(100000, pf::write_at(f, 3, big.data(), 100000));
    EXPECT_EQ(100000, pf::read_at(f, 3, back.data(), 100000));
    EXPECT_EQ(big, back);

    // A range ending past 2^32, or a count the result cannot carry, is
    // refused untouched; every 32-bit offset below is reached, across 2 GiB
    // too (the file goes sparse: no disk is used).
    EXPECT_EQ(-1, pf::write_at(f, 0xFFFFFFFFu, "xy", 2));
    EXPECT_EQ(-1, pf::read_at(f, 0xFFFFFFFFu, buffer, 2));
    // The buffer holds 100000 bytes, so this count has to be refused before anything is read from
    // it.
    EXPECT_EQ(-1, pf::write_at(f, 0, big.data(), 0x80000000u));
    // Still 3 + 100000 bytes: the refused calls did not lengthen the file.
    EXPECT_EQ(100003, pf::file_length(f));
    const pf::Piece pieces[] = {{"cd", 2}, {"ef", 2}};
    // The four bytes lie at 0x7FFFFFFE to 0x80000001, so the second piece starts exactly at 2 GiB.
    // The same pieces at 0xFFFFFFFE would end at 2^32 + 2 and are refused.
    EXPECT_EQ(4, pf::write_pieces_at(f, 0x7FFFFFFEu, pieces, 2));
    EXPECT_EQ(-1, pf::write_pieces_at(f, 0xFFFFFFFEu, pieces, 2));
    // One byte at the last 32-bit offset ends exactly at 2^32, which is still allowed.
    EXPECT_EQ(1, pf::write_at(f, 0xFFFFFFFFu, "z", 1));
    EXPECT_EQ(0x100000000, pf::file_length(f));
    EXPECT_EQ(4, pf::read_at(f, 0x7FFFFFFEu, buffer, 4));
    EXPECT_EQ("cdef", std::string(buffer, 4));
    EXPECT_EQ(1, pf::read_at(f, 0xFFFFFFFFu, buffer, 1));
    EXPECT_EQ('z', buffer[0]);
    EXPECT_EQ(0, pf::set_file_length(f, 100003));
    EXPECT_EQ(100003, pf::seek_file(f, 0, pf::Whence::kEnd));

    // A fault for the first call that is not sticky: it is used up here, and the later read works
    // again.
    pf::inject_fault(pf::FaultKind::kRead, 1, false);
    EXPECT_EQ(-1, pf::read_at(f, 0, buffer, 1));
    pf::inject_fault(pf::FaultKind::kWrite, 1, false);
    EXPECT_EQ(-1, pf::write_at(f, 0, "z", 1));
    EXPECT_EQ(1, pf::read_at(f, 0, buffer, 1));
    EXPECT_EQ('h', buffer[0]) << "a failed write changes nothing";
    pf::close_file(f);

    pf::File ro = pf::open_file(path.c_str(), pf::kRead);
    EXPECT_EQ(-1, pf::write_at(ro, 0, "x", 1));
    pf::close_file(ro);
    EXPECT_EQ(-1, pf::read_at(pf::kNoFile, 0, buffer, 1));
}

// The exact helpers fail where read_at and write_at would move fewer bytes
// than asked: at the end of a file, past a 32-bit position (also one that
// only the 64-bit arithmetic of a caller reaches), on a system error.
TEST_F(PlatformTest, ExactReadsAndWritesMoveEveryByteOrFail) {
    const std::string path = dir.file("data");
    pf::File f = pf::open_file(path.c_str(), pf::kReadWrite | pf::kCreate);
    ASSERT_NE(pf::kNoFile, f);
    EXPECT_EQ(0, pf::write_exact(f, 0, "0123456789", 10));
    char buffer[16] = {};
    struct Case {
        std::uint64_t offset;
        std::uint32_t count;
        int result;
    };
    // A count of 0 at the end of the file succeeds, while 6 bytes from offset 5 would need one
    // byte more than the 10 there are. Offset 0x100000000 cut to 32 bits would be 0 and would read
    // a byte by mistake.
    for (const Case c : {Case{0, 10, 0}, Case{9, 1, 0}, Case{10, 0, 0}, Case{5, 6, -1}, Case{10, 1, -1},
                         Case{0x100000000ull, 1, -1}, Case{0x7FFFFFFFu, 1, -1}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        EXPECT_EQ(c.result, pf::read_exact(f, c.offset, buffer, c.count));
    }
    EXPECT_EQ(-1, pf::write_exact(f, 0x100000000ull, "x", 1)) << "never wrapped to offset 0";
    EXPECT_EQ(-1, pf::write_exact(f, 0xFFFFFFFFu, "xy", 2)) << "the range ends past 2^32";
    EXPECT_EQ(10, pf::file_length(f));
    pf::inject_fault(pf::FaultKind::kWrite, 1, false);
    EXPECT_EQ(-1, pf::write_exact(f, 0, "x", 1));
    pf::inject_fault(pf::FaultKind::kRead, 1, false);
    EXPECT_EQ(-1, pf::read_exact(f, 0, buffer, 1));
    // The ten original bytes show that neither the refused writes nor the failed one changed
    // anything.
    EXPECT_EQ(0, pf::read_exact(f, 0, buffer, 10));
    EXPECT_EQ("0123456789", std::string(buffer, 10));
    pf::close_file(f);
}

TEST_F(PlatformTest, InjectedFaultsHitTheNthCallAndLaterOnesWhenSticky) {
    const std::string path = dir.file("data");
    testing_support::write_file(path, "abcdef");
    pf::File f = pf::open_file(path.c_str(), pf::kReadWrite);
    ASSERT_NE(pf::kNoFile, f);
    char c;
    // Makes one call of the given kind and tells whether it worked, so that a run of results can
    // be compared with the fault that was set. Calls of other kinds must not use up the count: a
    // read is preceded by a seek, and a lock is followed by its unlock so that the next round can
    // take it.
    auto call = [&](pf::FaultKind kind) {
        switch (kind) {
        case pf::FaultKind::kOpen: {
            pf::File g = pf::open_file(path.c_str(), pf::kRead);
            pf::close_file(g);
            return g != pf::kNoFile;
        }
        case pf::FaultKind::kRead: return pf::seek_file(f, 0, pf::Whence::kStart) == 0 && pf::read_file(f, &c, 1) == 1;
        case pf::FaultKind::kWrite: return pf::write_file(f, "z", 1) == 1;
        case pf::FaultKind::kSeek: return pf::seek_file(f, 0, pf::Whence::kStart) == 0;
        case pf::FaultKind::kLock: return pf::lock_region(f, 0, 1) == 0 && pf::unlock_region(f, 0, 1) == 0;
        case pf::FaultKind::kUnnamed: break; // changes how a file is made, not a result
        case pf::FaultKind::kCrash: break;   // ends the process: below
        case pf::FaultKind::kDelete:         // of directory areas: tests/dir_kill_test.cc
        case pf::FaultKind::kUnknownKind: break;
        }
        return false;
    };
    for (pf::FaultKind kind : {pf::FaultKind::kOpen, pf::FaultKind::kRead, pf::FaultKind::kWrite,
                               pf::FaultKind::kSeek, pf::FaultKind::kLock}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // The count starts at inject_fault. A single fault on the second call gives success,
        // failure, success; a sticky one gives success and then failure until clear_faults.
        pf::inject_fault(kind, 2, false);
        EXPECT_TRUE(call(kind));
        EXPECT_FALSE(call(kind));
        EXPECT_TRUE(call(kind));
        pf::inject_fault(kind, 2, true);
        EXPECT_TRUE(call(kind));
        EXPECT_FALSE(call(kind));
        EXPECT_FALSE(call(kind));
        pf::clear_faults();
        EXPECT_TRUE(call(kind));
    }
    pf::close_file(f);
}

TEST_F(PlatformTest, TruncateSyncAndBootId) {
    const std::string path = dir.file("data");
    testing_support::write_file(path, "abcdef");
    pf::File f = pf::open_file(path.c_str(), pf::kReadWrite);
    ASSERT_NE(pf::kNoFile, f);
    // The cut to two bytes comes before the growth to four, so the last two bytes must read as
    // zeros and not as the old c and d.
    EXPECT_EQ(0, pf::set_file_length(f, 2));
    EXPECT_EQ(2, pf::seek_file(f, 0, pf::Whence::kEnd));
    EXPECT_EQ(0, pf::set_file_length(f, 4)) << "a longer file is filled with zeros";
    EXPECT_EQ(0, pf::sync_file(f));
    pf::close_file(f);
    EXPECT_EQ(std::string("ab\0\0", 4), testing_support::read_file(path));
    EXPECT_EQ(-1, pf::sync_file(pf::kNoFile));
    EXPECT_EQ(-1, pf::set_file_length(pf::kNoFile, 0));

    std::uint8_t a[pf::kBootIdSize], b[pf::kBootIdSize];
    pf::boot_id(a);
    pf::boot_id(b);
    // Two readings within one boot agree. Flipping a single bit of one copy must be enough to make
    // them differ.
    EXPECT_TRUE(pf::same_boot(a, b));
    b[3] ^= 0x40;
    EXPECT_FALSE(pf::same_boot(a, b));
}

// The crash fault ends the process before the nth change of a file.
TEST_F(PlatformTest, CrashFaultEndsTheProcessBeforeTheNthWrite) {
    const std::string path = dir.file("data");
    testing_support::write_file(path, "abcdef");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pf::File f = pf::open_file(path.c_str(), pf::kReadWrite);
        // Armed in the child alone, after its open. Changing the length counts as a file change
        // just like a write.
        pf::inject_fault(pf::FaultKind::kCrash, 3, false);
        // The first two go through; the process ends before the third.
        (void)pf::write_file(f, "X", 1);
        (void)pf::set_file_length(f, 5);
        (void)pf::write_file(f, "Y", 1);
        // Reached only if the fault did not strike; the status 0 then fails the comparison in the
        // parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(pf::kCrashExitStatus, WEXITSTATUS(status));
    // The first write turns abcdef into Xbcdef and the cut to five bytes leaves Xbcde. A Y would
    // mean that the third change got through.
    EXPECT_EQ("Xbcde", testing_support::read_file(path));
}

TEST_F(PlatformTest, ClockCanBePinnedAndRootIsOnlySlash) {
    std::tm fixed{};
    fixed.tm_year = 91;
    fixed.tm_mon = 2;
    fixed.tm_mday = 5;
    pf::pin_clock(&fixed);
    std::tm now{};
    pf::local_time(&now);
    EXPECT_EQ(91, now.tm_year);
    EXPECT_EQ(5, now.tm_mday);
    // A null pointer brings back the running clock. It has to be done here, since TearDown clears
    // faults but not the clock.
    pf::pin_clock(nullptr);
    pf::local_time(&now);
    // Years count from 1900, so above 100 means later than 2000 and cannot be the pinned 1991.
    EXPECT_GT(now.tm_year, 100);

    EXPECT_TRUE(pf::is_root_path("/"));
    EXPECT_FALSE(pf::is_root_path("/mail/"));
    EXPECT_FALSE(pf::is_root_path(""));
}
