// Faults the fuzz targets (tests/fuzz) found, each kept as a row: the bytes
// of the area, built from the fixtures and then damaged as the fuzzer
// damaged them, and the soundness that must hold after the purge or the
// write (the same judge the fuzz target applies).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "prog/vesprill/purge.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_soundness.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"
#include "tessaly/tessaly.h"

using namespace testing_support;
using namespace testing_support::base_layout;

namespace {

// A base of three messages (the second one's To name matches the purge's
// patterns) and a free frame, as offsets into its data file.
struct Frames {
    std::uint32_t first, victim, third, free;
};

struct Damaged {
    std::string data, index;
    Frames frames;
};

Damaged three_messages(const std::string &name = "Findings") {
    BaseFixture base(name);
    FixtureMessage m;
    Frames f{};
    f.first = base.add_message(m);
    m.to = "Victim";
    f.victim = base.add_message(m);
    m.to = "Reader";
    m.text = std::string(100, 't'); // room for a false frame header in it
    f.third = base.add_message(m);
    f.free = base.add_free(300);
    return {base.data(), base.index(), f};
}

struct PurgeRow {
    const char *what;
    std::function<void(Damaged &)> damage;
};

// A false frame header of the given kind in the third message's text, its
// links 0 but the previous one; its offset.
std::uint32_t false_frame_in_third(Damaged &d, std::uint16_t kind, std::uint32_t prev) {
    const std::uint32_t at = d.frames.third + 28 + 238 + 40;
    put_u32_at(d.data, at, kFrameId);
    put_u32_at(d.data, at + kFrameNext, 0);
    put_u32_at(d.data, at + kFramePrev, prev);
    put_u32_at(d.data, at + kFrameCapacity, 10);
    put_u32_at(d.data, at + kFrameUsed, 0);
    d.data[at + kFrameKind] = static_cast<char>(kind);
    d.data[at + kFrameKind + 1] = 0;
    return at;
}

class FuzzFindings : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }
    void TearDown() override { close_api(); }

    // Opens the base, runs the purge program's walk (locked or not) and
    // closes it; returns the files before and after.
    std::pair<BaseView, BaseView> purge(const Damaged &d, bool lock) {
        const std::string path = dir.file("base");
        write_file(path + ".fbd", d.data);
        write_file(path + ".fbi", d.index);
        const BaseView before = read_base(path);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        EXPECT_NE(nullptr, area);
        if (area != nullptr) {
            if (lock) area->operations->lock_area(area);
            testing::internal::CaptureStdout();
            scan_messages(&soundness_patterns(), area);
            testing::internal::GetCapturedStdout();
            area->operations->close_area(area);
        }
        return {before, read_base(path)};
    }

    // Writes the base's files, opens it (locked or not) and writes m as
    // message number (0: a new one): the write must be refused with error
    // (with any error for LIB_OK) and leave both files as they were.
    void expect_write_refused(const Damaged &d, bool lock, const NewMessage &m, std::uint32_t number,
                              std::uint16_t error) {
        const std::string path = dir.file("base");
        write_file(path + ".fbd", d.data);
        write_file(path + ".fbi", d.index);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        if (lock) area->operations->lock_area(area);
        EXPECT_EQ(-1, write_message(area, m, number));
        if (error == LIB_OK) {
            EXPECT_NE(LIB_OK, lib_error);
        } else {
            EXPECT_EQ(error, lib_error);
        }
        area->operations->close_area(area);
        EXPECT_TRUE(d.data == read_file(path + ".fbd")) << "the data file changed";
        EXPECT_TRUE(d.index == read_file(path + ".fbi")) << "the index file changed";
    }

    TempDir dir;
};

