// Writing and killing directory-area messages, and the high-water mark kept
// in message 1.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "lib/dates.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/dir_area_fixture.h"

using namespace testing_support;
namespace platform = tessaly::platform;

namespace {

// Split after \xff so that the B is not taken as another digit of the hex escape.
const std::string kMarker = "-=|\xff" "Brindlemar\xff|=-";

// The tests write through the area's operations and compare the resulting file byte for byte with
// one built independently by expected_file() or marker_message(). Handles are local to each test,
// so each test has to close its own before TearDown() counts the allocations.
class DirWriteTest : public DirAreaTest {
protected:
    void TearDown() override {
        // Releases the clock that some tests pin, so that a fixed time does not reach the next
        // test.
        platform::pin_clock(nullptr);
        EXPECT_EQ(0, alloc_stats().outstanding);
    }

    // Some values are chosen not to fit the file: reply_to and attributes exceed 16 bits, and
    // replies[1] has no place in the stored header. Zone 2 and point 5 force INTL and FMPT lines
    // into the body.
    static MessageHeader header(const char *subject = "Points") {
        MessageHeader h{};
        std::strcpy(h.from, "Ada Quill");
        std::strcpy(h.to, "Bo Reed");
        std::strcpy(h.subject, subject);
        h.origin = NetAddress{1, 123, 4, 5};
        h.destination = NetAddress{2, 280, 1, 0};
        h.date_written = DateStamp{dos_date(1991, 3, 5), dos_time(14, 7, 30)};
        h.date_arrived = DateStamp{dos_date(1991, 3, 6), dos_time(9, 0, 0)};
        std::strcpy(h.date_text, "05 Mar 91  14:07:30");
        h.reply_to = 0x12345;
        h.replies[0] = 7;
        h.replies[1] = 8;
        h.attributes = 0x10102;
        return h;
    }
    // The same message as the fixture writer lays it out.
    static MsgFile expected_file(const MessageHeader &h, const std::string &body) {
        // Zones and the destination's point have no field set here; they travel in address lines,
        // so a caller must include those lines in body.
        MsgFile m;
        m.from = h.from;
        m.to = h.to;
        m.subject = h.subject;
        m.date_text = h.date_text;
        m.origin_net = h.origin.net;
        m.origin_node = h.origin.node;
        m.dest_net = h.destination.net;
        m.dest_node = h.destination.node;
        if (h.origin.point != 0) {
            m.origin_point = h.origin.point;
            // The point is stored together with its bitwise complement, 5 with 0xFFFA, which is
            // what makes a reader accept it.
            m.point_check = static_cast<std::uint16_t>(~h.origin.point);
        }
        m.written_date = h.date_written.date;
        m.written_time = h.date_written.time;
        m.arrived_date = h.date_arrived.date;
        m.arrived_time = h.date_arrived.time;
        // The casts keep the low 16 bits, as the stored file does: 0x12345 becomes 0x2345 and
        // 0x10102 becomes 0x0102.
        m.reply_to = static_cast<std::uint16_t>(h.reply_to);
        m.attributes = static_cast<std::uint16_t>(h.attributes);
        m.next_reply = static_cast<std::uint16_t>(h.replies[0]);
        m.body = body;
        return m;
    }
    // Builds the complete expected 1.msg for a mark and a clock time. Its body is 177 bytes, which
    // with the 190-byte header gives the 367 bytes checked throughout these tests.
    static MsgFile marker_message(std::uint16_t mark, const std::tm &when) {
        MsgFile m;
        m.from = m.to = kMarker;
        m.subject = "High wadda' mark";
        const std::uint16_t date = dos_date(when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
        const std::uint16_t time = dos_time(when.tm_hour, when.tm_min, when.tm_sec);
        m.written_date = m.arrived_date = date;
        m.written_time = m.arrived_time = time;
        char text[64];
        // A DOS time counts seconds in steps of two, and the text has to agree with the stamp: a
        // clock at 03:04:05 gives "20 Dec 26  03:04:04".
        std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", when.tm_mday,
                      tessaly::kMonthAbbreviations[when.tm_mon], when.tm_year % 100, when.tm_hour,
                      when.tm_min, when.tm_sec / 2 * 2);
        m.date_text = text;
        m.reply_to = mark;
        m.attributes = 0x010D;
        m.body = "NOECHO\r\rPlease ignore.  This message is only used by the Brindlemar system to "
                 "store\rthe high water mark for each conference area." +
                 std::string(27, '\r') + "(Quarx was here!)\r\r\r" + std::string(1, '\0');
        return m;
    }
    static std::tm clock_at(int hour, int min, int sec) {
        std::tm t{};
        // std::tm counts years from 1900 and months from 0, so this is 20 December 2026. The date
        // is fixed, so stamps differ only by the time passed in.
        t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 20;
        t.tm_hour = hour, t.tm_min = min, t.tm_sec = sec;
        return t;
    }
};

TEST_F(DirWriteTest, AddressLinesControlAndTextInStoredLayout) {
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    // Number 0 asks for a new message; in this empty area it becomes message 1.
    MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
    ASSERT_NE(nullptr, msg);
    const MessageHeader h = header();
    const char control[] = "\x01MSGID: 1:123/4.5 abc\x01PID: t";
    const std::string text = std::string("Hi\r") + '\0';
    // The control length includes the terminating NUL, which is not stored. Each line that starts
    // with 0x01 is given a carriage return in the file.
    ASSERT_EQ(0, area->operations->write_msg(msg, 0, &h, text.data(), 4, 4, sizeof control, control));
    EXPECT_EQ(LIB_OK, lib_error);
    // INTL names the destination before the origin and is needed because the destination is in
    // zone 2. FMPT carries the origin's point; there is no TOPT because the destination's point is
    // 0. The literal is split because F is a hex digit.
    const std::string lines = "\x01INTL 2:280/1 1:123/4\r\x01" "FMPT 5\r";
    EXPECT_EQ(msg_file_bytes(expected_file(h, lines + "\x01MSGID: 1:123/4.5 abc\r\x01PID: t\r" + text)),
              file(1));

    // A second write with a header keeps the address lines and rewrites the
    // body behind them; the file is not shortened.
    const MessageHeader h2 = header("Again");
    ASSERT_EQ(0, area->operations->write_msg(msg, 0, &h2, "Bye\r", 4, 4, 0, nullptr));
    const std::string before = file(1);
    // Only the first 190 + 30 + 4 = 224 bytes are compared. The first write made 254 bytes, so 30
    // bytes of the old body still follow "Bye\r".
    EXPECT_EQ(msg_file_bytes(expected_file(h2, lines + "Bye\r")), before.substr(0, 190 + lines.size() + 4));
    // Appending goes to the end, control information to the start of the body.
    ASSERT_EQ(0, area->operations->write_msg(msg, 1, nullptr, "More", 4, 4, 0, nullptr));
    // Without a header and control information, an append leaves all earlier bytes as they are,
    // including the leftover tail.
    EXPECT_EQ(before + "More", file(1));
    area->operations->close_msg(msg);

    // Read back, the header has its zones and points again.
    msg = area->operations->open_msg(area, MODE_READ, 1);
    MessageHeader back;
    // Only failure is ruled out here; the values that matter are in the header.
    ASSERT_NE(0xFFFFFFFFu, area->operations->read_msg(msg, &back, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ("2:280/1.0", address_text(back.destination));
    EXPECT_EQ("1:123/4.5", address_text(back.origin));
    // The upper bits of reply_to and attributes and the second reply were lost on writing, so they
    // do not come back.
    EXPECT_EQ(0x2345u, back.reply_to);
    EXPECT_EQ(0x0102u, back.attributes);
    EXPECT_EQ(0u, back.replies[1]);
    area->operations->close_msg(msg);
    area->operations->close_area(area);
}

TEST_F(DirWriteTest, NoAddressLinesForDefaultZonesAndNoPoints) {
    AreaHandle *area = open();
    MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
    MessageHeader h = header();
    // Both zones are 1, so no INTL line is written, and an origin point of 0 needs no FMPT. The
    // destination's point 6 still gets its TOPT line, since this is where it is stored.
    h.origin = NetAddress{1, 1, 2, 0};
    h.destination = NetAddress{1, 3, 4, 6};
    ASSERT_EQ(0, area->operations->write_msg(msg, 0, &h, "x", 1, 1, 0, nullptr));
    EXPECT_EQ(msg_file_bytes(expected_file(h, "\x01TOPT 6\rx")), file(1));
    area->operations->close_msg(msg);
    area->operations->close_area(area);
}

TEST_F(DirWriteTest, DateTextFormedFromTheStampWhenEmpty) {
    struct Case {
        std::uint16_t date, time;
        std::string text;
    };
    // A DOS date packs the years since 1980, the month and the day as 7, 4 and 5 bits, so
    // impossible values can occur and must still give a text. Month 0 and day 0 print as 01 Jan.
    // Year 127 is 2107, printed as 07, and the time 0xFFFF unpacks to 31:63 and 31 * 2 = 62
    // seconds.
    const Case cases[] = {
        {dos_date(1991, 3, 5), dos_time(14, 7, 30), "05 Mar 91  14:07:30"},
        {dos_date(2000, 12, 31), dos_time(23, 59, 58), "31 Dec 00  23:59:58"},
        {static_cast<std::uint16_t>((20 << 9) | (0 << 5) | 0), 0, "01 Jan 00  00:00:00"},
        {static_cast<std::uint16_t>((20 << 9) | (13 << 5) | 9), 0,
         std::string("09 ") + tessaly::month_abbreviation(13) + " 00  00:00:00"},
        {static_cast<std::uint16_t>((127 << 9) | (15 << 5) | 31), 0xFFFF,
         std::string("31 ") + tessaly::month_abbreviation(15) + " 07  31:63:62"},
    };
    AreaHandle *area = open();
    for (const Case &c : cases) {
        // Each case creates message 1 anew, so file(1) below shows the case just written.
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 1);
        MessageHeader h = header();
        h.date_text[0] = '\0';
        h.date_written = DateStamp{c.date, c.time};
        ASSERT_EQ(0, area->operations->write_msg(msg, 0, &h, nullptr, 0, 0, 0, nullptr));
        area->operations->close_msg(msg);
        // The date text lies behind two names of 36 bytes and a subject of 72, at offset 144, and
        // is 20 bytes wide. Its 19 characters are followed by NUL padding.
        EXPECT_EQ(c.text + std::string(20 - c.text.size(), '\0'), file(1).substr(144, 20)) << c.text;
    }
    // The expected texts use this same function, so the cases do not settle what stands for month
    // 13. Its length matters: a longer name would not fit the field, and the padding count above
    // would wrap around.
    EXPECT_EQ(3u, std::strlen(tessaly::month_abbreviation(13)));
    area->operations->close_area(area);
}

TEST_F(DirWriteTest, WriteFailuresAndLongTexts) {
    put(1);
    AreaHandle *area = open();
    // A handle opened for reading refuses the write before anything reaches the file, which is
    // compared as a whole below.
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, 1);
    const MessageHeader h = header();
    EXPECT_EQ(-1, area->operations->write_msg(msg, 0, &h, "x", 1, 1, 0, nullptr));
    EXPECT_EQ(LIB_WRITE_FAILED, lib_error);
    area->operations->close_msg(msg);
    EXPECT_EQ(msg_file_bytes(plain_message()), file(1));

    // 65,536 bytes and more go out whole.
    msg = area->operations->open_msg(area, MODE_CREATE, 2);
    const std::string text(70000, 'q');
    // Unlike counts given to read_msg, the text length is not reduced to 16 bits, which would
    // leave only 70000 - 65536 = 4464 bytes.
    ASSERT_EQ(0, area->operations->write_msg(msg, 0, &h, text.data(), 70000, 70000, 0, nullptr));
    area->operations->close_msg(msg);
    EXPECT_EQ(190 + 30 + 70000u, file(2).size()); // header, INTL and FMPT lines, text
    area->operations->close_area(area);
}

TEST_F(DirWriteTest, EveryFailedWriteIsReportedAndNoWriteDependsOnASeek) {
    put(1);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    const MessageHeader h = header(); // INTL and FMPT lines
    const char control[] = "\x01PID: t";
    // A call writes header, address lines, control lines and text at once,
    // and an appended text in a second write.
    for (const auto &[append, nth] : {std::pair{0, 1L}, {1, 1L}, {1, 2L}}) {
        SCOPED_TRACE(testing::Message() << "append " << append << ", write " << nth);
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 2);
        platform::inject_fault(platform::FaultKind::kWrite, nth, false);
        EXPECT_EQ(-1, area->operations->write_msg(msg, static_cast<std::uint16_t>(append), &h, "Hi\r", 3, 3,
                                                  sizeof control, control));
        EXPECT_EQ(LIB_WRITE_FAILED, lib_error);
        // The fault is removed before closing so that it cannot touch the next round.
        platform::clear_faults();
        area->operations->close_msg(msg);
    }

