// Opening and reading messages of an indexed base: the cursor, read_msg's
// counts and offsets, the header normalisation and the close endings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/base_internal.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/temp_dir.h"

using namespace testing_support;
using tessaly::base::BaseMessageHandle;
using tessaly::base::data_of;

namespace {

class BaseRead : public ::testing::Test {
protected:
    void SetUp() override { start_counting_library(); }
    void TearDown() override {
        if (area != nullptr) {
            EXPECT_EQ(0, ops()->close_area(area));
        }
        EXPECT_EQ(0, alloc_stats().outstanding);
    }

    void open(const BaseFixture &fixture) {
        fixture.write(base);
        area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
    }
    const AreaOperations *ops() const { return area->operations; }
    BaseMessageHandle *as_base(MessageHandle *msg) { return reinterpret_cast<BaseMessageHandle *>(msg); }

    // The subject of the message opened as number, or "error N".
    std::string open_subject(std::uint32_t number) {
        lib_error = 0;
        MessageHandle *msg = ops()->open_msg(area, MODE_READ, number);
        if (msg == nullptr) return "error " + std::to_string(lib_error);
        MessageHeader header{};
        ops()->read_msg(msg, &header, 0, 0, nullptr, 0, nullptr);
        ops()->close_msg(msg);
        return header.subject;
    }

    TempDir dir;
    std::string base = dir.file("net");
    AreaHandle *area = nullptr;
};

const std::string kNotFound = "error " + std::to_string(LIB_NOT_FOUND);
const std::string kFileError = "error " + std::to_string(LIB_FILE_ERROR); // past the index file

} // namespace

TEST_F(BaseRead, CursorMoves) {
    struct Step {
        std::uint32_t number;
        std::string result;
        std::uint32_t current_after;
    };
    const std::vector<std::vector<Step>> cases = {
        {{NUM_CURRENT, kNotFound, 0}, {NUM_NEXT, "Message 1", 1}, {NUM_NEXT, "Message 2", 2}},
        {{NUM_PREVIOUS, kNotFound, 0}, {1, "Message 1", 1}},
        {{3, "Message 3", 3}, {NUM_NEXT, kNotFound, 3}, {NUM_CURRENT, "Message 3", 3}},
        {{1, "Message 1", 1}, {NUM_PREVIOUS, kNotFound, 0}, {NUM_NEXT, "Message 1", 1}},
        {{2, "Message 2", 2}, {NUM_PREVIOUS, "Message 1", 1}, {2, "Message 2", 2}, {3, "Message 3", 3}},
        {{3, "Message 3", 3}, {1, "Message 1", 1}, {1, "Message 1", 1}, {4, kFileError, 1}},
        {{2, "Message 2", 2}, {NUM_CURRENT, "Message 2", 2}, {3, "Message 3", 3}, {2, "Message 2", 2}},
    };
    BaseFixture fixture(base);
    fixture.add_messages(3);
    open(fixture);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Back to the position before the first message.
        area->current_msg = 0;
        data_of(area)->cursor_frame = 0;
        data_of(area)->cursor_prev = 0;
        data_of(area)->cursor_next = data_of(area)->header.message_chain_head;
        for (const Step &step : cases[i]) {
            EXPECT_EQ(step.result, open_subject(step.number)) << "case " << i << " number " << step.number;
            EXPECT_EQ(step.current_after, area->current_msg) << "case " << i << " number " << step.number;
        }
    }
}

TEST_F(BaseRead, NeighboursComeThroughTheCursorWithoutTheIndex) {
    BaseFixture fixture(base);
    fixture.add_messages(3);
    open(fixture);
    write_file(base + ".fbi", ""); // any index read would now fail
    EXPECT_EQ("Message 1", open_subject(1));
    EXPECT_EQ("Message 2", open_subject(2));
    EXPECT_EQ("Message 3", open_subject(NUM_NEXT));
    EXPECT_EQ("Message 2", open_subject(2));
    EXPECT_EQ("Message 1", open_subject(1));
    // Anything else needs the index.
    EXPECT_EQ("error " + std::to_string(LIB_FILE_ERROR), open_subject(3));
    EXPECT_EQ(1u, area->current_msg);
}