// A kill that cannot finish must change nothing: found as messages cut off
// the message chain while their index entries still named them.
TEST_F(FuzzFindings, AKillThatCannotFinishChangesNothing) {
    const PurgeRow rows[] = {
        {"the killed message's next frame holds no frame",
         [](Damaged &d) { put_u32_at(d.data, d.frames.third, 0x74747474u); }},
        {"the free chain's tail lies past the end of the data file",
         [](Damaged &d) { put_u32_at(d.data, kFreeTail, static_cast<std::uint32_t>(d.data.size()) + 64); }},
        {"the free chain's tail names a message",
         [](Damaged &d) { put_u32_at(d.data, kFreeTail, d.frames.first); }},
        // Found by the base fuzz target's repair oracle: the killed frame
        // was linked after it, in the text of the message.
        {"the free chain's tail names a false free frame in a message's text",
         [](Damaged &d) { put_u32_at(d.data, kFreeTail, false_frame_in_third(d, 1, d.frames.free)); }},
    };
    for (const PurgeRow &row : rows) {
        for (bool lock : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (lock ? ", locked" : ", unlocked"));
            Damaged d = three_messages();
            row.damage(d);
            const auto [before, after] = purge(d, lock);
            EXPECT_EQ("", judge_change(before, after, false, 0));
            EXPECT_EQ(before.text_of(d.frames.third), after.text_of(d.frames.third));
        }
    }
}

// A new message goes where the frames end, which a damaged header can name
// wrongly: inside the base header (the frame overwrote it and the write
// reported success), or far past the end of the data file (the file grew by
// up to 2 GB). A damaged chain tail that names a message in the middle had
// the new message linked after it, cutting off the messages after that one.
// A damaged frame header size put the message's parts over its own frame
// header. A next_uid of 0, or one about to wrap to 0, gave the new message
// the id 0. Found by the base fuzz target's repair oracle: a tail naming a
// false frame header in a message's text, or a tail running past data_end,
// had the link written into that text; an intact message past data_end, or one data_end cuts into where
// no chain holds a frame, was overwritten by the new frame at data_end, or
// hidden from repair by the base the write made whole. Each write is
// refused and changes nothing.
TEST_F(FuzzFindings, AWriteIntoADamagedLayoutIsRefused) {
    const PurgeRow rows[] = {
        {"data_end 0", [](Damaged &d) { put_u32_at(d.data, kDataEnd, 0); }},
        {"data_end inside the base header", [](Damaged &d) { put_u32_at(d.data, kDataEnd, 100); }},
        {"data_end past the end of the data file",
         [](Damaged &d) { put_u32_at(d.data, kDataEnd, static_cast<std::uint32_t>(d.data.size()) + 10000000); }},
        {"the message chain's tail names a message in the middle",
         [](Damaged &d) { put_u32_at(d.data, kChainTail, d.frames.victim); }},
        {"the message chain's tail is 0 while its head is not", [](Damaged &d) { put_u32_at(d.data, kChainTail, 0); }},
        {"an intact message past data_end that no entry names",
         [](Damaged &d) {
             std::string frame = d.data.substr(d.frames.first, d.frames.victim - d.frames.first);
             put_u32_at(frame, kFrameNext, 0);
             put_u32_at(frame, kFramePrev, 0);
             d.data += std::string(12, '\0') + frame;
         }},
        {"an intact message far past data_end that no entry names",
         [](Damaged &d) {
             std::string frame = d.data.substr(d.frames.first, d.frames.victim - d.frames.first);
             d.data += std::string(5000, '\0') + frame;
         }},
        {"the message chain's tail names a false frame in a message's text",
         [](Damaged &d) { put_u32_at(d.data, kChainTail, false_frame_in_third(d, 0, d.frames.victim)); }},
        {"the message chain's tail, named by no entry, runs past data_end",
         [](Damaged &d) {
             put_u32_at(d.data, kMessageCount, 2);
             put_u32_at(d.data, kHighestNumber, 2);
             put_u32_at(d.data, kDataEnd, d.frames.third + 100);
             put_u32_at(d.data, kFreeHead, 0);
             put_u32_at(d.data, kFreeTail, 0);
             d.data.resize(d.frames.free); // no frame past the message
             d.index.resize(24);
         }},
        {"no chain nor entry holds a frame, and data_end lies inside a message",
         [](Damaged &d) {
             for (std::size_t field : {kChainHead, kChainTail, kFreeHead, kFreeTail, kMessageCount, kHighestNumber})
                 put_u32_at(d.data, field, 0);
             put_u32_at(d.data, kDataEnd, d.frames.third + 100);
             d.data.resize(d.frames.free); // no frame past the message
             d.index.clear();
         }},
        {"next_uid 0", [](Damaged &d) { put_u32_at(d.data, kNextUid, 0); }},
        {"next_uid about to wrap to 0", [](Damaged &d) { put_u32_at(d.data, kNextUid, 0xFFFFFFFFu); }},
        {"frame_header_size 0", [](Damaged &d) { d.data[kFrameHeaderSize] = d.data[kFrameHeaderSize + 1] = 0; }},
        {"frame_header_size 60000",
         [](Damaged &d) {
             d.data[kFrameHeaderSize] = static_cast<char>(60000 & 0xFF);
             d.data[kFrameHeaderSize + 1] = static_cast<char>(60000 >> 8);
         }},
    };
    for (const PurgeRow &row : rows) {
        for (bool lock : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (lock ? ", locked" : ", unlocked"));
            const std::string path = dir.file("base");
            // Named by its path, as the library names it at its next write.
            Damaged d = three_messages(path);
            row.damage(d);
            // The free frame is too small for the message, which therefore
            // needs a new frame.
            put_u32_at(d.data, d.frames.free + kFrameCapacity, 10);
            NewMessage m;
            m.text = std::string(400, 'x');
            expect_write_refused(d, lock, m, 0, LIB_OK);
        }
    }
}