    // Every part goes to its own offset: a rewrite lands in place and an
    // append at the end even when seeks fail.
    const std::string before = file(1);
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ_WRITE, 1);
    ASSERT_NE(nullptr, msg);
    platform::inject_fault(platform::FaultKind::kSeek, 1, true);
    ASSERT_EQ(0, area->operations->write_msg(msg, 0, nullptr, "Rewritten", 9, 9, 0, nullptr));
    // With no header given, the text goes to the start of the body at offset 190. It is 9 bytes
    // long, so the old content continues at 199; the original file must be at least that long for
    // substr to work.
    EXPECT_EQ(before.substr(0, 190) + "Rewritten" + before.substr(199), file(1));
    // The seek fault is still active here, so the end of the file has to be found without a
    // working seek.
    ASSERT_EQ(0, area->operations->write_msg(msg, 1, nullptr, "More", 4, 4, 0, nullptr));
    EXPECT_EQ(before.substr(0, 190) + "Rewritten" + before.substr(199) + "More", file(1));
    platform::clear_faults();
    area->operations->close_msg(msg);
    area->operations->close_area(area);
}

TEST_F(DirWriteTest, KillKeepsListAndHighestInStep) {
    put(2);
    put(4);
    put(9);
    AreaHandle *area = open();
    ASSERT_NE(nullptr, area);
    const AreaOperations &ops = *area->operations;

    EXPECT_EQ(-1, ops.kill_msg(area, 5));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    // The number is compared in full: 65540 must not be cut to 16 bits and kill message 4.
    EXPECT_EQ(-1, ops.kill_msg(area, 65536 + 4));
    EXPECT_EQ(3u, area->msg_count);

    ASSERT_EQ(0, ops.kill_msg(area, 9));
    EXPECT_EQ(LIB_OK, lib_error);
    EXPECT_FALSE(exists(9));
    // Killing the highest message makes the next lower one the highest, 4 here, while killing
    // message 2 changes only the count.
    EXPECT_EQ(4u, area->highest_msg);
    ASSERT_EQ(0, ops.kill_msg(area, 2));
    EXPECT_EQ(4u, area->highest_msg);
    EXPECT_EQ(1u, area->msg_count);

    // A file that cannot be deleted leaves the list as it was.
    std::remove(dir.file("4.msg").c_str());
    EXPECT_EQ(-1, ops.kill_msg(area, 4));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    EXPECT_EQ(1u, area->msg_count);
    put(4);
    ASSERT_EQ(0, ops.kill_msg(area, 4));
    // With the last message gone, both values return to 0.
    EXPECT_EQ(0u, area->highest_msg);
    EXPECT_EQ(0u, area->msg_count);
    EXPECT_EQ(0, ops.close_area(area));
    EXPECT_FALSE(exists(1)); // no mark was ever set
}

