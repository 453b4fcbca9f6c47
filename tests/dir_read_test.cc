// Reading directory-area messages: the header conversion, the control
// lines, the text, and reads that meet short or hostile files.
#include <cstring>
#include <functional>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/dir_area_fixture.h"

using namespace testing_support;
namespace platform = tessaly::platform;

namespace {

// read_msg answers with a count of text bytes, so 0 is a good result (a read of the header alone
// gives it) and failure needs a value of its own, the largest 32-bit number.
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;

// open_one writes the file and fills area_ and msg_, the helpers read through them, and TearDown
// closes what is still set. It holds one open message at a time: a test that loops over files must
// close both handles and set them to null before the next open_one, or the old ones are lost and
// the allocation check in TearDown fails.
class DirReadTest : public DirAreaTest {
protected:
    // The message is closed before its area, since ops() goes through area_. Faults are cleared
    // only after the closes, so a test that ends with a read fault armed also shows that closing
    // works without reading. The allocation count comes last, when both handles should have been
    // given back. This runs after a failed ASSERT too.
    void TearDown() override {
        if (msg_ != nullptr) {
            ops()->close_msg(msg_);
        }
        if (area_ != nullptr) {
            EXPECT_EQ(0, ops()->close_area(area_));
        }
        platform::clear_faults();
        EXPECT_EQ(0, alloc_stats().outstanding);
    }
    // Dereferences area_, so it may be called only once an area is open.
    const AreaOperations *ops() const { return area_->operations; }

    // Writes message 1 and opens it for reading.
    MessageHandle *open_one(const MsgFile &m, std::uint16_t type = AREA_DIRECTORY) {
        put(1, m);
        area_ = open(type);
        EXPECT_NE(nullptr, area_);
        msg_ = ops()->open_msg(area_, MODE_READ, 1);
        EXPECT_NE(nullptr, msg_);
        return msg_;
    }
    // Leaves the message open so that the test can go on reading from it. The caller closes it, or
    // TearDown does.
    MessageHeader header_of(const MsgFile &m) {
        open_one(m);
        MessageHeader h;
        // A field that read_msg forgets to set would then show up as 0x5A bytes and not pass for a
        // zero, which matters for the checks on replies, reserved and the points.
        std::memset(&h, 0x5A, sizeof h);
        EXPECT_EQ(0u, ops()->read_msg(msg_, &h, 0, 0, nullptr, 0, nullptr));
        return h;
    }
    // Returns just the bytes that read_msg reports, so a read that meets the end of the text gives
    // a shorter string. A failure is recorded and gives an empty one.
    std::string read_text(std::uint32_t offset, std::uint32_t count) {
        std::string out(count, '\0');
        const std::uint32_t got = ops()->read_msg(msg_, nullptr, offset, count, out.data(), 0, nullptr);
        EXPECT_NE(kFailed, got);
        out.resize(got == kFailed ? 0 : got);
        return out;
    }