// A data_end inside the frames (here inside the last message's frame) had
// a new frame written over the messages there; found by the base fuzz
// target as messages changed and cut off the chain by a write. A new frame
// never overlaps one the index names: the write is refused, locked or not.
TEST_F(FuzzFindings, ADataEndInsideTheFramesIsRefused) {
    for (const bool lock : {false, true}) {
        SCOPED_TRACE(lock ? "locked" : "unlocked");
        const std::string path = dir.file("base");
        Damaged d = three_messages(path);
        put_u32_at(d.data, d.frames.free + kFrameCapacity, 10); // too small: a new frame is needed
        put_u32_at(d.data, kDataEnd, d.frames.third + 100); // inside the last message
        write_file(path + ".fbd", d.data);
        write_file(path + ".fbi", d.index);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        if (lock) {
            ASSERT_EQ(0, area->operations->lock_area(area));
        }
        NewMessage m;
        m.text = std::string(400, 'x');
        EXPECT_EQ(-1, write_message(area, m));
        EXPECT_EQ(LIB_BAD_CHAIN, lib_error);
        area->operations->close_area(area);
        EXPECT_TRUE(d.data == read_file(path + ".fbd")) << "the data file changed";
        EXPECT_TRUE(d.index == read_file(path + ".fbi")) << "the index file changed";
    }
}

