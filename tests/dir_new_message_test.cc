// A new message of a directory area is written to a temporary file and
// placed under its number by its first write: a creation that is never
// written, fails or is killed leaves no N.msg, and never replaces one.
// Temporaries that dead processes left behind go at the next rewrite of
// 1.msg; links and other users' files under such names stay untouched.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/dir_area_fixture.h"

using namespace testing_support;
namespace pf = tessaly::platform;

namespace {

class DirNewMessage : public DirAreaTest {
protected:
    void TearDown() override { pf::clear_faults(); }

    // The names in the area's directory.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
        return names;
    }
    // Writes a new message through area: 0 or -1 as write_msg gives it.
    static int write_new(AreaHandle *area, std::uint32_t *number) {
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
        if (msg == nullptr) return -1;
        *number = area->current_msg;
        MessageHeader header{};
        std::strcpy(header.subject, "New");
        const int result = area->operations->write_msg(msg, 0, &header, "Text\r", 5, 5, 0, nullptr);
        *number = area->current_msg;
        area->operations->close_msg(msg);
        return result;
    }
};

// Run both ways a new file can be made: without a name where the file
// system can (the parameter true), and under a temporary name, as where
// it cannot.
class DirNewMessageBothWays : public DirNewMessage, public ::testing::WithParamInterface<bool> {
protected:
    // Arms the refusal of unnamed files for the temporary-name way; again
    // after every clear_faults.
    void choose_way() const {
        if (!GetParam()) pf::inject_fault(pf::FaultKind::kUnnamed, 1, true);
    }
    // Whether every entry of the area is a message file: nothing else is
    // left where the file was made without a name.
    bool only_messages() const {
        for (const std::string &name : entries())
            if (name.size() < 5 || (name.compare(name.size() - 4, 4, ".msg") != 0 &&
                                    name.compare(name.size() - 4, 4, ".MSG") != 0))
                return false;
        return true;
    }
};

INSTANTIATE_TEST_SUITE_P(Ways, DirNewMessageBothWays, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &way) {
                             return std::string(way.param ? "Unnamed" : "TemporaryName");
                         });

} // namespace

