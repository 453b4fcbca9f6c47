// The calls of tessaly/maintenance.h that make an area's names, patch a
// message file's words in place and ask who holds a base's lock, through
// the public header alone: each refuses what may have been put in a name's
// place (a symbolic link, a FIFO, a file with a second name) and names the
// file and the system's reason.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "tessaly/maintenance.h"
#include "tessaly/tessaly.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// What a test puts under the name the call is given.
enum class Put { plain, link, fifo, second_name, missing };

// The label goes into failure traces, and the lock holder test also builds file names from it, so
// it must stay free of slashes.
const char *put_name(Put p) {
    switch (p) {
    case Put::plain: return "plain file";
    case Put::link: return "symbolic link";
    case Put::fifo: return "FIFO";
    case Put::second_name: return "second name";
    default: return "missing";
    }
}

// bytes under path as p says; the file a link or second name leads to is
// path + ".target".
void put(Put p, const std::string &path, const std::string &bytes) {
    // The target sits beside the path in the same directory. Tests read it to see whether the call
    // reached through the link or second name, and the new-area test leaves names ending in
    // .target out of its count.
    const std::string target = path + ".target";
    switch (p) {
    case Put::plain: write_file(path, bytes); break;
    case Put::link: write_file(target, bytes), fs::create_symlink(target, path); break;
    // A failed ASSERT here returns from put alone: the calling test goes on with the failure
    // recorded but without its FIFO.
    case Put::fifo: ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); break;
    case Put::second_name: write_file(target, bytes), fs::create_hard_link(target, path); break;
    case Put::missing: break;
    }
}

// Reads a 16-bit word stored low byte first: bytes 0x28 0x00 give 40. The casts to unsigned char
// keep a byte of 0x80 or more from being sign-extended into the high half. The caller must make
// sure that at + 1 lies inside the string.
std::uint16_t word_at(const std::string &bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The call run as uid 65534, its result as the child's exit status (124:
// could not act as that user).
int as_nobody(const std::function<int()> &call) {
    // The user is changed in a child because giving up root cannot be taken back: the test process
    // must stay root for the tests that follow and for removing its directory.
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups, so supplementary groups and gid go first. With root's groups left in place,
        // group permissions could still grant access.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(124);
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent, which would print the parent's pending output twice. Only the low eight bits
        // of the call's result reach the parent.
        _exit(call());
    }
    // A failed fork or wait, or a child ended by a signal, gives -1, which no exit status can
    // equal.
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// An ordinary message whose reply words are 3 and 0, the values the reply test passes as already
// read. In the mark test it stands for a message whose word at 184 must not be taken for a mark.
MsgFile reply_message() {
    MsgFile m;
    m.from = "Ann";
    m.to = "Bob";
    m.subject = "re: tea";
    m.reply_to = 3;
    m.next_reply = 0;
    m.body = "text\r";
    return m;
}

// The mark travels in the reply-to field, which is the word at offset 184 that the tests read back
// from the file.
MsgFile tosser_mark(std::uint16_t mark) {
    MsgFile m;
    m.from = "CrashMail II";
    m.subject = "HighWater mark";
    m.reply_to = mark;
    return m;
}

} // namespace