// The area shows no more messages than the data file could hold, and a
// new message takes the place after the last one shown. Where damaged
// entries take numbers (a junk or zero entry before the messages, a count
// past them) that place held another message's entry, which the new one
// replaced (the message was lost from the index); or it lay past what the
// data file could hold even with the new frame, so that the message was
// written out of sight (the next write took its place again); or the new
// frame went at a data_end over a message named past the count shown (the
// frames the index names were looked for only up to that count). A count
// or highest number stored at its largest wrapped to 0 with the new
// message, hiding every message. Each write is refused and changes nothing.
TEST_F(FuzzFindings, ANewMessageNeverGoesWhereTheCountCannotShowIt) {
    const std::string junk(12, 'x'), zero(12, '\0');
    const auto entries = [](const Damaged &d) { return d.index.substr(0, 36); };
    const PurgeRow rows[] = {
        {"the place after the count shown names a message",
         [&](Damaged &d) {
             d.index = junk + junk + entries(d);
             put_u32_at(d.data, kMessageCount, 5);
         }},
        {"the data file cannot hold the new message's number",
         [&](Damaged &d) {
             d.index = junk + entries(d);
             put_u32_at(d.data, kMessageCount, 4);
             put_u32_at(d.data, kDataEnd, d.frames.free + 28 + 10); // room for it before the file's end
         }},
        {"data_end names a message past the count shown",
         [&](Damaged &d) {
             d.index = zero + zero + zero + zero + entries(d);
             put_u32_at(d.data, kMessageCount, 7);
             put_u32_at(d.data, kDataEnd, d.frames.first);
             put_u32_at(d.data, kChainHead, 0); // an empty chain: nothing to link after
             put_u32_at(d.data, kChainTail, 0);
         }},
        {"data_end inside a message named past a sound count",
         [&](Damaged &d) {
             d.index = d.index.substr(0, 12) + zero + d.index.substr(12, 24);
             put_u32_at(d.data, kMessageCount, 1);
             put_u32_at(d.data, kDataEnd, d.frames.victim);
             put_u32_at(d.data, kChainHead, 0);
             put_u32_at(d.data, kChainTail, 0);
         }},
        {"the count at its largest", [](Damaged &d) { put_u32_at(d.data, kMessageCount, 0xFFFFFFFFu); }},
        {"the highest number at its largest", [](Damaged &d) { put_u32_at(d.data, kHighestNumber, 0xFFFFFFFFu); }},
    };
    for (const PurgeRow &row : rows) {
        for (bool lock : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (lock ? ", locked" : ", unlocked"));
            Damaged d = three_messages(dir.file("base"));
            put_u32_at(d.data, d.frames.free + kFrameCapacity, 10); // too small: a new frame is needed
            row.damage(d);
            expect_write_refused(d, lock, NewMessage{}, 0, LIB_BAD_CHAIN);
        }
    }
}

// A replaced message's old frame goes to the free chain's tail, which a
// damaged header can name wrongly: a message there (the one after it was
// cut off the chain when its link was rewritten), a tail of 0 while the
// head is not (the chain was started afresh, losing the free frames), or a
// free frame that has a successor. Its neighbours on the message chain are
// linked to the new frame: a damaged link that named a false frame header
// inside another message had that message's bytes rewritten. Each
// replacement is refused and changes nothing.
TEST_F(FuzzFindings, AReplacementThroughADamagedChainIsRefused) {
    const PurgeRow rows[] = {
        {"the replaced message's previous link names a false frame inside another message",
         [](Damaged &d) {
             const std::uint32_t fake = d.frames.third + 100;
             put_u32_at(d.data, fake, kFrameId);
             put_u32_at(d.data, d.frames.first + kFramePrev, fake);
         }},
        {"the replaced message's next link does not link back",
         [](Damaged &d) { put_u32_at(d.data, d.frames.first + kFrameNext, d.frames.third); }},
        {"the tail names a message", [](Damaged &d) { put_u32_at(d.data, kFreeTail, d.frames.victim); }},
        {"the tail is 0 while the head is not", [](Damaged &d) { put_u32_at(d.data, kFreeTail, 0); }},
        {"the tail has a successor",
         [](Damaged &d) { put_u32_at(d.data, d.frames.free + kFrameNext, d.frames.third); }},
    };
    for (const PurgeRow &row : rows) {
        for (bool lock : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (lock ? ", locked" : ", unlocked"));
            Damaged d = three_messages(dir.file("base"));
            row.damage(d);
            NewMessage m;
            m.text = std::string(400, 'r'); // more than the free frame holds: a new frame
            expect_write_refused(d, lock, m, 1, LIB_BAD_CHAIN);
        }
    }
}