TEST_F(BaseRead, OpenModesAndNumbers) {
    BaseFixture fixture(base);
    fixture.add_messages(2);
    open(fixture);
    lib_error = 0;
    EXPECT_EQ(nullptr, ops()->open_msg(area, MODE_READ, 0));
    EXPECT_EQ(LIB_NOT_FOUND, lib_error);
    EXPECT_EQ(nullptr, ops()->open_msg(area, MODE_CREATE, 3));
    EXPECT_EQ(nullptr, ops()->open_msg(area, MODE_CREATE, 0x80000001u));
    EXPECT_EQ(nullptr, ops()->open_msg(nullptr, MODE_READ, 1));
    EXPECT_EQ(LIB_BAD_HANDLE, lib_error);

    for (std::uint32_t number : {0u, 2u}) {
        MessageHandle *created = ops()->open_msg(area, MODE_CREATE, number);
        ASSERT_NE(nullptr, created);
        BaseMessageHandle *b = as_base(created);
        EXPECT_EQ(number, b->msg_number);
        EXPECT_EQ(nullptr, b->frame_copy);
        EXPECT_EQ(0u, b->msg_frame);
        EXPECT_EQ(0u, area->current_msg); // the cursor does not move
        EXPECT_EQ(0u, ops()->get_text_length(created));
        // Nothing to read through it: refused, nothing placed in the buffers.
        char text[4] = {'k', 'k', 'k', 'k'};
        lib_error = 0;
        EXPECT_EQ(0xFFFFFFFFu, ops()->read_msg(created, nullptr, 0, 4, text, 0, nullptr));
        EXPECT_EQ(LIB_NOT_FOUND, lib_error);
        EXPECT_EQ(std::string("kkkk"), std::string(text, 4));
        EXPECT_EQ(0, ops()->close_msg(created));
    }
    EXPECT_EQ(0, data_of(area)->open_messages);

    MessageHandle *msg = ops()->open_msg(area, MODE_READ_WRITE, 2);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(1, data_of(area)->open_messages);
    EXPECT_EQ(2u, as_base(msg)->msg_number);
    EXPECT_EQ(0, ops()->close_msg(msg));
    EXPECT_EQ(0, data_of(area)->open_messages);
}

TEST_F(BaseRead, ReadCountsAndOffsets) {
    BaseFixture fixture(base);
    FixtureMessage m;
    m.control = std::string("\x01" "MSGID: 1", 9) + std::string(1, '\0'); // 10 bytes
    m.text = "abcdefghijkl";                                               // 12 bytes
    fixture.add_message(m);
    open(fixture);
    struct Case {
        std::uint32_t offset, count;
        bool text_buffer;
        std::uint32_t control_count;
        std::uint32_t result;
        std::string text, control;
    } cases[] = {
        {0, 0, true, 0, 12, "abcdefghijkl", ""},     // 0 asks for the rest of the text
        {4, 0, true, 0, 8, "efghijkl", ""},
        {10, 5, true, 0, 2, "kl", ""},
        {12, 5, true, 0, 0, "", ""},
        {40, 0, true, 0, 0, "", ""},
        {0, 3, true, 0, 3, "abc", ""},
        {2, 4, true, 3, 4, "cdef", std::string("\x01" "MS", 3)},      // control cut, unterminated
        {0, 2, true, 100, 2, "ab", m.control},                    // all of it, its own NUL
        {0, 5, false, 0, 0, "", ""},                              // header only
        {0, 5, false, 10, 0, "", m.control},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count) +
                     " control " + std::to_string(c.control_count));
        MessageHandle *msg = ops()->open_msg(area, MODE_READ, 1);
        ASSERT_NE(nullptr, msg);
        EXPECT_EQ(12u, ops()->get_text_length(msg));
        EXPECT_EQ(10u, ops()->get_control_length(msg));
        std::string text(64, '#'), control(64, '#');
        MessageHeader header{};
        EXPECT_EQ(c.result, ops()->read_msg(msg, &header, c.offset, c.count, c.text_buffer ? text.data() : nullptr,
                                           c.control_count, c.control_count ? control.data() : nullptr));
        EXPECT_STREQ("Subject", header.subject);
        // Exactly the bytes asked for, nothing after them.
        EXPECT_EQ(c.text + std::string(64 - c.text.size(), '#'), text);
        if (!c.control.empty()) {
            EXPECT_EQ(c.control + std::string(64 - c.control.size(), '#'), control);
        }
        if (c.result != 0) {
            EXPECT_EQ(c.offset + c.result, ops()->get_position(msg));
        }
        ops()->close_msg(msg);
    }
}

