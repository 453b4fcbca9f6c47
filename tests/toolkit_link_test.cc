// tessaly link, end to end: the reply fields rebuilt from MSGID and REPLY
// kludges in a directory area written byte by byte and in a base the
// library wrote, every other byte kept, the dry run, a second run, and the
// message files it refuses to change.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/alloc_hooks.h"
#include "support/base_writer.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// One thread from message 2 on; message 1 is the directory area's
// high-water mark (its reply-to holds the mark), in the base a message
// without kludges.
struct ThreadMessage {
    std::string control; // kludge lines, each "\x01NAME: value"
    std::uint16_t stale_reply_to;
};
const ThreadMessage kThread[] = {
    {"\x01MSGID: 1:2/3 0000000a", 0},                               // 2: the root
    {"\x01MSGID: 1:2/3 0000000b\x01REPLY: 1:2/3 0000000a", 0},       // 3: reply to 2
    {"\x01MSGID: 1:2/4 0000000c\x01REPLY: 1:2/3  0000000A", 0},      // 4: reply to 2 (blanks, case)
    {"\x01MSGID: 1:2/5 0000000d\x01REPLY: 1:2/3 0000000b", 0},       // 5: reply to 3
    {"\x01MSGID: 1:2/6 0000000e\x01REPLY: 1:9/9 12345678", 4},       // 6: names no message; stale link
    {"\x01MSGID: 1:2/3 0000000a", 0},                               // 7: the root tossed twice
};
constexpr std::uint32_t kMark = 7;

// Reply-to and the first replies after the run, per message 1 to 7.
struct Wanted {
    std::uint32_t reply_to;
    std::vector<std::uint32_t> replies;
};
const Wanted kBaseWanted[] = {{0, {}}, {0, {3, 4}}, {2, {5}}, {2, {}}, {3, {}}, {0, {}}, {0, {}}};

const char kDirectoryOutput[] = "Linking net:\n"
                                "Linked #2 - reply to -, replies #3\n"
                                "Linked #3 - reply to #2, replies #5\n"
                                "Linked #4 - reply to #2, replies -\n"
                                "Linked #5 - reply to #3, replies -\n"
                                "Linked #6 - reply to -, replies -\n";

std::string kludge_text(const std::string &control) {
    std::string text;
    std::size_t at = 0;
    while (at < control.size()) {
        std::size_t next = control.find('\x01', at + 1);
        text += control.substr(at, next - at) + "\r";
        at = next == std::string::npos ? control.size() : next;
    }
    return text;
}