// A message whose damaged link names its own frame, as the cursor's
// neighbour: opening the number next to it (message 1 after message 2, or
// 2 after 1), the one a replacement had just written among them, failed as
// a broken chain instead of finding the message through the index.
TEST_F(FuzzFindings, ANumberNextToTheCursorOpensThroughASelfLink) {
    struct Row {
        const char *what;
        std::size_t link;          // in the frame header
        std::uint32_t from, to;    // message numbers opened
    };
    const Row rows[] = {{"a previous link naming its own frame", kFramePrev, 2, 1},
                        {"a next link naming its own frame", kFrameNext, 1, 2}};
    for (const Row &row : rows) {
        for (bool lock : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (lock ? ", locked" : ", unlocked"));
            const std::string path = dir.file("base");
            Damaged d = three_messages(path);
            const std::uint32_t frame = row.from == 1 ? d.frames.first : d.frames.victim;
            put_u32_at(d.data, frame + row.link, frame);
            write_file(path + ".fbd", d.data);
            write_file(path + ".fbi", d.index);
            AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            ASSERT_NE(nullptr, area);
            if (lock) area->operations->lock_area(area);
            EXPECT_TRUE(read_message(area, row.from).ok);
            const ReadBack next = read_message(area, row.to);
            EXPECT_TRUE(next.ok) << "lib_error " << lib_error;
            EXPECT_EQ(row.to == 1 ? "Receiver" : "Victim", std::string(next.header.to));
            area->operations->close_area(area);
        }
    }
}

// A replacement of a message whose index entry names a free frame (damage)
// linked the new frame to that frame's neighbours on the free chain and
// put the frame on the free chain a second time (here: a free chain that
// went round itself; where the new message took that very frame, the
// message was freed as soon as written). Such an entry names no message:
// the replacement is written as a new message, and the free frame stays.
TEST_F(FuzzFindings, AReplacementOfAnEntryNamingAFreeFrameWritesANewMessage) {
    for (bool lock : {false, true}) {
        SCOPED_TRACE(lock ? "locked" : "unlocked");
        const std::string path = dir.file("base");
        Damaged d = three_messages(path);
        put_u32_at(d.index, 0, d.frames.free);
        write_file(path + ".fbd", d.data);
        write_file(path + ".fbi", d.index);
        const BaseView before = read_base(path);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        if (lock) area->operations->lock_area(area);
        NewMessage m;
        m.text = std::string(400, 'n'); // more than the free frame holds: a new frame
        EXPECT_EQ(0, write_message(area, m, 1));
        EXPECT_EQ(m.text, read_message(area, 4).text) << "lib_error " << lib_error;
        area->operations->close_area(area);
        const BaseView after = read_base(path);
        EXPECT_EQ(before.free_chain(), after.free_chain());
        EXPECT_EQ("", judge_change(before, after, false, 1));
    }
}

// Two index entries naming one frame (here message 4's entry names message
// 1's frame): opening message 4 put the cursor on that frame, and the kill
// of message 1 (by the message limit before a write, or outright) left the
// cursor on message 3 in the frame after it, with that same frame as its
// successor. The next open of message 4, the one just written, or of
// NUM_NEXT then failed as a broken chain. The cursor now leaves a killed
// frame as it does when the number killed is the current one.
TEST_F(FuzzFindings, AKillOfTheCurrentFrameUnderAnotherNumberKeepsTheCursorSound) {
    struct Row {
        const char *what;
        std::uint32_t message_limit;
    };
    const Row rows[] = {{"killed by the message limit of a write", 4}, {"killed outright", 0}};
    for (const Row &row : rows) {
        for (bool lock : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (lock ? ", locked" : ", unlocked"));
            const std::string path = dir.file("base");
            BaseFixture base(path);
            base.add_messages(4);
            base.message_limit = row.message_limit;
            std::string index = base.index();
            put_u32_at(index, 3 * 12, u32_at(index, 0));
            write_file(path + ".fbd", base.data());
            write_file(path + ".fbi", index);
            AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            ASSERT_NE(nullptr, area);
            const AreaOperations *ops = area->operations;
            if (lock) ops->lock_area(area);
            EXPECT_EQ("Message 1", std::string(read_message(area, 4).header.subject));
            NewMessage m;
            m.text = "Written after the limit's kill.\r";
            ASSERT_EQ(0, row.message_limit != 0 ? write_message(area, m) : ops->kill_msg(area, 1));
            // Before the first message now: the next one is message 1.
            EXPECT_EQ("Message 2", std::string(read_message(area, NUM_NEXT).header.subject)) << "lib_error " << lib_error;
            if (row.message_limit != 0) {
                EXPECT_EQ(m.text, read_message(area, 4).text) << "lib_error " << lib_error;
            }
            ops->close_area(area);
        }
    }
}