TEST_F(BaseRead, OneCallMovesTheLow16BitsOfTheCount) {
    BaseFixture fixture(base);
    FixtureMessage m;
    m.text.assign(70000, 'a');
    for (std::size_t i = 0; i < m.text.size(); ++i) m.text[i] = static_cast<char>('a' + i % 26);
    fixture.add_message(m);
    open(fixture);
    MessageHandle *msg = ops()->open_msg(area, MODE_READ, 1);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(70000u, ops()->get_text_length(msg));
    std::string buffer(70000, '#');
    EXPECT_EQ(4464u, ops()->read_msg(msg, nullptr, 0, 70000, buffer.data(), 0, nullptr));
    EXPECT_EQ(m.text.substr(0, 4464), buffer.substr(0, 4464));
    EXPECT_EQ(std::string(70000 - 4464, '#'), buffer.substr(4464));
    EXPECT_EQ(4464u, ops()->get_position(msg));
    // The rest by offset; a count of 65,536 moves nothing.
    EXPECT_EQ(0u, ops()->read_msg(msg, nullptr, 0, 65536, buffer.data(), 0, nullptr));
    EXPECT_EQ(65535u, ops()->read_msg(msg, nullptr, 4464, 65535, buffer.data(), 0, nullptr));
    EXPECT_EQ(m.text.substr(4464, 65535), buffer.substr(0, 65535));
    EXPECT_EQ(1u, ops()->read_msg(msg, nullptr, 69999, 0, buffer.data(), 0, nullptr));
    ops()->close_msg(msg);
}