TEST_F(DirWriteTest, HighWaterMessageByteForByte) {
    put(2);
    put(3);
    AreaHandle *area = open(AREA_DIRECTORY | AREA_ECHO);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0u, area->operations->get_high_water(area));
    // 0xFFFFFFFF in high_water means that the mark has not been read yet. get_high_water reports 0
    // in that case but does not store it.
    EXPECT_EQ(0xFFFFFFFFu, area->high_water); // still unread: no message 1
    // The mark is stored in 16 bits, so 0x10003 ends up as 3.
    ASSERT_EQ(0, area->operations->set_high_water(area, 0x10003));
    const std::tm first = clock_at(3, 4, 5);
    // The file is written on closing, not when the mark is set, so the clock has to be pinned
    // before close_area.
    platform::pin_clock(&first);
    ASSERT_EQ(0, area->operations->close_area(area));
    const std::string written = file(1);
    EXPECT_EQ(367u, written.size());
    EXPECT_EQ(msg_file_bytes(marker_message(3, first)), written);

    // Killing the marked message lowers the mark, and closing rewrites 1.msg.
    area = open(AREA_DIRECTORY | AREA_ECHO);
    EXPECT_EQ(3u, area->operations->get_high_water(area));
    ASSERT_EQ(0, area->operations->kill_msg(area, 3));
    // The mark steps down by one, from 3 to 2.
    EXPECT_EQ(2u, area->high_water);
    const std::tm second = clock_at(4, 0, 0);
    platform::pin_clock(&second);
    ASSERT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ(msg_file_bytes(marker_message(2, second)), file(1));

    // Killing another message, or setting the same mark, writes nothing.
    put(5);
    area = open(AREA_DIRECTORY | AREA_ECHO);
    ASSERT_EQ(0, area->operations->kill_msg(area, 5));
    ASSERT_EQ(0, area->operations->set_high_water(area, 2));
    // The clock is moved on so that a needless rewrite would show: the new file would carry
    // 05:00:00 instead of the 04:00:00 stamp.
    const std::tm third = clock_at(5, 0, 0);
    platform::pin_clock(&third);
    ASSERT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ(msg_file_bytes(marker_message(2, second)), file(1));
}