// Each row puts one kind of entry at 5.msg and asks for the reply words to become 7 and 9, stating
// what the caller believes they were. The second row claims 4 where 3 is stored, so the write must
// be refused although the file itself is acceptable.
TEST(MaintFiles, ReplyWordsAreSetOnlyInAPlainFileOfOneNameStillAsRead) {
    struct Case {
        Put put;
        std::uint16_t reply_to_was; // 3 as stored
        const char *reason;         // "" for success; else what follows the path
    } const cases[] = {
        {Put::plain, 3, ""},
        {Put::plain, 4, " was changed by another program since it was read: not written"},
        {Put::link, 3, ": Too many levels of symbolic links"},
        {Put::fifo, 3, ": "},
        {Put::second_name, 3, " has another name (a hard link): not written"},
        {Put::missing, 3, ": No such file or directory"},
    };
    const std::string stored = msg_file_bytes(reply_message());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(put_name(c.put)) + ", reply-to read as " + std::to_string(c.reply_to_was));
        TempDir dir;
        const std::string path = dir.file("5.msg");
        put(c.put, path, stored);
        char reason[512];
        const int16_t result = maint_set_reply_words(dir.path().c_str(), 5, c.reply_to_was, 0, 7, 9, reason,
                                                     sizeof reason);
        const std::string why = reason;
        if (*c.reason == '\0') {
            EXPECT_EQ(0, result);
            EXPECT_EQ("", why);
            std::string wanted = stored;
            // Setting one byte of each word is enough: the stored words are 3 and 0, so their high
            // bytes are already zero, as are those of 7 and 9.
            wanted[184] = 7, wanted[188] = 9;
            EXPECT_EQ(wanted, read_file(path)); // every other byte as it was
            continue;
        }
        EXPECT_EQ(-1, result);
        // A plain file and one with a second name can be opened, so their refusals start with the
        // path itself. The link, the FIFO and the missing name fail at the open and say so first.
        const std::string prefix = c.put == Put::plain || c.put == Put::second_name ? path : "cannot open " + path;
        // Only the start of the reason is compared. The FIFO row therefore asks for a colon after
        // the path and leaves the system's wording open.
        EXPECT_EQ(0u, why.find(prefix + c.reason)) << why;
        const std::string left = c.put == Put::link || c.put == Put::second_name ? path + ".target" : path;
        // Reading a FIFO that has no writer would block the test, and a missing file has no bytes
        // to compare.
        if (c.put != Put::fifo && c.put != Put::missing) {
            EXPECT_EQ(stored, read_file(left));
        }
    }
}

// The call is given 12 as the highest mark allowed: 40 comes down to 12, while 10 stays. A name
// that holds no readable mark counts as nothing to lower and gives 0, not an error; only the file
// with a second name, whose mark would have to change, is refused.
TEST(MaintFiles, ATossersMarkIsLoweredOnlyWhereItIsAboveInAPlainFileOfOneName) {
    struct Case {
        Put put;
        MsgFile message;
        // The FIFO and missing rows hold 0 here only to fill the field, since the loop leaves them
        // before looking at a file.
        std::uint16_t mark_after; // in the file, or in the one it leads to
        const char *reason;       // after "cannot lower the high-water mark in DIR/1.msg"
    } const cases[] = {
        {Put::plain, tosser_mark(40), 12, ""},
        {Put::plain, tosser_mark(10), 10, ""}, // below: nothing to lower
        {Put::plain, reply_message(), 3, ""},  // no tosser's mark
        {Put::link, tosser_mark(40), 40, ""},  // not read through the link: nothing to lower
        {Put::fifo, tosser_mark(40), 0, ""},
        {Put::second_name, tosser_mark(40), 40, ": it has another name (a hard link)"},
        {Put::missing, tosser_mark(40), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(put_name(c.put)) + ", " + c.message.from);
        TempDir dir;
        const std::string path = dir.file("1.msg");
        const std::string bytes = msg_file_bytes(c.message);
        put(c.put, path, bytes);
        char reason[512];
        const int16_t result = maint_lower_tosser_mark(dir.path().c_str(), 12, reason, sizeof reason);
        EXPECT_EQ(*c.reason == '\0' ? 0 : -1, result);
        EXPECT_EQ(*c.reason == '\0' ? "" : "cannot lower the high-water mark in " + path + c.reason,
                  std::string(reason));
        if (c.put == Put::fifo || c.put == Put::missing) continue;
        const std::string after = read_file(c.put == Put::plain ? path : path + ".target");
        EXPECT_EQ(c.mark_after, word_at(after, 184));
        // The word ends at offset 186, so everything behind it must be unchanged whether or not
        // the mark was lowered.
        EXPECT_EQ(bytes.substr(186), after.substr(186));
    }
}