// A damaged frame header size had the purge read other bytes than the
// message's (its own header's last bytes, holding "spam") and delete the
// message for them. No message of such a base opens.
TEST_F(FuzzFindings, NoMessageOpensUnderADamagedFrameHeaderSize) {
    for (std::uint16_t size : {0, 27, 29, 60000}) {
        SCOPED_TRACE("frame_header_size " + std::to_string(size));
        const std::string path = dir.file("base");
        Damaged d = three_messages(path);
        d.data[kFrameHeaderSize] = static_cast<char>(size & 0xFF);
        d.data[kFrameHeaderSize + 1] = static_cast<char>(size >> 8);
        const std::uint32_t header = d.frames.first + 28;
        d.data.replace(header + 218, 4, "spam"); // in the date text, where a short frame header puts the text
        const auto [before, after] = purge(d, true);
        EXPECT_EQ("", judge_change(before, after, false, 0));
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        EXPECT_FALSE(read_message(area, 1).ok);
        EXPECT_EQ(LIB_BAD_CHAIN, lib_error);
        area->operations->close_area(area);
    }
}

// A free frame whose damaged capacity reaches over the frames after it
// (here 2 GB, and over the one next message) was handed out whole: the new
// message overwrote the message after it. The write now takes a new frame
// instead, and every other message stays as it was.
TEST_F(FuzzFindings, AFreeFrameReachingOverItsNeighboursIsNotReused) {
    for (std::uint32_t capacity : {0x8000001Eu, 30u + 28u + 300u}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        const std::string path = dir.file("base");
        BaseFixture base(path);
        FixtureMessage m;
        base.add_message(m);
        const std::uint32_t free = base.add_free(30);
        m.text = std::string(270, 'n');
        base.add_message(m);
        std::string data = base.data();
        put_u32_at(data, free + kFrameCapacity, capacity);
        write_file(path + ".fbd", data);
        write_file(path + ".fbi", base.index());
        const BaseView before = read_base(path);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        NewMessage written;
        EXPECT_EQ(0, write_message(area, written));
        area->operations->close_area(area);
        EXPECT_EQ("", judge_change(before, read_base(path), false, 1));
    }
}

// A header claiming far more messages than the files can hold made every
// walk over the numbers, the purge's among them, try each of them (1.7
// billion in the base the fuzzer found), and put a new message's index
// entry 36 MB into a 72-byte index file. The area shows what the files
// hold: walks stay short, every message is reached and a new one goes
// right after the last entry. (A count at its largest, which one more
// message would wrap to 0, refuses the write: see above.)
TEST_F(FuzzFindings, ADamagedCountDoesNotLengthenTheWalkNorMisplaceAWrite) {
    for (std::uint32_t claimed : {4u, 1000000u, 1702060386u, 0xFFFFFFFEu}) {
        SCOPED_TRACE("count " + std::to_string(claimed));
        const std::string path = dir.file("base");
        Damaged d = three_messages(path);
        put_u32_at(d.data, kMessageCount, claimed);
        put_u32_at(d.data, kHighestNumber, claimed);
        write_file(path + ".fbd", d.data);
        write_file(path + ".fbi", d.index);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        EXPECT_LE(area->highest_msg, d.index.size() / 12);
        EXPECT_TRUE(read_message(area, 3).ok);
        NewMessage m;
        m.text = "After the last.\r";
        EXPECT_EQ(0, write_message(area, m));
        EXPECT_EQ("After the last.\r", read_message(area, 4).text);
        area->operations->close_area(area);
        EXPECT_EQ(d.index.size() + 12, read_file(path + ".fbi").size());
    }
}

} // namespace