TEST_F(DirWriteTest, HighWaterMessageIsReplacedWholeOrNotAtAll) {
    const std::tm when = clock_at(3, 4, 5);
    platform::pin_clock(&when);
    const std::string old_bytes = msg_file_bytes(plain_message());
    // Lists the directory in a fixed order, so that a leftover temporary file or a second 1.msg in
    // other letters makes the comparison fail.
    const auto names = [&] {
        std::vector<std::string> all;
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) all.push_back(e.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    };
    // Opens the area, sets the mark and closes it, which is what writes the file. The close is
    // expected to return 0 even in the steps where the marker cannot be written, so the result of
    // close_area does not tell whether the mark was stored.
    const auto set_mark = [&](std::uint32_t mark) {
        AreaHandle *area = open();
        ASSERT_NE(nullptr, area);
        area->operations->set_high_water(area, mark);
        EXPECT_EQ(0, area->operations->close_area(area));
    };

    // An upper-case 1.MSG is the one replaced; no second file appears.
    put_named("1.MSG", plain_message());
    set_mark(7);
    EXPECT_EQ(std::vector<std::string>{"1.MSG"}, names());
    EXPECT_EQ(msg_file_bytes(marker_message(7, when)), read_file(dir.file("1.MSG")));

    // A replacement that cannot be written leaves the old file whole, and
    // no temporary file behind.
    put_named("1.MSG", plain_message());
    // Fails a single write, the first one made while the replacement is being produced.
    platform::inject_fault(platform::FaultKind::kWrite, 1, false);
    set_mark(8);
    platform::clear_faults();
    EXPECT_EQ(std::vector<std::string>{"1.MSG"}, names());
    EXPECT_EQ(old_bytes, read_file(dir.file("1.MSG")));

    // Permissions are kept; a file this process may not write is left alone.
    std::filesystem::permissions(dir.file("1.MSG"), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::group_read);
    set_mark(9);
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read,
              std::filesystem::status(dir.file("1.MSG")).permissions());
    if (geteuid() != 0) { // root may write any file
        std::filesystem::permissions(dir.file("1.MSG"), std::filesystem::perms::owner_read);
        // Renaming over a file needs write permission on the directory, not on the file itself, so
        // the read-only mode has to be respected explicitly. The mark therefore stays at 9.
        set_mark(10);
        EXPECT_EQ(msg_file_bytes(marker_message(9, when)), read_file(dir.file("1.MSG")));
    }
}