// Rows with an empty name expect success; the others occupy one of the names the area needs. The
// occupied name is often not the first one, so a call that had already made some files must also
// have taken them away again.
TEST(MaintFiles, ANewAreaOverwritesNothingAndLeavesNothingWhenItCannotBeMade) {
    ASSERT_EQ(0, open_api(nullptr));
    struct Case {
        uint16_t type;
        const char *taken; // the name given something first, or ""
        Put put;
        int16_t result;
    } const cases[] = {
        {AREA_INDEXED, "", Put::missing, MAINT_DONE},
        {AREA_INDEXED, "net.fbd", Put::plain, MAINT_REFUSED},
        {AREA_INDEXED, "net.fbi", Put::link, MAINT_REFUSED}, // a dangling link once its target goes
        {AREA_INDEXED, "net.fbj", Put::fifo, MAINT_REFUSED},
        {AREA_INDEXED, "net.fbi", Put::second_name, MAINT_REFUSED},
        {AREA_DIRECTORY, "", Put::missing, MAINT_DONE},
        {AREA_DIRECTORY, "net", Put::link, MAINT_REFUSED},
        {AREA_DIRECTORY, "net", Put::fifo, MAINT_REFUSED},
        {AREA_JAM, "", Put::missing, MAINT_DONE},
        {AREA_JAM, "net.jdx", Put::plain, MAINT_REFUSED},
        {AREA_JAM, "net.jlr", Put::link, MAINT_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type == AREA_INDEXED ? "base" : c.type == AREA_JAM ? "JAM" : "directory") + ", " +
                     c.taken + " " +
                     put_name(c.put));
        TempDir dir;
        const std::string area = dir.file("net");
        if (*c.taken != '\0') put(c.put, dir.file(c.taken), "kept");
        // With its target gone the link dangles, and a check that follows links would report the
        // name as free. The call must still refuse, and must not create a file through the link.
        if (c.put == Put::link) fs::remove(dir.file(c.taken) + ".target");
        char reason[512];
        EXPECT_EQ(c.result, maint_create_area(area.c_str(), c.type, reason, sizeof reason)) << reason;
        if (c.result == MAINT_DONE) {
            EXPECT_STREQ("", reason);
            // The new area must also pass the checker, so a creation that reports success but
            // leaves an unsound area fails here.
            EXPECT_EQ(MAINT_DONE, maint_check_area(area.c_str(), c.type, nullptr));
            continue;
        }
        EXPECT_EQ(dir.file(c.taken) + " exists; nothing created", std::string(reason));
        // Only what the test put there is left.
        std::size_t entries = 0;
        // Adds one for each entry that is not a link's or second name's target. With net.fbj
        // taken, for instance, a leftover net.fbd would raise the count to 2.
        for (const auto &e : fs::directory_iterator(dir.path())) entries += e.path().extension() != ".target";
        EXPECT_EQ(1u, entries);
        if (c.put == Put::plain || c.put == Put::second_name) {
            EXPECT_EQ("kept", read_file(dir.file(c.taken) + (c.put == Put::plain ? "" : ".target")));
        }
    }
}