TEST_F(BaseRead, HeaderIsNormalised) {
    BaseFixture fixture(base);
    FixtureMessage m;
    m.from = std::string(36, 'F');
    m.to = "To\x01name";
    m.subject = "Tab\there";
    fixture.add_message(m);
    open(fixture);
    MessageHandle *msg = ops()->open_msg(area, MODE_READ, 1);
    ASSERT_NE(nullptr, msg);
    MessageHeader header;
    std::memset(&header, 'z', sizeof header);
    EXPECT_EQ(0u, ops()->read_msg(msg, &header, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(std::string(35, 'F'), header.from);
    EXPECT_STREQ("To name", header.to);
    EXPECT_STREQ("Tab here", header.subject);
    EXPECT_EQ('\0', header.date_text[0]); // stored as zero
    ops()->close_msg(msg);
}

// A data file that ends inside a message header: the fields the file
// holds are read, the caller's bytes stay where it ends, locked (through the
// read window) or not.
TEST_F(BaseRead, HeaderCutShortByTheFileEndKeepsTheCallersBytes) {
    BaseFixture fixture(base);
    FixtureMessage m;
    m.from = "Writer";
    m.subject = "Stored subject";
    fixture.add_message(m);
    fixture.write(base);
    // The frame header, the attributes, from, to and 20 bytes of the subject.
    write_file(base + ".fbd", fixture.data().substr(0, 256 + 28 + 4 + 36 + 36 + 20));
    area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        if (locked) {
            ASSERT_EQ(0, ops()->lock_area(area));
        }
        MessageHandle *msg = ops()->open_msg(area, MODE_READ, 1);
        ASSERT_NE(nullptr, msg);
        MessageHeader header{};
        std::memset(header.subject, 'k', sizeof header.subject - 1);
        header.reply_to = 0x1234;
        ops()->read_msg(msg, &header, 0, 0, nullptr, 0, nullptr);
        EXPECT_STREQ("Writer", header.from);
        EXPECT_STREQ("Receiver", header.to);
        EXPECT_EQ(std::string("Stored subject") + std::string(6, '\0') + std::string(51, 'k'),
                  std::string(header.subject, sizeof header.subject - 1));
        EXPECT_EQ(0x1234u, header.reply_to);
        ops()->close_msg(msg);
    }
    ops()->unlock_area(area);
}

TEST_F(BaseRead, FreeFrameIsNotReadAsAMessage) {
    BaseFixture fixture(base);
    fixture.add_messages(1);
    std::string data = fixture.data();
    data[256 + base_layout::kFrameKind] = 1;
    fixture.write(base);
    write_file(base + ".fbd", data);
    area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    MessageHandle *msg = ops()->open_msg(area, MODE_READ, 1);
    ASSERT_NE(nullptr, msg); // opening does not look at the kind
    char text[32];
    MessageHeader header{};
    lib_error = 0;
    EXPECT_EQ(0xFFFFFFFFu, ops()->read_msg(msg, &header, 0, 0, text, 0, nullptr));
    EXPECT_EQ(LIB_FILE_ERROR, lib_error);
    EXPECT_STREQ("Message 1", header.subject); // the header was filled all the same
    ops()->close_msg(msg);
}

TEST_F(BaseRead, PositionOperations) {
    BaseFixture fixture(base);
    fixture.add_messages(1);
    open(fixture);
    MessageHandle *msg = ops()->open_msg(area, MODE_READ, 1);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(0u, ops()->get_position(msg));
    EXPECT_EQ(0, ops()->set_position(msg, 17));
    EXPECT_EQ(17u, ops()->get_position(msg));
    EXPECT_EQ(-1, ops()->set_position(nullptr, 1));
    EXPECT_EQ(0xFFFFFFFFu, ops()->get_position(nullptr));
    EXPECT_EQ(0u, ops()->get_text_length(nullptr));
    ops()->close_msg(msg);
}

TEST_F(BaseRead, CloseEndingsOfCreateAndReadWriteHandles) {
    BaseFixture fixture(base);
    FixtureMessage m;
    m.text.assign(80, 'x');
    m.spare = 40;
    std::uint32_t frame = fixture.add_message(m);
    open(fixture);
    const std::string before = read_file(base + ".fbd");

    // A creation that never placed its message writes nothing.
    MessageHandle *created = ops()->open_msg(area, MODE_CREATE, 0);
    as_base(created)->text_total = 100;
    ops()->close_msg(created);
    EXPECT_EQ(before, read_file(base + ".fbd"));

    // One placed in the frame that declared 100 bytes and wrote 60 marks the
    // 100th text byte.
    created = ops()->open_msg(area, MODE_CREATE, 0);
    as_base(created)->msg_frame = frame;
    as_base(created)->text_total = 100;
    as_base(created)->text_written = 60;
    ops()->close_msg(created);
    std::string after = read_file(base + ".fbd");
    const std::size_t text_at = frame + 28 + 238;
    EXPECT_EQ('\0', after[text_at + 99]);
    after[text_at + 99] = before[text_at + 99];
    EXPECT_EQ(before, after);

    // A rewrite that declared 50 bytes for a text of 80 sets used_length.
    MessageHandle *rewrite = ops()->open_msg(area, MODE_READ_WRITE, 1);
    ASSERT_NE(nullptr, rewrite);
    as_base(rewrite)->text_written = 10;
    as_base(rewrite)->text_total = 50;
    ops()->close_msg(rewrite);
    EXPECT_EQ(238u + 50u, read_base(base).frame(frame).used_length);
    // A read-only handle changes nothing.
    MessageHandle *reader = ops()->open_msg(area, MODE_READ, 1);
    as_base(reader)->text_written = 10;
    as_base(reader)->text_total = 20;
    ops()->close_msg(reader);
    EXPECT_EQ(238u + 50u, read_base(base).frame(frame).used_length);
}

// While the area is locked, reads come from a window of the data file; the
// window follows every write made through the store.
TEST_F(BaseRead, ReadWindowFollowsWritesWhileLocked) {
    BaseFixture fixture(base);
    fixture.add_messages(3);
    open(fixture);
    ASSERT_EQ(0, ops()->lock_area(area));
    EXPECT_EQ("Message 1", open_subject(1)); // the window now covers all three
    const std::uint32_t second = fixture.message_order()[1];
    const std::uint64_t subject_at = second + 28 + 76;
    ASSERT_EQ(4, tessaly::base::write_data(area, subject_at, "Note", 4));
    EXPECT_EQ("Noteage 2", open_subject(2));
    EXPECT_EQ("Noteage 2", read_base(base).data.substr(subject_at, 9));
    // Through a frame header write as well.
    tessaly::base::FrameHeader frame;
    ASSERT_EQ(0, tessaly::base::read_frame_header(area, second, &frame));
    frame.frame_kind = 1;
    ASSERT_EQ(0, tessaly::base::write_frame_header(area, second, &frame));
    MessageHandle *msg = ops()->open_msg(area, MODE_READ, 2);
    ASSERT_NE(nullptr, msg);
    char text[40];
    EXPECT_EQ(0xFFFFFFFFu, ops()->read_msg(msg, nullptr, 0, 0, text, 0, nullptr));
    ops()->close_msg(msg);
    EXPECT_EQ(1, read_base(base).frame(second).frame_kind);
}

// A kill in a locked batch leaves its frame header changes in memory until
// unlock: reads served by the read window see them, before and after the
// window is filled again, and the file gets them at unlock.
TEST_F(BaseRead, ReadWindowHoldsTheHeadersALockedBatchDeferred) {
    BaseFixture fixture(base);
    fixture.add_messages(4);
    open(fixture);
    const std::vector<std::uint32_t> frames = fixture.message_order();
    ASSERT_EQ(0, ops()->lock_area(area));
    EXPECT_EQ("Message 1", open_subject(1)); // the window now covers all four
    ASSERT_EQ(0, ops()->kill_msg(area, 2));
    EXPECT_EQ(frames[1], read_base(base).frame(frames[2]).prev_link); // not written yet
    auto expect_killed = [&] {
        tessaly::base::FrameHeader h{};
        ASSERT_EQ(0, tessaly::base::read_frame_header(area, frames[2], &h));
        EXPECT_EQ(frames[0], h.prev_link);
        ASSERT_EQ(0, tessaly::base::read_frame_header(area, frames[0], &h));
        EXPECT_EQ(frames[2], h.next_link);
        ASSERT_EQ(0, tessaly::base::read_frame_header(area, frames[1], &h));
        EXPECT_EQ(1, h.frame_kind);
        EXPECT_EQ("Message 3", open_subject(2)); // through the cursor's links
    };
    expect_killed();
    tessaly::base::forget_read_window(area);
    EXPECT_EQ("Message 1", open_subject(1)); // fills the window again, from its header on
    expect_killed();
    ASSERT_EQ(0, ops()->unlock_area(area));
    EXPECT_EQ(frames[0], read_base(base).frame(frames[2]).prev_link);
    EXPECT_EQ("", check_base(base));
}

// Closing a message rewritten shorter stores its new length in the frame
// header as the file holds it now: the links the copy taken at open holds
// are stale once a neighbour was killed meanwhile, and writing them back
// would link the chain to a free frame.
TEST_F(BaseRead, CloseAfterARewriteKeepsLinksChangedSinceTheOpen) {
    BaseFixture fx(base);
    fx.add_messages(3, 40);
    open(fx);
    MessageHandle *msg = ops()->open_msg(area, MODE_READ_WRITE, 2);
    ASSERT_NE(nullptr, msg);
    ASSERT_EQ(0, ops()->kill_msg(area, 3));
    const MessageHeader h{};
    ASSERT_EQ(0, ops()->write_msg(msg, 0, &h, "short\r", 6, 6, 0, nullptr));
    EXPECT_EQ(0, ops()->close_msg(msg));
    EXPECT_EQ(0, ops()->close_area(area));
    area = nullptr;
    EXPECT_EQ("", check_base(base));
    const BaseView v = read_base(base);
    EXPECT_EQ("short\r", v.text_of(v.entries[1].frame_offset));
}

// A handle whose message was killed since it was opened writes nothing:
// its frame may hold another message by then. One whose message only moved
// down a number (an earlier one killed) still writes it, and its entry.
TEST_F(BaseRead, AWriteThroughAHandleFollowsItsMessageOrRefuses) {
    BaseFixture fx(base);
    fx.add_messages(3, 40);
    open(fx);
    MessageHandle *gone = ops()->open_msg(area, MODE_READ_WRITE, 2);
    MessageHandle *moved = ops()->open_msg(area, MODE_READ_WRITE, 3);
    ASSERT_NE(nullptr, gone);
    ASSERT_NE(nullptr, moved);
    ASSERT_EQ(0, ops()->kill_msg(area, 2));
    // The freed frame goes to the next message of its size.
    MessageHandle *fresh = ops()->open_msg(area, MODE_CREATE, 0);
    MessageHeader h{};
    std::snprintf(h.to, sizeof h.to, "Third");
    const std::string text(40, 'n');
    ASSERT_EQ(0, ops()->write_msg(fresh, 0, &h, text.data(), 40, 40, 0, nullptr));
    ASSERT_EQ(0, ops()->close_msg(fresh));
    ASSERT_EQ(as_base(gone)->msg_frame, read_base(base).entries[2].frame_offset);

    std::snprintf(h.to, sizeof h.to, "Stale");
    lib_error = LIB_OK;
    EXPECT_EQ(-1, ops()->write_msg(gone, 0, &h, "stale\r", 6, 0, 0, nullptr));
    EXPECT_EQ(LIB_FILE_ERROR, lib_error);
    std::snprintf(h.to, sizeof h.to, "Moved");
    EXPECT_EQ(0, ops()->write_msg(moved, 0, &h, "moved\r", 6, 0, 0, nullptr));
    ops()->close_msg(gone);
    ops()->close_msg(moved);
    EXPECT_EQ(0, ops()->close_area(area));
    area = nullptr;
    EXPECT_EQ("", check_base(base));
    const BaseView v = read_base(base);
    EXPECT_EQ("Moved", v.to_of(v.entries[1].frame_offset));
    EXPECT_EQ("Third", v.to_of(v.entries[2].frame_offset));
    EXPECT_EQ(text, v.text_of(v.entries[2].frame_offset));
}
