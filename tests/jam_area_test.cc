// The JAM store through the operation table: bases written byte by byte
// are read as the library's messages (header, control information, text
// with the seen-by and path lines after it), messages written are stored
// as the format lays them out, kills set the deleted bit and keep the
// number, the lock byte is honoured, and damaged bases read without a
// crash and without losing the messages that are whole.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/jam/records.h"
#include "support/alloc_hooks.h"
#include "support/jam_fixture.h"
#include "support/message_io.h"
#include "support/temp_dir.h"
#include "tessaly/tessaly.h"

using namespace testing_support;

namespace {

MessageHeader header_of(const char *from, const char *to, const char *subject) {
    MessageHeader h{};
    std::strcpy(h.from, from);
    std::strcpy(h.to, to);
    std::strcpy(h.subject, subject);
    h.origin = {2, 200, 100, 0};
    h.destination = {2, 200, 108, 7};
    h.date_written = {static_cast<std::uint16_t>((46 << 9) | (12 << 5) | 1), static_cast<std::uint16_t>(10 << 11)};
    return h;
}

class JamArea : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }
    void TearDown() override { close_api(); }
    TempDir dir;
    std::string name = dir.file("area");
};

} // namespace

TEST(JamCrc, TestVectors) {
    const struct {
        const char *text;
        std::uint32_t crc;
    } cases[] = {{"123456789", 0x340BC6D9u}, {"", 0xFFFFFFFFu},   {"All", 0xC4E78E22u},
                 {"all", 0xC4E78E22u},       {"Test Sysop", 0x84E5B4A9u}, {"2:200/100 11111111", 0xC3814EDEu}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tessaly::jam::lowered_crc(c.text, std::strlen(c.text)), c.crc);
        EXPECT_EQ(jam_fixture_crc(c.text), c.crc);
    }
    // Only A-Z are lowered: 8-bit letters hash as they are.
    EXPECT_NE(tessaly::jam::lowered_crc("\xC9", 1), tessaly::jam::lowered_crc("\xE9", 1));
}