// A process killed at any moment while it rewrites 1.msg leaves the old
// mark message or the new one, never an empty or partial file.
TEST_F(DirWriteTest, HighWaterMessageSurvivesAKillAtAnyMoment) {
    put(2);
    AreaHandle *area = open();
    // Writes a complete 1.msg before the first round, so there is an old file to find even if a
    // child is killed before it writes anything.
    area->operations->set_high_water(area, 1);
    ASSERT_EQ(0, area->operations->close_area(area));
    const std::string path = dir.file("1.msg");
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The mark rises on each pass because setting an unchanged mark would write nothing.
            // The loop has no end; the parent stops it with SIGKILL.
            for (std::uint32_t mark = 2;; ++mark) {
                AreaHandle *a = open_area(dir.path().c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
                // _exit leaves the child at once, without running the test framework's code or
                // flushing output buffers copied from the parent.
                if (a == nullptr) _exit(1);
                a->operations->set_high_water(a, mark);
                a->operations->close_area(a);
            }
        }
        // Waits between 200 and 3199 microseconds, so the kill lands at different points of the
        // rewrite. The fixed seed repeats the same delays on each run, though not the exact
        // moments.
        usleep(200 + rng() % 3000);
        kill(child, SIGKILL);
        // Waits until the child is really gone, so nothing can still be changing the file when it
        // is read, and no zombie is left behind.
        waitpid(child, nullptr, 0);
        const std::string bytes = read_file(path);
        ASSERT_EQ(367u, bytes.size()) << "round " << round;
        EXPECT_EQ(kMarker, bytes.substr(0, kMarker.size()));
    }
}