TEST(MaintFiles, ANewAreaThatCannotBeMadeSaysWhy) {
    TempDir dir;
    // The parent directory none does not exist, so each kind of area fails for a reason that comes
    // from the system.
    const std::string missing = dir.file("none/net");
    char reason[512];
    EXPECT_EQ(MAINT_FAILED, maint_create_area(missing.c_str(), AREA_DIRECTORY, reason, sizeof reason));
    EXPECT_EQ("cannot create " + missing + ": No such file or directory", std::string(reason));
    EXPECT_EQ(MAINT_FAILED, maint_create_area(missing.c_str(), AREA_INDEXED, reason, sizeof reason));
    EXPECT_NE(std::string::npos, std::string(reason).find(dir.file("none") + ": No such file or directory")) << reason;
    // The name alone is MAINT_BASE_PATH_SIZE characters long, so with the directory before it the
    // path is over the limit wherever the temporary directory lies.
    const std::string too_long = dir.file(std::string(MAINT_BASE_PATH_SIZE, 'n'));
    EXPECT_EQ(MAINT_FAILED, maint_create_area(too_long.c_str(), AREA_INDEXED, reason, sizeof reason));
    EXPECT_EQ(std::string("the path of a base holds at most 79 characters: ") + too_long, reason);
    EXPECT_EQ(MAINT_FAILED, maint_create_area(missing.c_str(), AREA_JAM, reason, sizeof reason));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MaintFiles, TheLockHolderIsAskedOfThePlainDataFileAlone) {
    ASSERT_EQ(0, open_api(nullptr));
    TempDir dir;
    const std::string base = dir.file("net");
    char reason[512];
    ASSERT_EQ(MAINT_DONE, maint_create_area(base.c_str(), AREA_INDEXED, reason, sizeof reason)) << reason;
    EXPECT_EQ(0, maint_lock_holder(base.c_str()));
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    ASSERT_EQ(0, area->operations->lock_area(area));
    // A lock of an open file description names no process (-1), a process
    // lock its holder.
    const int64_t holder = maint_lock_holder(base.c_str());
    EXPECT_TRUE(holder == -1 || holder == getpid()) << holder;
    for (Put p : {Put::link, Put::fifo, Put::missing}) {
        SCOPED_TRACE(put_name(p));
        const std::string other = dir.file(std::string("other-") + put_name(p));
        // The link leads to the data file that is locked at this moment. Following it would report
        // a holder, so the 0 expected below shows that the link itself was turned down.
        if (p == Put::link) fs::create_symlink(base + ".fbd", other + ".fbd");
        if (p == Put::fifo) {
            ASSERT_EQ(0, mkfifo((other + ".fbd").c_str(), 0600));
        }
        EXPECT_EQ(0, maint_lock_holder(other.c_str())); // not followed, not waited on
    }
    // The area is closed without unlocking first, and the next call must find no holder: closing
    // alone has to release the lock.
    ASSERT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ(0, maint_lock_holder(base.c_str()));
}

// Another user, who may read the area but not write it, changes nothing and
// is told the system's reason.
TEST(MaintFiles, AnotherUserIsRefusedWhatTheyMayNotWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as uid 65534 needs root";
    TempDir dir;
    // With mode 0755 the other user can enter the directory and read its files but cannot create
    // names there.
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    const std::string reply = msg_file_bytes(reply_message()), mark = msg_file_bytes(tosser_mark(40));
    write_file(dir.file("5.msg"), reply);
    write_file(dir.file("1.msg"), mark);
    const std::string directory = dir.path();
    // Gives 1 when the call succeeded or its reason differs, so that the child can add up its
    // failures. Its EXPECT failures would be recorded in the child's memory and never reach the
    // parent.
    const auto refused = [](int16_t result, const char *reason, const std::string &wanted) {
        return result != 0 && std::string(reason) == wanted ? 0 : 1;
    };
    const int status = as_nobody([&] {
        char reason[512];
        int failures = refused(maint_set_reply_words(directory.c_str(), 5, 3, 0, 7, 9, reason, sizeof reason), reason,
                               "cannot open " + directory + "/5.msg: Permission denied");
        failures += refused(maint_lower_tosser_mark(directory.c_str(), 12, reason, sizeof reason), reason,
                            "cannot lower the high-water mark in " + directory + "/1.msg: Permission denied");
        failures += refused(maint_create_area((directory + "/net").c_str(), AREA_INDEXED, reason, sizeof reason),
                            reason, "cannot create " + directory + "/net.fbd: Permission denied");
        // Where the mark need not change, reading it is enough.
        failures += maint_lower_tosser_mark(directory.c_str(), 50, reason, sizeof reason) != 0;
        // Four checks add at most one each, so the sum cannot be mistaken for the 124 that means
        // the user could not be changed.
        return failures;
    });
    if (status == 124) GTEST_SKIP() << "cannot act as uid 65534";
    EXPECT_EQ(0, status);
    EXPECT_EQ(reply, read_file(dir.file("5.msg")));
    EXPECT_EQ(mark, read_file(dir.file("1.msg")));
    EXPECT_FALSE(path_exists(dir.file("net.fbd")));
}