std::uint16_t word_at(const std::string &bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

class ToolkitLink : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }

    // net/: 1.msg the mark, 2.msg to 7.msg the thread as crashmail tosses
    // netmail: zones and points in the date words, bytes after the names'
    // ends, a cost word.
    void write_directory_area() {
        fs::create_directory(dir.file("net"));
        MsgFile mark;
        mark.from = "CrashMail II";
        mark.subject = "HighWater mark";
        mark.reply_to = kMark;
        write_msg_file(dir.file("net/1.msg"), mark);
        std::uint32_t number = 2;
        for (const ThreadMessage &t : kThread) {
            MsgFile m;
            m.from = std::string("Ada\0left over", 13);
            m.to = "All";
            m.subject = "Thread";
            m.date_text = "01 Jan 26  12:00:00";
            m.written_date = 2, m.written_time = 1, m.arrived_date = 2, m.arrived_time = 0;
            m.point_check = 5;
            m.reply_to = t.stale_reply_to;
            m.body = kludge_text(t.control) + "Text.\r" + '\0';
            write_msg_file(dir.file("net/" + std::to_string(number++) + ".msg"), m);
        }
    }

    void write_base() {
        AreaHandle *a = open_area(dir.file("echo").c_str(), AREA_MODE_CREATE, AREA_INDEXED);
        ASSERT_NE(a, nullptr);
        auto put = [a](const std::string &control, std::uint32_t reply_to) {
            MessageHeader h = make_header("Ada", "All", "Thread");
            h.reply_to = reply_to;
            MessageHandle *m = a->operations->open_msg(a, MODE_CREATE, 0);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(a->operations->write_msg(m, 0, &h, "Text.\r", 6, 6,
                                               control.empty() ? 0 : static_cast<std::uint32_t>(control.size() + 1),
                                               control.empty() ? nullptr : control.c_str()),
                      0);
            a->operations->close_msg(m);
        };
        put("", 0);
        for (const ThreadMessage &t : kThread) put(t.control, t.stale_reply_to);
        ASSERT_EQ(a->operations->close_area(a), 0);
    }

    std::vector<ReadBack> read_base() {
        std::vector<ReadBack> out;
        AreaHandle *a = open_area(dir.file("echo").c_str(), AREA_MODE_READ_ONLY, AREA_INDEXED);
        EXPECT_NE(a, nullptr);
        if (a == nullptr) return out;
        for (std::uint32_t n = 1; n <= a->highest_msg; ++n) out.push_back(read_message(a, n));
        a->operations->close_area(a);
        return out;
    }

    ProgramResult run(std::vector<std::string> args, const std::function<void()> &in_child = [] {}) {
        args.insert(args.begin(), "link");
        return run_program(tool, args, dir.path(), in_child);
    }

    TempDir dir;
    std::string tool = TESSALY_TOOL_PATH; // the build's, or a copy another user can reach
};

} // namespace

// Each file keeps every byte but the two reply words; the dry run prints
// the same lines and writes nothing, and a second run finds nothing to do.
TEST_F(ToolkitLink, DirectoryAreaGetsItsRepliesAndKeepsEveryOtherByte) {
    write_directory_area();
    const auto before = snapshot(dir.path());

    ProgramResult dry = run({"net", "--dry-run"});
    EXPECT_EQ(0, dry.exit_status) << dry.output;
    EXPECT_EQ(replace_all(kDirectoryOutput, "Linked", "Would link"), dry.output);
    EXPECT_EQ(before, snapshot(dir.path()));

    ProgramResult r = run({"net"});
    EXPECT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ(kDirectoryOutput, r.output);
    const auto after = snapshot(dir.path());
    // reply to, next reply per file 1.msg to 7.msg
    const std::uint16_t wanted[][2] = {{kMark, 0}, {0, 3}, {2, 5}, {2, 0}, {3, 0}, {0, 0}, {0, 0}};
    for (std::uint32_t n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        const std::string name = "net/" + std::to_string(n) + ".msg";
        std::string was = before.at(name), now = after.at(name);
        ASSERT_EQ(was.size(), now.size());
        EXPECT_EQ(wanted[n - 1][0], word_at(now, 184));
        EXPECT_EQ(wanted[n - 1][1], word_at(now, 188));
        for (std::size_t at : {184, 185, 188, 189}) was[at] = now[at] = 0;
        EXPECT_EQ(was, now);
    }

    ProgramResult again = run({"net"});
    EXPECT_EQ(0, again.exit_status) << again.output;
    EXPECT_EQ("", again.output);
    EXPECT_EQ(after, snapshot(dir.path()));
}