TEST_P(DirNewMessageBothWays, ACreationNotWrittenWholeLeavesNoMessageFile) {
    const std::string outside = dir.file("../outside-" + std::to_string(getpid()));
    write_file(outside, "outside");
    const bool root = geteuid() == 0;
    struct Case {
        const char *name;
        std::function<void(MessageHandle *)> between; // after the open, before the write
        bool written;
    } cases[] = {
        {"closed without a write", nullptr, false},
        {"the write fails", [](MessageHandle *) { pf::inject_fault(pf::FaultKind::kWrite, 1, true); }, false},
        {"the placing fails", [](MessageHandle *) { pf::inject_fault(pf::FaultKind::kOpen, 1, true); }, false},
        // The number is taken meanwhile: the message goes to the next one.
        {"3.msg made meanwhile", [this](MessageHandle *) { put(3, plain_message("Theirs")); }, true},
        {"3.MSG made meanwhile", [this](MessageHandle *) { put_named("3.MSG", plain_message("Theirs")); }, true},
        // Neither a link nor (as root) another user's file under the number
        // is followed or written.
        {"a link 3.msg made meanwhile", [&](MessageHandle *) { std::filesystem::create_symlink(outside, dir.file("3.msg")); }, true},
        {"another user's 3.msg made meanwhile",
         [&](MessageHandle *) {
             put(3, plain_message("Theirs"));
             if (root) {
                 ASSERT_EQ(0, chown(dir.file("3.msg").c_str(), 65534, 65534));
             }
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &name : entries()) std::filesystem::remove(dir.file(name));
        choose_way();
        put(1);
        put(2);
        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
        ASSERT_NE(nullptr, msg);
        EXPECT_EQ(3u, area->current_msg);
        EXPECT_EQ(3u, area->msg_count);
        EXPECT_FALSE(exists(3)); // nothing under the number before the write
        int result = 0;
        if (c.between) c.between(msg);
        MessageHeader header{};
        std::strcpy(header.subject, "Mine");
        if (c.between || c.written)
            result = area->operations->write_msg(msg, 0, &header, "Text\r", 5, 5, 0, nullptr);
        pf::clear_faults();
        const std::uint32_t number = area->current_msg;
        EXPECT_EQ(0, area->operations->close_msg(msg));
        const std::set<std::string> left = entries();
        if (!c.written) {
            if (c.between) {
                EXPECT_EQ(-1, result);
            }
            EXPECT_EQ((std::set<std::string>{"1.msg", "2.msg"}), left);
            EXPECT_EQ(2u, area->msg_count);
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(4u, number);
            EXPECT_EQ(4u, left.size());
            EXPECT_EQ(4u, area->msg_count);
            EXPECT_EQ(4u, area->operations->uid_to_number(area, 4, LOOKUP_EXACT));
            // Theirs stays as they wrote it.
            std::string theirs = left.count("3.msg") != 0 ? file(3) : read_file(dir.file("3.MSG"));
            EXPECT_NE(std::string::npos, theirs.find(std::filesystem::is_symlink(dir.file("3.msg")) ? "outside" : "Theirs"));
            EXPECT_NE(std::string::npos, file(4).find("Mine"));
        }
        if (GetParam()) {
            EXPECT_TRUE(only_messages());
        }
        EXPECT_EQ(0, area->operations->close_area(area));
    }
    EXPECT_EQ("outside", read_file(outside));
    std::filesystem::remove(outside);
}

// A writer killed before its first file change leaves only its temporary,
// which the next rewrite of 1.msg (a new high-water mark) removes; so does
// one killed at any later change, and its message is whole or absent.
TEST_P(DirNewMessageBothWays, AKilledWriterLeavesNoEmptyMessageAndItsTemporaryGoes) {
    for (long nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("killed before file change " + std::to_string(nth));
        for (const std::string &name : entries()) std::filesystem::remove(dir.file(name));
        put(2);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            AreaHandle *area = open(AREA_ECHO);
            std::uint32_t number = 0;
            choose_way();
            pf::inject_fault(pf::FaultKind::kCrash, nth, false);
            write_new(area, &number);
            if (area != nullptr) area->operations->close_area(area);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        const bool killed = WEXITSTATUS(status) == pf::kCrashExitStatus;
        if (exists(3)) {
            EXPECT_NE(std::string::npos, file(3).find("Text")) << "an empty or partial message";
        }
        if (GetParam()) {
            EXPECT_TRUE(only_messages()) << "a file made without a name leaves nothing";
        }
        AreaHandle *area = open(AREA_ECHO);
        ASSERT_NE(nullptr, area);
        EXPECT_EQ(0, area->operations->set_high_water(area, 2));
        EXPECT_EQ(0, area->operations->close_area(area));
        std::set<std::string> left = entries();
        left.erase("3.msg");
        EXPECT_EQ((std::set<std::string>{"1.msg", "2.msg"}), left);
        if (!killed) break; // the writer ran to its end
    }
}

// A writer killed by a signal at any moment: every message file it leaves
// is whole, and where files are made without a name nothing else is left.
TEST_P(DirNewMessageBothWays, AWriterKilledAtAnyMomentLeavesOnlyWholeMessages) {
    // Large enough that a kill often lands inside a write.
    const std::string text = std::string(200000, 'x') + "END";
    put(2);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            choose_way();
            AreaHandle *area = open(AREA_ECHO);
            if (area == nullptr || write(ready[1], "r", 1) != 1) _exit(2);
            for (;;) {
                MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
                if (msg == nullptr) _exit(3);
                MessageHeader header{};
                const auto size = static_cast<std::uint32_t>(text.size() + 1);
                area->operations->write_msg(msg, 0, &header, text.c_str(), size, size, 0, nullptr);
                area->operations->close_msg(msg);
            }
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        usleep(static_cast<useconds_t>(200 + 700 * round));
        ASSERT_EQ(0, kill(child, SIGKILL));
        ASSERT_EQ(child, waitpid(child, nullptr, 0));
        for (const std::string &name : entries()) {
            if (name == "1.msg" || name == "2.msg" || name.find(".msg") == std::string::npos) continue;
            const std::string bytes = read_file(dir.file(name));
            const std::string end("END", 4); // with the text's terminating zero
            EXPECT_TRUE(bytes.size() > text.size() && bytes.compare(bytes.size() - 4, 4, end) == 0)
                << name << ": an empty or partial message of " << bytes.size() << " bytes";
        }
        if (GetParam()) {
            EXPECT_TRUE(only_messages());
        }
    }
    // The temporaries of the killed writers go at the next rewrite of 1.msg.
    AreaHandle *area = open(AREA_ECHO);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0, area->operations->set_high_water(area, 2));
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_TRUE(only_messages());
}

// New messages of another user are placed; so is one whose file root made
// before the process became that user, which may then not link the file's
// descriptor directly (its entry under /proc is linked instead).
TEST_F(DirNewMessage, AnotherUsersNewMessagesArePlaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    for (const bool made_as_root : {false, true}) {
        SCOPED_TRACE(made_as_root ? "file made as root" : "all as the other user");
        for (const std::string &name : entries()) std::filesystem::remove(dir.file(name));
        put(1);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            umask(0); // a file root made stays writable for the user linking it
            auto become_other = [] { return setgid(65534) == 0 && setuid(65534) == 0; };
            if (!made_as_root && !become_other()) _exit(2);
            AreaHandle *area = open();
            if (area == nullptr) _exit(3);
            MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
            if (msg == nullptr || (made_as_root && !become_other())) _exit(4);
            MessageHeader header{};
            if (area->operations->write_msg(msg, 0, &header, "Text\r", 5, 5, 0, nullptr) != 0) _exit(5);
            area->operations->close_msg(msg);
            std::uint32_t number = 0;
            if (write_new(area, &number) != 0) _exit(6);
            _exit(area->operations->close_area(area) == 0 ? 0 : 7);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ((std::set<std::string>{"1.msg", "2.msg", "3.msg"}), entries());
        EXPECT_NE(std::string::npos, file(2).find("Text"));
        struct stat st;
        ASSERT_EQ(0, stat(dir.file("3.msg").c_str(), &st));
        EXPECT_EQ(65534u, st.st_uid);
    }
}