    AreaHandle *area_ = nullptr;
    MessageHandle *msg_ = nullptr;
};

TEST_F(DirReadTest, HeaderConversion) {
    struct Case {
        const char *what;
        // Each case edits a fresh plain message, and check sees the header that read_msg makes of
        // it.
        std::function<void(MsgFile &)> edit;
        std::function<void(const MessageHeader &)> check;
    };
    const Case cases[] = {
        {"fields and default zone",
         [](MsgFile &m) {
             m.origin_net = 123, m.origin_node = 4, m.dest_net = 280, m.dest_node = 1;
             m.reply_to = 0xFFFE, m.attributes = 0x8181, m.next_reply = 17;
         },
         [](const MessageHeader &h) {
             EXPECT_STREQ("Ada Quill", h.from);
             EXPECT_STREQ("All", h.to);
             EXPECT_STREQ("Hello", h.subject);
             // The file gives nets and nodes alone here, so zone 1 and point 0 are what the
             // conversion fills in.
             EXPECT_EQ("1:123/4.0", address_text(h.origin));
             EXPECT_EQ("1:280/1.0", address_text(h.destination));
             EXPECT_EQ(0xFFFEu, h.reply_to);
             EXPECT_EQ(0x8181u, h.attributes);
             EXPECT_EQ(17u, h.replies[0]);
             for (int i = 1; i < 10; ++i) EXPECT_EQ(0u, h.replies[i]);
             EXPECT_EQ(0, h.reserved);
             EXPECT_STREQ("05 Mar 91  14:07:30", h.date_text);
             EXPECT_EQ(dos_date(1991, 3, 5), h.date_written.date);
             EXPECT_EQ(dos_time(14, 7, 30), h.date_written.time);
         }},
        {"point with its complement",
         [](MsgFile &m) { m.origin_point = 5, m.point_check = static_cast<std::uint16_t>(~5); },
         [](const MessageHeader &h) { EXPECT_EQ(5, h.origin.point); }},
        {"point without its complement", [](MsgFile &m) { m.origin_point = 5; },
         [](const MessageHeader &h) { EXPECT_EQ(0, h.origin.point); }},
        {"full-width names are cut and control bytes blanked",
         [](MsgFile &m) {
             // 36 characters fill the field and leave no room for a terminator. The header keeps
             // 35 of them and ends the string itself; the subject likewise goes from 72 to 71.
             m.from = std::string(36, 'F');
             // The tab and the 0x01 each become one space, so the length stays the same and the
             // result ends in a blank.
             m.to = "Tab\there\x01";
             m.subject = std::string(72, 'S');
             m.date_text = std::string(20, '9');
         },
         [](const MessageHeader &h) {
             EXPECT_EQ(std::string(35, 'F'), h.from);
             EXPECT_STREQ("Tab here ", h.to);
             EXPECT_EQ(std::string(71, 'S'), h.subject);
         }},
        {"implausible stamps fall back to the date text",
         [](MsgFile &m) {
             // A second form of the date text, with a weekday and no seconds: 96 is read as 1996
             // and the seconds become 0.
             m.date_text = "Tue 12 Nov 96 08:15";
             m.written_date = 0;                       // no day
             m.arrived_date = dos_date(2031, 1, 1);    // after 2030
         },
         [](const MessageHeader &h) {
             EXPECT_EQ(dos_date(1996, 11, 12), h.date_written.date);
             EXPECT_EQ(dos_time(8, 15, 0), h.date_written.time);
             EXPECT_EQ(dos_date(1996, 11, 12), h.date_arrived.date);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MsgFile m = plain_message();
        c.edit(m);
        c.check(header_of(m));
        // Both pointers must be null before the next open_one and before TearDown, which would
        // otherwise close them a second time.
        ops()->close_msg(msg_);
        msg_ = nullptr;
        ops()->close_area(area_);
        area_ = nullptr;
    }
}

TEST_F(DirReadTest, MessageAsOtherProgramsWriteIt) {
    const MsgFile m = foreign_echo_message();
    open_one(m, AREA_DIRECTORY | AREA_ECHO);
    // The terminating zero stored in the file counts as text: 13 + 13 characters and the zero make
    // 27.
    const std::string text = std::string("Hello there.\rSecond line.\r") + '\0';
    EXPECT_EQ(text.size(), ops()->get_text_length(msg_));

    MessageHeader h;
    std::string buffer(text.size(), '\0');
    char control[128];
    std::memset(control, 0x7F, sizeof control);
    // One call fetches header, text and control lines, but the result counts the text bytes alone.
    ASSERT_EQ(text.size(), ops()->read_msg(msg_, &h, 0, static_cast<std::uint32_t>(buffer.size()),
                                           buffer.data(), sizeof control, control));
    EXPECT_EQ(text, buffer);
    // INTL agrees with the header's nets and nodes: zones and points come from the lines.
    EXPECT_EQ("3:123/4.7", address_text(h.origin));
    EXPECT_EQ("2:280/1.9", address_text(h.destination));
    // The address lines have moved into the header; the rest stays.
    EXPECT_STREQ("\x01" "AREA:NET_CHAT\x01MSGID: 3:123/4.7 1a2b3c4d", control);
    EXPECT_EQ(text.size(), ops()->get_position(msg_));

    // Reading the header again gives the same addresses.
    MessageHeader again;
    // The address lines are no longer in the control block by now, so the addresses must come out
    // the same without finding them there again.
    ASSERT_EQ(0u, ops()->read_msg(msg_, &again, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ("3:123/4.7", address_text(again.origin));
    EXPECT_EQ("2:280/1.9", address_text(again.destination));

    // A later read by offset starts after the control lines.
    EXPECT_EQ("Second", read_text(13, 6));
    // The position is the offset plus the bytes read: 13, the length of the first line with its
    // line end, plus 6.
    EXPECT_EQ(19u, ops()->get_position(msg_));
}

TEST_F(DirReadTest, IntlForOtherNodesLeavesTheDefaultZone) {
    MsgFile m = foreign_echo_message();
    // INTL names 280/1 as the destination while the header now says 280/99. That mismatch drops
    // the zones of both addresses, the origin's too, although its net and node still agree.
    m.dest_node = 99;
    const MessageHeader h = header_of(m);
    // FMPT and TOPT apply on their own.
    EXPECT_EQ("1:123/4.7", address_text(h.origin));
    EXPECT_EQ("1:280/99.9", address_text(h.destination));
    char control[128];
    ops()->read_msg(msg_, nullptr, 0, 0, nullptr, sizeof control, control);
    // A line that was not used for the header stays among the control lines, so its information is
    // not lost.
    EXPECT_NE(nullptr, std::strstr(control, "\x01INTL 2:280/1 3:123/4"));
}

TEST_F(DirReadTest, HeaderOnlyFile) {
    open_one(plain_message("Empty", ""));
    EXPECT_EQ(0u, ops()->get_text_length(msg_));
    // Without control lines the length is 0, not 1: no terminator is counted for an empty block.
    EXPECT_EQ(0u, ops()->get_control_length(msg_));
    EXPECT_EQ("", read_text(0, 600));
    MessageHeader h;
    EXPECT_EQ(0u, ops()->read_msg(msg_, &h, 0, 0, nullptr, 0, nullptr));
    EXPECT_STREQ("Empty", h.subject);
}

TEST_F(DirReadTest, FileShorterThanAHeaderFailsTheHeaderRead) {
    // A whole message is there when the area is opened, so that it gets listed. The file is cut to
    // 100 bytes, less than the 190 of a header, only afterwards.
    put(1);
    area_ = open();
    write_file(dir.file("1.msg"), std::string(100, 'x'));
    msg_ = ops()->open_msg(area_, MODE_READ, 1);
    // Opening does not notice the short file; the error appears at the header read.
    ASSERT_NE(nullptr, msg_);
    MessageHeader h;
    EXPECT_EQ(kFailed, ops()->read_msg(msg_, &h, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(LIB_FILE_ERROR, lib_error);
    EXPECT_EQ(0u, ops()->get_text_length(msg_));
}

TEST_F(DirReadTest, SmallFirstReadOnlyLoadsTheControlLines) {
    open_one(plain_message("S", "\x01PID: x\rBody text here\r"));
    std::string buffer(100, '\0');
    // The first read of a fresh handle, when this small, returns 0 and leaves buffer and position
    // alone although there is text. A 0 here does not mean the end of the text; the same call
    // repeated delivers all 15 bytes.
    EXPECT_EQ(0u, ops()->read_msg(msg_, nullptr, 0, 100, buffer.data(), 0, nullptr));
    EXPECT_EQ(std::string(100, '\0'), buffer);
    EXPECT_EQ(0u, ops()->get_position(msg_));
    EXPECT_EQ(15u, ops()->read_msg(msg_, nullptr, 0, 100, buffer.data(), 0, nullptr));
    EXPECT_EQ("Body text here\r", buffer.substr(0, 15));
    EXPECT_EQ(15u, ops()->get_text_length(msg_));
    EXPECT_EQ(8u, ops()->get_control_length(msg_)); // 0x01 PID: x and the terminator

    // A control buffer too small for the block gets its first bytes, unterminated.
    char control[4] = {'#', '#', '#', '#'};
    // The size given is 3, one less than the array, so the last # shows that nothing is written
    // past it.
    EXPECT_EQ(0u, ops()->read_msg(msg_, nullptr, 0, 0, nullptr, 3, control));
    EXPECT_EQ(std::string("\x01PI#"), std::string(control, 4));
}

TEST_F(DirReadTest, LargeFirstReadGoesStraightIntoTheCallersBuffer) {
    const std::string kludges = "\x01MSGID: 1:2/3 4\r";
    const std::string text(20000, 't');
    open_one(plain_message("S", kludges + text)); // no NUL anywhere
    // Room for the 16 bytes of control line as well as the text: the read asks for 20016 bytes,
    // and the text must still begin at the start of the buffer and count 20000.
    std::string buffer(text.size() + kludges.size(), '\0');
    EXPECT_EQ(text.size(), ops()->read_msg(msg_, nullptr, 0, static_cast<std::uint32_t>(buffer.size()),
                                           buffer.data(), 0, nullptr));
    EXPECT_EQ(text, buffer.substr(0, text.size()));
    EXPECT_EQ(text.size(), ops()->get_text_length(msg_));
    EXPECT_EQ(std::string(50, 't'), read_text(19000, 50));
}

// Bodies that end inside the control lines: whatever the file holds, the
// reads stay inside their buffers (the sanitizer build checks this).
TEST_F(DirReadTest, ControlLinesRunningToTheEndOfWhatWasRead) {
    const std::string cases[] = {
        "\x01" + std::string(510, 'A') + "\x01",   // 512 bytes, ends in 0x01, no NUL
        "\x01" + std::string(2000, 'B'),          // longer than the first 512 bytes
        std::string("\x01"),                       // a lone 0x01
        "AREA:X",                                  // an AREA: line without line end
    };
    for (const std::string &body : cases) {
        SCOPED_TRACE(body.size());
        open_one(plain_message("S", body));
        const std::uint32_t length = ops()->get_text_length(msg_);
        // Control lines that do not end within the first 512 bytes are cut there and the rest
        // counts as text: the body of 2001 bytes gives 1489, the three others give 0.
        EXPECT_EQ(body.size() > 512 ? body.size() - 512 : 0u, length);
        EXPECT_GT(ops()->get_control_length(msg_), 1u);
        std::string buffer(length + 1, '\0');
        // Asks for one byte more than there is; the result must still be the true length.
        EXPECT_EQ(length, ops()->read_msg(msg_, nullptr, 0, length + 1, buffer.data(), 0, nullptr));
        ops()->close_msg(msg_);
        msg_ = nullptr;
        ops()->close_area(area_);
        area_ = nullptr;
    }
}

TEST_F(DirReadTest, CountsAreTakenModulo65536) {
    open_one(plain_message("S", "0123456789"));
    ASSERT_EQ(10u, ops()->get_text_length(msg_));
    std::string buffer(10, '\0');
    // 65540 is taken as 4 and 65536 as 0. Used whole, either count would return all 10 bytes. The
    // length was asked for before, so this small read is no longer the handle's first and does
    // deliver text.
    EXPECT_EQ(4u, ops()->read_msg(msg_, nullptr, 0, 65536 + 4, buffer.data(), 0, nullptr));
    EXPECT_EQ("0123", buffer.substr(0, 4));
    EXPECT_EQ(0u, ops()->read_msg(msg_, nullptr, 0, 65536, buffer.data(), 0, nullptr));
    EXPECT_EQ("", read_text(0xFFFFFF00u, 8)); // far past the end
}

TEST_F(DirReadTest, ReadErrorReportsFailureNotBytes) {
    const std::string text(40000, 'x'); // longer than what the first read keeps
    open_one(plain_message("S", text));
    // Makes the handle load its first part while reads still work, so the fault below hits a later
    // read.
    ASSERT_EQ(text.size(), ops()->get_text_length(msg_));
    platform::inject_fault(platform::FaultKind::kRead, 1, true);
    std::string buffer(text.size(), '\0');
    EXPECT_EQ(kFailed, ops()->read_msg(msg_, nullptr, 0, static_cast<std::uint32_t>(text.size()),
                                       buffer.data(), 0, nullptr));
    EXPECT_EQ(LIB_FILE_ERROR, lib_error);
    platform::clear_faults();
    // The same handle recovers: a failed read must not leave a state that spoils the next one.
    EXPECT_EQ(text.size(), ops()->read_msg(msg_, nullptr, 0, static_cast<std::uint32_t>(text.size()),
                                           buffer.data(), 0, nullptr));

    // Failing from the first read of a fresh handle too.
    ops()->close_msg(msg_);
    platform::inject_fault(platform::FaultKind::kRead, 1, true);
    // Opening succeeds with reads failing, so the error has to come from the first read, and the
    // control length must then be 0.
    msg_ = ops()->open_msg(area_, MODE_READ, 1);
    ASSERT_NE(nullptr, msg_);
    MessageHeader h;
    EXPECT_EQ(kFailed, ops()->read_msg(msg_, &h, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(0u, ops()->get_control_length(msg_));
}

} // namespace