// A base keeps up to ten replies per message, under the lock; nothing but
// the reply fields changes.
TEST_F(ToolkitLink, BaseGetsItsRepliesAndKeepsEverythingElse) {
    write_base();
    const auto files_before = snapshot(dir.path());
    const std::vector<ReadBack> before = read_base();

    ProgramResult dry = run({"$echo", "--dry-run"});
    EXPECT_EQ(0, dry.exit_status) << dry.output;
    EXPECT_NE(std::string::npos, dry.output.find("Would link #2 - reply to -, replies #3 #4\n")) << dry.output;
    EXPECT_EQ(files_before, snapshot(dir.path()));

    ProgramResult r = run({"$echo"});
    EXPECT_EQ(0, r.exit_status) << r.output;
    EXPECT_EQ(replace_all(dry.output, "Would link", "Linked"), r.output);
    const std::vector<ReadBack> after = read_base();
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i + 1);
        ASSERT_TRUE(after[i].ok);
        EXPECT_EQ(kBaseWanted[i].reply_to, after[i].header.reply_to);
        std::vector<std::uint32_t> replies(after[i].header.replies, after[i].header.replies + 10);
        std::vector<std::uint32_t> wanted = kBaseWanted[i].replies;
        wanted.resize(10, 0);
        EXPECT_EQ(wanted, replies);
        // Every field but the reply fields, compared without the padding
        // before reply_to (a copy of a struct need not keep it).
        const MessageHeader &was = before[i].header, &now = after[i].header;
        constexpr std::size_t kFieldsBefore = offsetof(MessageHeader, reserved) + sizeof was.reserved;
        EXPECT_EQ(0, std::memcmp(&was, &now, kFieldsBefore));
        EXPECT_EQ(0, std::memcmp(was.date_text, now.date_text, sizeof was.date_text));
        EXPECT_EQ(before[i].control, after[i].control);
        EXPECT_EQ(before[i].text, after[i].text);
    }

    const auto files_after = snapshot(dir.path());
    ProgramResult again = run({"$echo"});
    EXPECT_EQ(0, again.exit_status) << again.output;
    EXPECT_EQ("", again.output);
    EXPECT_EQ(files_after, snapshot(dir.path()));
}

// A message file under a second name, or a link in a message's place, is
// not written through: the run fails for it and the other file stays as it
// was.
TEST_F(ToolkitLink, LinkedMessageFilesAreNotWrittenThrough) {
    write_directory_area();
    const std::string outside = dir.file("outside.msg");
    struct Case {
        const char *name;
        std::function<void()> place;
        int exit_status; // a link is no message of the area: nothing fails
    } cases[] = {
        {"hard link", [&] { ASSERT_EQ(0, ::link(dir.file("net/3.msg").c_str(), outside.c_str())); }, 1},
        {"symbolic link",
         [&] {
             fs::rename(dir.file("net/3.msg"), outside);
             fs::create_symlink(outside, dir.file("net/3.msg"));
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("net"));
        fs::remove(outside);
        write_directory_area();
        c.place();
        const std::string kept = snapshot(dir.path()).at("outside.msg");
        ProgramResult r = run({"net"});
        EXPECT_EQ(kept, snapshot(dir.path()).at("outside.msg"));
        EXPECT_EQ(c.exit_status, r.exit_status) << r.output;
        EXPECT_EQ(c.exit_status != 0, r.output.find("Can't link #3") != std::string::npos) << r.output;
    }
}

// Another user who may read the area but not write it: nothing changes and
// the run says so.
TEST_F(ToolkitLink, AnAreaTheUserMayNotWriteIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as uid 65534 needs root";
    // The build tree may lie where uid 65534 cannot reach (a package build's
    // private directory): the user runs a copy of the program.
    TempDir tools;
    fs::permissions(tools.path(), fs::perms(0755), fs::perm_options::replace);
    fs::copy_file(TESSALY_TOOL_PATH, tools.file("tessaly"));
    fs::permissions(tools.file("tessaly"), fs::perms(0755), fs::perm_options::replace);
    tool = tools.file("tessaly");
    write_directory_area();
    write_base();
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    const auto before = snapshot(dir.path());
    for (const char *area : {"net", "$echo"}) {
        SCOPED_TRACE(area);
        ProgramResult r = run({area}, [this] {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(124);
            if (access(tool.c_str(), X_OK) != 0) _exit(124);
        });
        if (r.exit_status == 124) GTEST_SKIP() << "cannot act as uid 65534";
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_EQ(before, snapshot(dir.path()));
    }
}