TEST_F(DirNewMessage, OnlyDeadProcessesTemporariesOfThisUserGo) {
    // A process that has ended: its id names none now.
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    const std::string dead_name = ".tessaly-" + std::to_string(dead) + "-0.tmp";
    const std::string outside = dir.file("../outside-" + std::to_string(dead));
    write_file(outside, "outside");
    const bool root = geteuid() == 0;
    struct Case {
        std::string name;
        std::function<void(const std::string &path)> make;
        bool goes;
    } cases[] = {
        {dead_name, [](const std::string &p) { write_file(p, "x"); }, true},
        {".tessaly-" + std::to_string(dead) + "-17.tmp", [](const std::string &p) { write_file(p, ""); }, true},
        {".tessaly-" + std::to_string(getpid()) + "-9999.tmp", [](const std::string &p) { write_file(p, "x"); }, false},
        {".tessaly-1-0.tmp", [](const std::string &p) { write_file(p, "x"); }, false}, // a running process
        {".tessaly-" + std::to_string(dead) + "-1.tmp", [&](const std::string &p) { std::filesystem::create_symlink(outside, p); }, false},
        {".tessaly-" + std::to_string(dead) + "-2.tmp", [](const std::string &p) { std::filesystem::create_directory(p); }, false},
        {".tessaly-0" + std::to_string(dead) + "-0.tmp", [](const std::string &p) { write_file(p, "x"); }, false},
        {".tessaly-" + std::to_string(dead) + "-0.tmpx", [](const std::string &p) { write_file(p, "x"); }, false},
        {"x.tessaly-" + std::to_string(dead) + "-0.tmp", [](const std::string &p) { write_file(p, "x"); }, false},
        {".tessaly-" + std::to_string(dead) + "--0.tmp", [](const std::string &p) { write_file(p, "x"); }, false},
        // Another user's file is not this process's to remove.
        {".tessaly-" + std::to_string(dead) + "-3.tmp",
         [root](const std::string &p) {
             write_file(p, "x");
             if (root) {
                 ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
             }
         },
         !root},
    };
    put(2);
    for (const Case &c : cases) c.make(dir.file(c.name));
    AreaHandle *area = open(AREA_ECHO);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0, area->operations->set_high_water(area, 2));
    EXPECT_EQ(0, area->operations->close_area(area));
    for (const Case &c : cases) {
        struct stat st;
        EXPECT_EQ(!c.goes, lstat(dir.file(c.name).c_str(), &st) == 0) << c.name;
    }
    EXPECT_EQ("outside", read_file(outside));
    std::filesystem::remove(outside);
}

// Run as another user, the rewrite removes that user's dead temporaries and
// leaves root's.
TEST_F(DirNewMessage, AnotherUsersRewriteLeavesRootsTemporaries) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    const std::string roots = dir.file(".tessaly-" + std::to_string(dead) + "-0.tmp");
    const std::string theirs = dir.file(".tessaly-" + std::to_string(dead) + "-1.tmp");
    write_file(roots, "x");
    write_file(theirs, "x");
    put(2);
    ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    ASSERT_EQ(0, chmod(dir.file("2.msg").c_str(), 0666));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        AreaHandle *area = open(AREA_ECHO);
        if (area == nullptr || area->operations->set_high_water(area, 2) != 0 ||
            area->operations->close_area(area) != 0)
            _exit(3);
        _exit(path_exists(dir.file("1.msg")) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(path_exists(roots));
    EXPECT_FALSE(path_exists(theirs));
}

// A link, or (as root) another user's file, under the name of this
// process's next temporaries is never written, nor written through: the
// creation steps over it, or fails.
TEST_F(DirNewMessage, LinksUnderTemporaryNamesAreNeverFollowed) {
    pf::inject_fault(pf::FaultKind::kUnnamed, 1, true); // the temporary names are used
    const std::string outside = dir.file("../outside-" + std::to_string(getpid()));
    write_file(outside, "outside");
    const bool root = geteuid() == 0;
    std::vector<std::string> theirs;
    for (int k = 0; k < 400; ++k) {
        const std::string name = dir.file(".tessaly-" + std::to_string(getpid()) + "-" + std::to_string(k) + ".tmp");
        if (root && k % 2 == 1) {
            write_file(name, "theirs");
            ASSERT_EQ(0, chown(name.c_str(), 65534, 65534));
            theirs.push_back(name);
        } else {
            std::filesystem::create_symlink(outside, name);
        }
    }
    put(2);
    AreaHandle *area = open(AREA_ECHO);
    ASSERT_NE(nullptr, area);
    for (int k = 0; k < 5; ++k) {
        std::uint32_t number = 0;
        if (write_new(area, &number) == 0) {
            EXPECT_NE(std::string::npos, file(number).find("Text"));
        }
    }
    EXPECT_EQ(0, area->operations->set_high_water(area, 2));
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ("outside", read_file(outside));
    for (const std::string &name : theirs) EXPECT_EQ("theirs", read_file(name));
    std::filesystem::remove(outside);
}