TEST_F(DirWriteTest, MarkFromAnotherProgramsMessageOneIsZero) {
    MsgFile other = plain_message();
    // In a marker message this field holds the mark. Here the sender is someone else, so 44 is an
    // ordinary reply link and must not be taken as one.
    other.reply_to = 44;
    put(1, other);
    AreaHandle *area = open();
    EXPECT_EQ(0u, area->operations->get_high_water(area));
    // Unlike the case without a message 1, the 0 is stored here and replaces the 0xFFFFFFFF that
    // stands for unread.
    EXPECT_EQ(0u, area->high_water); // known now: no further reads
    EXPECT_EQ(1u, area->current_msg);
    ASSERT_EQ(0, area->operations->close_area(area));
    // A mark that was read but not changed is not written back, so the other program's message
    // survives closing.
    EXPECT_EQ(msg_file_bytes(other), file(1));

    // The marker name in another case is not the marker.
    MsgFile near = plain_message();
    // Differs from the marker in one letter, b for B, so the name has to be compared with regard
    // to case.
    near.from = "-=|\xff" "brindlemar\xff|=-";
    near.reply_to = 44;
    put(1, near);
    area = open();
    EXPECT_EQ(0u, area->operations->get_high_water(area));
    area->operations->close_area(area);
}

TEST_F(DirWriteTest, CloseWithOpenMessageStillWritesTheMark) {
    put(4);
    AreaHandle *area = open();
    MessageHandle *msg = area->operations->open_msg(area, MODE_READ, 4);
    area->operations->set_high_water(area, 4);
    // The close fails because of the open message, but the mark is written before it returns. The
    // area handle stays valid and has to be closed again later.
    EXPECT_EQ(-1, area->operations->close_area(area));
    EXPECT_EQ(LIB_STILL_OPEN, lib_error);
    EXPECT_EQ(367u, file(1).size());
    // Removing the file makes the second write visible: it can only reappear if the mark was still
    // waiting to be written after the failed close.
    std::remove(dir.file("1.msg").c_str());
    area->operations->close_msg(msg);
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_EQ(367u, file(1).size()); // written again
}

} // namespace