// A message as crashmail stores echomail: kludges in subfields, the body
// in the text, seen-by and path in subfields; deleted messages (index left
// or made a hole) and holes fail to open as missing numbers do.
TEST_F(JamArea, ReadsStoredMessagesAsTheLibrarysForm) {
    JamFixtureBase base;
    base.base_msg_num = 5;
    base.messages.push_back(jam_message("Alice Sender", "ALL", "Hello", "Body \xe9\xe8 text.\r--- Ed\r * Origin: x (2:200/100)\r",
                                        {{4, "2:200/100 11111111"}, {7, "TestPID 1.0"}, {2000, "CHRS: LATIN-1 2"},
                                         {2000, "X-FOO: bar baz"}, {2001, "200/100 108"}, {2001, "300/1"},
                                         {2002, "100/1"}, {2002, "200/100"}, {4242, "unknown type"}}));
    base.messages.back().attribute = 0x01000010; // echo + sent
    base.messages.back().date_processed = 1796130000;
    JamFixtureMessage deleted = jam_message("B", "C", "gone", "x\r");
    deleted.attribute |= 0x80000000u;
    base.messages.push_back(deleted);
    JamFixtureMessage hole;
    hole.hole = true;
    base.messages.push_back(hole);
    deleted.deleted_hole = true;
    base.messages.push_back(deleted);
    JamFixtureMessage net = jam_message("Bob", "Carol", "ATTACH.ZIP", "Netmail.\r",
                                        {{1, "2:200/108.7"}, {9, "ATTACH.ZIP"}, {2003, "XYZ"}, {2004, "-0500"}});
    net.attribute = 0x02000000 | 0x4 | 0x100 | 0x2000 | 0x400 | 0x20000; // private crash attach direct cfm
    base.messages.push_back(net);
    write_jam_base(name, base);

    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    ASSERT_NE(area, nullptr) << lib_error;
    EXPECT_EQ(area->highest_msg, 9u);
    EXPECT_EQ(area->msg_count, 2u);

    ReadBack m;
    ASSERT_TRUE(read_back(area, 5, &m));
    EXPECT_STREQ(m.header.from, "Alice Sender");
    EXPECT_STREQ(m.header.to, "ALL");
    EXPECT_STREQ(m.header.subject, "Hello");
    EXPECT_EQ(m.header.origin.net, 200);
    EXPECT_EQ(m.header.origin.node, 100);
    EXPECT_EQ(m.header.attributes, ATTR_SENT);
    EXPECT_STREQ(m.header.date_text, "01 Dec 26  10:00:00");
    EXPECT_EQ(m.control, "\x01MSGID: 2:200/100 11111111\x01PID: TestPID 1.0\x01"
                         "CHRS: LATIN-1 2\x01X-FOO: bar baz");
    EXPECT_EQ(m.text, "Body \xe9\xe8 text.\r--- Ed\r * Origin: x (2:200/100)\r"
                      "SEEN-BY: 200/100 108\rSEEN-BY: 300/1\r\x01PATH: 100/1\r\x01PATH: 200/100\r");

    for (std::uint32_t missing : {1u, 4u, 6u, 7u, 8u, 10u}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(area->operations->open_msg(area, MODE_READ, missing), nullptr);
        EXPECT_EQ(lib_error, LIB_NOT_FOUND);
    }

    ASSERT_TRUE(read_back(area, 9, &m));
    EXPECT_EQ(m.header.attributes, ATTR_PRIVATE | ATTR_CRASH | ATTR_FILE_ATTACHED);
    EXPECT_EQ(m.header.destination.point, 7);
    EXPECT_EQ(m.control, "\x01"
                         "FLAGS DIR CFM XYZ\x01TZUTC: -0500");
    // Walking by relative numbers skips what is not there.
    MessageHandle *first = area->operations->open_msg(area, MODE_READ, 5);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(area->operations->close_msg(first), 0);
    MessageHandle *next = area->operations->open_msg(area, MODE_READ, NUM_NEXT);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(area->current_msg, 9u);
    ASSERT_EQ(area->operations->close_msg(next), 0);
    EXPECT_EQ(area->operations->uid_to_number(area, 6, LOOKUP_NEXT), 9u);
    EXPECT_EQ(area->operations->uid_to_number(area, 8, LOOKUP_PREVIOUS), 5u);
    EXPECT_EQ(area->operations->uid_to_number(area, 7, LOOKUP_EXACT), 0u);
    EXPECT_EQ(area->operations->uid_to_number(area, 0, LOOKUP_PREVIOUS), 0u);
    EXPECT_EQ(area->operations->uid_to_number(area, 10, LOOKUP_NEXT), 0u);
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// A message written through the table lands as the format lays it out:
// kludges as subfields (INTL and TOPT into the addresses, AREA dropped,
// FLAGS words with a bit set as bits), the trailing seen-by and path lines
// as subfields, the index CRC of the lower-cased recipient; reading it
// gives the message back.
TEST_F(JamArea, WrittenMessagesAreStoredInTheFormatsLayout) {
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_CREATE, AREA_JAM);
    ASSERT_NE(area, nullptr) << lib_error;
    MessageHeader h = header_of("Alice", "Carol Receiver", "Subject");
    h.attributes = ATTR_PRIVATE | ATTR_LOCAL;
    const std::string control = "\x01"
                                "AREA:NETMAIL\x01MSGID: 2:200/100 abcd\x01REPLY: 2:1/2 ff\x01PID: Ed 1\x01"
                                "INTL 2:200/108 2:200/100\x01TOPT 7\x01"
                                "FLAGS DIR FOO IMM\x01TZUTC: 0100\x01X-ODD: 1";
    ASSERT_EQ(write_new_message(area, h, "Hello \xe9.\rSEEN-BY: 1/2 3\r\x01PATH: 3/4\r", control), 0) << lib_error;
    EXPECT_EQ(area->highest_msg, 1u);

    const JamFileView v = view_jam_base(name);
    EXPECT_EQ(v.active(), 1u);
    EXPECT_EQ(v.mod_counter(), 1u);
    EXPECT_EQ(v.index_count(), 1u);
    EXPECT_EQ(v.header_at(0), 1024u);
    EXPECT_EQ(v.to_crc(0), jam_fixture_crc("carol receiver"));
    EXPECT_EQ(v.text(0), "Hello \xe9.\r");
    EXPECT_EQ(v.attribute(0), 0x02000000u | 0x4 | 0x1 | 0x400 | 0x200);
    EXPECT_EQ(le32(v.jhr, 1024 + 16), jam_fixture_crc("2:200/100 abcd"));
    EXPECT_EQ(le32(v.jhr, 1024 + 20), jam_fixture_crc("2:1/2 ff"));
    EXPECT_EQ(le32(v.jhr, 1024 + 48), 1u);
    const std::vector<std::pair<std::uint16_t, std::string>> wanted = {
        {2, "Alice"},          {3, "Carol Receiver"}, {6, "Subject"},       {0, "2:200/100"},
        {1, "2:200/108.7"},    {4, "2:200/100 abcd"}, {5, "2:1/2 ff"},      {7, "Ed 1"},
        {2003, "FOO"},         {2004, "0100"},        {2000, "X-ODD: 1"},   {2001, "1/2 3"},
        {2002, "3/4"}};
    // FLAGS' remainder is written when the control information ends.
    auto got = v.subfields(0);
    std::vector<std::pair<std::uint16_t, std::string>> sorted_wanted = wanted;
    std::sort(got.begin(), got.end());
    std::sort(sorted_wanted.begin(), sorted_wanted.end());
    EXPECT_EQ(got, sorted_wanted);

    ReadBack m;
    ASSERT_TRUE(read_back(area, 1, &m));
    EXPECT_STREQ(m.header.to, "Carol Receiver");
    EXPECT_EQ(m.header.attributes, ATTR_PRIVATE | ATTR_LOCAL);
    EXPECT_EQ(m.header.destination.point, 7);
    EXPECT_EQ(m.header.destination.zone, 2);
    EXPECT_STREQ(m.header.date_text, "01 Dec 26  10:00:00");
    EXPECT_EQ(m.text, "Hello \xe9.\rSEEN-BY: 1/2 3\r\x01PATH: 3/4\r");
    EXPECT_EQ(m.control, "\x01MSGID: 2:200/100 abcd\x01REPLY: 2:1/2 ff\x01PID: Ed 1\x01"
                         "FLAGS DIR IMM FOO\x01TZUTC: 0100\x01X-ODD: 1");
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// A kill sets the deleted bit in place, lowers the active count, raises the
// modification counter and leaves the index record; the number is never
// given again.
TEST_F(JamArea, KillKeepsTheNumberAndTheIndexRecord) {
    JamFixtureBase base;
    for (const char *s : {"one", "two", "three"}) base.messages.push_back(jam_message("A", "B", s, std::string(s) + "\r"));
    base.mod_counter = 7;
    write_jam_base(name, base);
    const JamFileView before = view_jam_base(name);
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->operations->kill_msg(area, 2), 0) << lib_error;
    EXPECT_EQ(area->operations->kill_msg(area, 2), -1);
    EXPECT_EQ(lib_error, LIB_NOT_FOUND);

    const JamFileView after = view_jam_base(name);
    EXPECT_EQ(after.jdx, before.jdx);
    EXPECT_EQ(after.jdt, before.jdt);
    EXPECT_EQ(after.active(), 2u);
    EXPECT_EQ(after.mod_counter(), 8u);
    EXPECT_EQ(after.attribute(1), before.attribute(1) | 0x80000000u);
    std::string expected = before.jhr;
    expected.replace(8, 8, after.jhr.substr(8, 8));
    expected.replace(after.header_at(1) + 52, 4, after.jhr.substr(after.header_at(1) + 52, 4));
    EXPECT_EQ(after.jhr, expected);

    EXPECT_EQ(area->operations->open_msg(area, MODE_READ, 2), nullptr);
    EXPECT_EQ(lib_error, LIB_NOT_FOUND);
    ASSERT_EQ(write_new_message(area, header_of("A", "B", "four"), "four\r", ""), 0);
    EXPECT_EQ(area->highest_msg, 4u);
    ReadBack m;
    ASSERT_TRUE(read_back(area, 4, &m));
    EXPECT_STREQ(m.header.subject, "four");
    ASSERT_TRUE(read_back(area, 3, &m));
    EXPECT_EQ(m.text, "three\r");
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// A rewritten header, of the same length or longer, goes to the end of the
// header file: the old one is deleted with a text length of 0, the index
// points at the new one, and the text and the kludges stay.
TEST_F(JamArea, RewrittenHeaderIsAppended) {
    JamFixtureBase base;
    base.messages.push_back(jam_message("A", "B", "short", "text\r", {{4, "1:2/3 4"}}));
    write_jam_base(name, base);
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    ASSERT_NE(area, nullptr);
    for (const char *subject : {"SHORT", "a longer subject"}) {
        SCOPED_TRACE(subject);
        MessageHandle *msg = area->operations->open_msg(area, MODE_READ_WRITE, 1);
        ASSERT_NE(msg, nullptr);
        MessageHeader h{};
        ASSERT_EQ(area->operations->read_msg(msg, &h, 0, 0, nullptr, 0, nullptr), 0u);
        std::strcpy(h.subject, subject);
        ASSERT_EQ(area->operations->write_msg(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0) << lib_error;
        ASSERT_EQ(area->operations->close_msg(msg), 0);
        ReadBack m;
        ASSERT_TRUE(read_back(area, 1, &m));
        EXPECT_STREQ(m.header.subject, subject);
        EXPECT_EQ(m.text, "text\r");
        EXPECT_EQ(m.control, "\x01MSGID: 1:2/3 4");
    }
    const JamFileView v = view_jam_base(name);
    EXPECT_GT(v.header_at(0), 1024u);
    EXPECT_EQ(le32(v.jhr, 1024 + 52) & 0x80000000u, 0x80000000u);
    EXPECT_EQ(le32(v.jhr, 1024 + 64), 0u);
    EXPECT_EQ(v.active(), 1u);
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// While another process holds the lock byte (as crashmail takes it), no
// change is made and each says so; reading goes on.
TEST_F(JamArea, LockByteHeldElsewhereStopsEveryChange) {
    JamFixtureBase base;
    base.messages.push_back(jam_message("A", "B", "one", "one\r"));
    write_jam_base(name, base);
    const auto before = file_states(dir.path());
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open((name + ".jhr").c_str(), O_RDWR);
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->operations->lock_area(area), -1);
    EXPECT_EQ(area->operations->kill_msg(area, 1), -1);
    EXPECT_EQ(write_new_message(area, header_of("A", "B", "two"), "two\r", ""), -1);
    ReadBack m;
    EXPECT_TRUE(read_back(area, 1, &m));
    EXPECT_EQ(file_states(dir.path()), before);
    ASSERT_EQ(::write(done[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(area->operations->kill_msg(area, 1), 0) << lib_error;
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// Damage the ways a death, a disk or another program's bugs leave it: the
// damaged message (the second of three) fails to open or reads what is
// there, the others read whole, and nothing crashes.
TEST_F(JamArea, DamagedBasesReadWithoutLosingWholeMessages) {
    struct Damage {
        const char *what;
        void (*apply)(JamFileView *v);
        bool opens;
    };
    const Damage cases[] = {
        {"index points past the header file", [](JamFileView *v) { v->jdx.replace(12, 4, "\xff\xff\xff\x0f"); }, false},
        {"index points into the base header", [](JamFileView *v) { v->jdx.replace(12, 4, std::string("\x10\0\0\0", 4)); }, false},
        {"header signature gone", [](JamFileView *v) { v->jhr[v->header_at(1)] = 'X'; }, false},
        {"subfield length with the signed-byte damage",
         [](JamFileView *v) { v->jhr.replace(v->header_at(1) + 8, 4, "\xd2\xff\xff\xff"); }, true},
        {"a subfield longer than the subfields",
         [](JamFileView *v) { v->jhr.replace(v->header_at(1) + 76 + 4, 4, std::string("\xff\xff\0\0", 4)); }, true},
        {"text offset past the text file", [](JamFileView *v) { v->jhr.replace(v->header_at(1) + 60, 4, "\xff\xff\xff\x7f"); }, true},
        {"text length past the text file", [](JamFileView *v) { v->jhr.replace(v->header_at(1) + 64, 4, "\xff\xff\xff\xff"); }, true},
        {"index cut inside its last record", [](JamFileView *v) { v->jdx.resize(v->jdx.size() - 3); }, true},
        {"header file cut inside the last header", [](JamFileView *v) { v->jhr.resize(v->header_at(2) + 30); }, true},
        {"text file cut", [](JamFileView *v) { v->jdt.resize(6); }, true},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.what);
        JamFixtureBase base;
        for (const char *s : {"one", "two", "three"})
            base.messages.push_back(jam_message("A", "B", s, std::string(s) + " text\r", {{4, "1:2/3 4"}}));
        write_jam_base(name, base);
        JamFileView v = view_jam_base(name);
        d.apply(&v);
        write_file(name + ".jhr", v.jhr);
        write_file(name + ".jdt", v.jdt);
        write_file(name + ".jdx", v.jdx);
        AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
        ASSERT_NE(area, nullptr);
        ReadBack m;
        ASSERT_TRUE(read_back(area, 1, &m));
        EXPECT_EQ(m.text.substr(0, 4), "one ");
        ReadBack second;
        EXPECT_EQ(read_back(area, 2, &second), d.opens);
        EXPECT_LE(second.text.size(), v.jdt.size() + 64);
        ReadBack third;
        const bool third_whole = std::string(d.what).find("cut") == std::string::npos;
        if (third_whole) {
            ASSERT_TRUE(read_back(area, 3, &third));
            EXPECT_EQ(third.text, "three text\r");
        } else {
            (void)read_back(area, 3, &third);
        }
        EXPECT_EQ(area->operations->close_area(area), 0);
    }
}

// Changes to a damaged message never reach another: a second index record
// naming message 1's header is not message 1 (a header names its number),
// and a header whose subfields reach into the next header is rewritten by
// appending, never over the next one.
TEST_F(JamArea, ChangesToADamagedMessageLeaveTheOthers) {
    struct Damage {
        const char *what;
        void (*apply)(JamFileView *v);
    };
    const Damage cases[] = {
        {"message 3's record names message 1's header", [](JamFileView *v) { v->jdx.replace(20, 4, v->jdx.substr(4, 4)); }},
        {"message 1's subfields reach into message 2's header",
         [](JamFileView *v) { v->jhr[v->header_at(0) + 8] = static_cast<char>(v->jhr[v->header_at(0) + 8] + 10); }},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.what);
        JamFixtureBase base;
        for (const char *s : {"one", "two", "three"}) base.messages.push_back(jam_message("A", "B", s, std::string(s) + "\r"));
        write_jam_base(name, base);
        JamFileView v = view_jam_base(name);
        d.apply(&v);
        write_file(name + ".jhr", v.jhr);
        write_file(name + ".jdx", v.jdx);
        AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
        ASSERT_NE(area, nullptr);
        ReadBack two_before, three_before;
        ASSERT_TRUE(read_back(area, 2, &two_before));
        const bool three_read = read_back(area, 3, &three_before);
        MessageHandle *msg = area->operations->open_msg(area, MODE_READ_WRITE, 1);
        ASSERT_NE(msg, nullptr);
        MessageHeader h{};
        ASSERT_EQ(area->operations->read_msg(msg, &h, 0, 0, nullptr, 0, nullptr), 0u);
        std::strcpy(h.subject, "ONE");
        EXPECT_EQ(area->operations->write_msg(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0) << lib_error;
        ASSERT_EQ(area->operations->close_msg(msg), 0);
        EXPECT_EQ(area->operations->kill_msg(area, 1), 0) << lib_error;
        ReadBack two_after, three_after;
        ASSERT_TRUE(read_back(area, 2, &two_after));
        EXPECT_EQ(std::memcmp(&two_after.header, &two_before.header, sizeof two_after.header), 0);
        EXPECT_EQ(two_after.text, two_before.text);
        EXPECT_EQ(read_back(area, 3, &three_after), three_read);
        EXPECT_EQ(three_after.text, three_before.text);
        EXPECT_EQ(area->operations->close_area(area), 0);
    }
}

// Reply links as the format keeps them (the parent names its first reply,
// each reply the next one): the library's header lists the parent's
// replies in order, and a chain that goes round ends.
TEST_F(JamArea, RepliesFollowTheChainOfNextReplies) {
    // 1 <- 2, 3, 6; 2 <- 4, 8; 3 <- 7; 4 <- 5, as the format's example.
    const struct {
        std::uint32_t reply_to, reply_1st, reply_next;
    } links[] = {{0, 2, 0}, {1, 4, 3}, {1, 7, 6}, {2, 5, 8}, {4, 0, 0}, {1, 0, 0}, {3, 0, 0}, {2, 0, 0}, {0, 10, 0}, {9, 0, 11}, {9, 0, 10}};
    JamFixtureBase base;
    for (const auto &l : links) {
        base.messages.push_back(jam_message("A", "B", "s", "t\r"));
        base.messages.back().reply_to = l.reply_to;
        base.messages.back().reply_1st = l.reply_1st;
        base.messages.back().reply_next = l.reply_next;
    }
    write_jam_base(name, base);
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    ASSERT_NE(area, nullptr);
    const struct {
        std::uint32_t number, reply_to;
        std::vector<std::uint32_t> replies;
    } cases[] = {{1, 0, {2, 3, 6}}, {2, 1, {4, 8}}, {3, 1, {7}}, {5, 4, {}}, {9, 0, {10, 11}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        ReadBack m;
        ASSERT_TRUE(read_back(area, c.number, &m));
        EXPECT_EQ(m.header.reply_to, c.reply_to);
        std::vector<std::uint32_t> replies(c.replies.size());
        std::copy_n(m.header.replies, replies.size(), replies.begin());
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(m.header.replies[c.replies.size()], 0u);
    }
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// A text stored 7-bit escaped reads as the bytes it stands for.
TEST_F(JamArea, EscapedTextReadsDecoded) {
    JamFixtureBase base;
    base.messages.push_back(jam_message("A", "B", "s", "Caf\\E9 \\\\ and \\5c, \\zz and \\4\r", {{2001, "1/2"}}));
    base.messages.back().attribute |= 0x00200000u;
    write_jam_base(name, base);
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    ASSERT_NE(area, nullptr);
    ReadBack m;
    ASSERT_TRUE(read_back(area, 1, &m));
    EXPECT_EQ(m.text, "Caf\xe9 \\ and \\, \\zz and \\4\rSEEN-BY: 1/2\r");
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, 1);
    ASSERT_NE(msg, nullptr);
    char part[6] = {};
    EXPECT_EQ(area->operations->read_msg(msg, nullptr, 2, 5, part, 0, nullptr), 5u);
    EXPECT_EQ(std::string(part, 5), "f\xe9 \\ ");
    EXPECT_EQ(area->operations->close_msg(msg), 0);
    EXPECT_EQ(area->operations->close_area(area), 0);
}

// A text given in pieces fills the length declared by the first call; a
// MODE_CREATE handle on an existing number replaces that message under
// its number, the old header deleted with text length 0.
TEST_F(JamArea, PiecesAndReplacements) {
    JamFixtureBase base;
    for (const char *s : {"one", "two"}) base.messages.push_back(jam_message("A", "B", s, std::string(s) + "\r"));
    write_jam_base(name, base);
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    ASSERT_NE(area, nullptr);
    const AreaOperations *ops = area->operations;
    MessageHeader h = header_of("A", "B", "pieces");
    MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(ops->write_msg(msg, 0, &h, "abcd", 4, 12, 0, nullptr), 0) << lib_error;
    ASSERT_EQ(ops->write_msg(msg, 1, nullptr, "efgh", 4, 0, 0, nullptr), 0) << lib_error;
    ASSERT_EQ(ops->close_msg(msg), 0);
    ReadBack m;
    ASSERT_TRUE(read_back(area, 3, &m));
    EXPECT_EQ(m.text, std::string("abcdefgh\0\0\0\0", 12));

    h = header_of("A", "B", "two again");
    msg = ops->open_msg(area, MODE_CREATE, 2);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(ops->write_msg(msg, 0, &h, "replaced\r", 9, 9, 0, nullptr), 0) << lib_error;
    ASSERT_EQ(ops->close_msg(msg), 0);
    ASSERT_TRUE(read_back(area, 2, &m));
    EXPECT_STREQ(m.header.subject, "two again");
    EXPECT_EQ(m.text, "replaced\r");
    EXPECT_EQ(area->highest_msg, 3u);
    const JamFileView v = view_jam_base(name);
    EXPECT_EQ(v.active(), 3u);
    const std::uint32_t old_header = 1024 + 76 + le32(v.jhr, 1024 + 8);
    EXPECT_NE(v.header_at(1), old_header);
    EXPECT_EQ(le32(v.jhr, old_header + 52) & 0x80000000u, 0x80000000u);
    EXPECT_EQ(le32(v.jhr, old_header + 64), 0u);
    EXPECT_EQ(ops->close_area(area), 0);
}

namespace {

// The names in directory, sorted.
std::vector<std::string> names_in(const std::string &directory) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// NAME holds 79 characters, as crashmail keeps it (it cuts a longer one):
// a base of that name is made, written and read; one character more is
// refused in every mode, never cut, and nothing is made under either
// name; so is a NAME ending in a separator, which would name hidden files.
TEST_F(JamArea, NamesOfTheLongestLengthWorkLongerOnesAreRefused) {
    const std::string start = dir.path() + "/";
    const std::string sub = start + std::string(79 - start.size() - 5, 'd');
    std::filesystem::create_directory(sub);
    const std::string longest = sub + "/base";
    ASSERT_EQ(longest.size(), 79u);
    AreaHandle *area = open_area(longest.c_str(), AREA_MODE_CREATE, AREA_JAM);
    ASSERT_NE(area, nullptr) << lib_error;
    ASSERT_EQ(write_new_message(area, header_of("A", "B", "longest"), "text\r", ""), 0) << lib_error;
    ASSERT_EQ(area->operations->close_area(area), 0);
    area = open_area(longest.c_str(), AREA_MODE_EXISTING, AREA_JAM);
    ASSERT_NE(area, nullptr) << lib_error;
    ReadBack m;
    ASSERT_TRUE(read_back(area, 1, &m));
    EXPECT_STREQ(m.header.subject, "longest");
    ASSERT_EQ(area->operations->close_area(area), 0);
    EXPECT_EQ(validate_area(AREA_JAM, longest.c_str()), 1);

    // A base of the longer name, written byte by byte: it is there, and
    // still refused.
    const std::string longer = longest + "x";
    write_jam_base(longer, {.base_msg_num = 1, .mod_counter = 0, .messages = {jam_message("A", "B", "s", "t\r")}});
    const std::vector<std::string> before = names_in(sub);
    for (const std::string &refused : {longer, sub + "/"}) {
        for (std::uint16_t mode : {AREA_MODE_EXISTING, AREA_MODE_CREATE, AREA_MODE_OPEN_OR_CREATE, AREA_MODE_READ_ONLY}) {
            SCOPED_TRACE(refused + ", mode " + std::to_string(mode));
            lib_error = LIB_OK;
            EXPECT_EQ(open_area(refused.c_str(), mode, AREA_JAM), nullptr);
            EXPECT_EQ(lib_error, LIB_NOT_FOUND);
        }
        EXPECT_EQ(validate_area(AREA_JAM, refused.c_str()), 0);
    }
    EXPECT_EQ(names_in(sub), before);
}

// Beside a base's header, a missing text or index file is not made empty
// by a mode that may create the base (which would hide every message and
// give their numbers again): the open fails as in the other modes, and no
// file is made or changed.
TEST_F(JamArea, AMissingFileOfABaseIsNotMadeAnew) {
    const JamFixtureBase base{.base_msg_num = 1, .mod_counter = 3,
                              .messages = {jam_message("A", "B", "one", "1\r"), jam_message("A", "B", "two", "2\r")}};
    for (const char *missing : {".jdx", ".jdt"}) {
        write_jam_base(name, base);
        const std::string header = read_file(name + ".jhr");
        std::filesystem::remove(name + missing);
        for (std::uint16_t mode : {AREA_MODE_EXISTING, AREA_MODE_OPEN_OR_CREATE, AREA_MODE_READ_ONLY}) {
            SCOPED_TRACE(std::string(missing) + ", mode " + std::to_string(mode));
            lib_error = LIB_OK;
            EXPECT_EQ(open_area(name.c_str(), mode, AREA_JAM), nullptr);
            EXPECT_EQ(lib_error, LIB_NOT_FOUND);
            EXPECT_FALSE(path_exists(name + missing));
            EXPECT_EQ(read_file(name + ".jhr"), header);
        }
        std::filesystem::remove(name + (std::string(missing) == ".jdx" ? ".jdt" : ".jdx"));
        std::filesystem::remove(name + ".jhr");
        std::filesystem::remove(name + ".jlr");
    }
    // An empty header file is a base not begun: the mode makes it whole.
    write_file(name + ".jhr", "");
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_OPEN_OR_CREATE, AREA_JAM);
    ASSERT_NE(area, nullptr) << lib_error;
    EXPECT_EQ(area->highest_msg, 0u);
    ASSERT_EQ(area->operations->close_area(area), 0);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"area.jdt", "area.jdx", "area.jhr", "area.jlr"}));
}
