// Indexed bases past 2 GiB and up to the format's 4 GiB, built sparse: one
// message whose frame holds spare room up to the chosen data_end, so that
// the data file is as long as the position under test without using disk.
// Writes across 2 GiB, the last write below 4 GiB and the one refused after
// it, a kill near the top, and the toolkit's check, pack and repair there.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/file_access.h"
#include "lib/base/records.h"
#include "lib/maintenance/base_pack.h"
#include "lib/maintenance/maintenance.h"
#include "platform/common/exact_io.h"
#include "platform/common/test_hooks.h"
#include "platform/platform.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;
namespace pf = tessaly::platform;
namespace base = tessaly::base;

namespace {

constexpr std::uint64_t k2GiB = std::uint64_t{1} << 31;
constexpr unsigned kRunLimit = 120;
// A message with text of n bytes takes this much of the data file.
constexpr std::uint64_t frame_bytes(std::uint64_t text) { return base::kFrameHeaderSize + MESSAGE_HEADER_SIZE + text; }

NewMessage text_of(std::uint64_t size, const std::string &subject) {
    NewMessage m;
    m.subject = subject;
    m.text = std::string(static_cast<std::size_t>(size), 'x');
    m.text.back() = '\r';
    return m;
}

class LargeBase : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_.file("big"); }
    void TearDown() override { pf::clear_faults(); }

    // A base of one message whose frame runs to data_end, the data file
    // exactly that long.
    void build(std::uint64_t data_end) {
        open_api(nullptr);
        AreaHandle *area = open_area(path_.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
        ASSERT_NE(area, nullptr);
        NewMessage first;
        first.subject = "first";
        ASSERT_EQ(write_message(area, first), 0);
        ASSERT_EQ(area->operations->close_area(area), 0);

        const pf::File f = pf::open_file((path_ + ".fbd").c_str(), pf::kReadWrite);
        ASSERT_NE(f, pf::kNoFile);
        std::uint8_t bytes[base::kBaseHeaderSize];
        ASSERT_EQ(pf::read_exact(f, 0, bytes, sizeof bytes), 0);
        base::BaseHeader h{};
        base::decode_base_header(bytes, &h);
        std::uint8_t frame_bytes_[base::kFrameHeaderSize];
        ASSERT_EQ(pf::read_exact(f, h.message_chain_head, frame_bytes_, sizeof frame_bytes_), 0);
        base::FrameHeader frame{};
        base::decode_frame_header(frame_bytes_, &frame);
        frame.frame_capacity = static_cast<std::uint32_t>(data_end - h.message_chain_head - base::kFrameHeaderSize);
        base::encode_frame_header(frame, frame_bytes_);
        h.data_end = static_cast<std::uint32_t>(data_end);
        base::encode_base_header(h, bytes);
        ASSERT_EQ(pf::write_exact(f, h.message_chain_head, frame_bytes_, sizeof frame_bytes_), 0);
        ASSERT_EQ(pf::write_exact(f, 0, bytes, sizeof bytes), 0);
        ASSERT_EQ(pf::set_file_length(f, static_cast<std::uint32_t>(data_end)), 0);
        pf::close_file(f);
    }

    // The same near 4 GiB, then a second message written and killed: one
    // small message with almost 4 GiB of spare room, then a free frame.
    void build_with_free_frame() {
        build(base::kLongestDataFile - 65536);
        AreaHandle *area = open();
        ASSERT_NE(area, nullptr);
        ASSERT_EQ(write_message(area, text_of(100, "second")), 0);
        ASSERT_EQ(area->operations->kill_msg(area, 2), 0);
        ASSERT_EQ(area->operations->close_area(area), 0);
    }

    AreaHandle *open() {
        AreaHandle *area = open_area(path_.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        EXPECT_NE(area, nullptr);
        return area;
    }

    // What a failed change must leave as it was: the lengths, the head of
    // the data file, its last 64 KiB and the index (the rest of a sparse
    // data file is the frame's unused room, which no write reaches).
    struct Snapshot {
        std::int64_t length = -1;
        std::string head, tail, index;
        bool journal = false;
        bool operator==(const Snapshot &) const = default;
    };
    Snapshot snapshot() {
        Snapshot s;
        const pf::File f = pf::open_file((path_ + ".fbd").c_str(), pf::kRead);
        EXPECT_NE(f, pf::kNoFile);
        s.length = pf::file_length(f);
        const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(s.length, 0));
        s.head.resize(std::min<std::uint64_t>(length, 4096));
        s.tail.resize(std::min<std::uint64_t>(length, 65536));
        EXPECT_EQ(pf::read_exact(f, 0, s.head.data(), static_cast<std::uint32_t>(s.head.size())), 0);
        EXPECT_EQ(pf::read_exact(f, length - s.tail.size(), s.tail.data(), static_cast<std::uint32_t>(s.tail.size())), 0);
        pf::close_file(f);
        s.index = read_file(path_ + ".fbi");
        s.journal = !read_file(path_ + ".fbj").empty();
        return s;
    }

    ProgramResult tessaly(const std::vector<std::string> &args) { return run_tessaly(args, dir_.path(), kRunLimit); }
    void expect_clean() {
        const ProgramResult r = tessaly({"check", "$big"});
        EXPECT_EQ(r.exit_status, 0) << r.output;
        EXPECT_EQ(r.output, "$big: 0 damage, 0 warnings\n");
    }

    TempDir dir_;
    std::string path_;
};

} // namespace

// A message lands where the frames end, below 2 GiB, across it and near the
// top of the format's range, reads back and leaves the base whole.
TEST_F(LargeBase, MessagesAreWrittenAndReadBackPast2GiB) {
    for (const std::uint64_t data_end : {k2GiB - 4096, k2GiB + 4096, base::kLongestDataFile - 65536}) {
        SCOPED_TRACE(data_end);
        build(data_end);
        AreaHandle *area = open();
        ASSERT_NE(area, nullptr);
        const NewMessage m = text_of(8192, "second"); // crosses 2 GiB in the first case
        ASSERT_EQ(write_message(area, m), 0) << lib_error;
        const ReadBack back = read_message(area, 2);
        EXPECT_TRUE(back.ok);
        EXPECT_EQ(back.text, m.text);
        EXPECT_STREQ(reinterpret_cast<const char *>(back.header.subject), "second");
        ASSERT_EQ(area->operations->close_area(area), 0);
        expect_clean();
        const ProgramResult raw = tessaly({"show", "$big", "2", "--raw"});
        EXPECT_EQ(raw.exit_status, 0) << raw.output.substr(0, 200);
        EXPECT_NE(raw.output.find(m.text), std::string::npos) << "the stored bytes, read where they lie";
        const pf::File f = pf::open_file((path_ + ".fbd").c_str(), pf::kRead);
        EXPECT_EQ(pf::file_length(f), static_cast<std::int64_t>(data_end + frame_bytes(8192)));
        pf::close_file(f);
    }
}

// The message that ends on the last byte the data file may hold is stored;
// the next one fails with LIB_WRITE_FAILED and changes nothing, on its own
// and inside a locked batch (whose journal step is undone).
TEST_F(LargeBase, AWritePastTheLastPositionFailsAndChangesNothing) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        const std::uint64_t room = 4096;
        build(base::kLongestDataFile - room);
        AreaHandle *area = open();
        ASSERT_NE(area, nullptr);
        if (locked) {
            ASSERT_EQ(area->operations->lock_area(area), 0);
        }
        ASSERT_EQ(write_message(area, text_of(room - frame_bytes(0), "last")), 0) << lib_error;
        if (locked) {
            ASSERT_EQ(area->operations->unlock_area(area), 0);
        }
        const Snapshot before = snapshot();
        EXPECT_EQ(before.length, static_cast<std::int64_t>(base::kLongestDataFile));

        if (locked) {
            ASSERT_EQ(area->operations->lock_area(area), 0);
        }
        lib_error = LIB_OK;
        EXPECT_EQ(write_message(area, text_of(1, "one too many")), -1);
        EXPECT_EQ(lib_error, LIB_WRITE_FAILED);
        EXPECT_EQ(area->msg_count, 2u);
        if (locked) {
            ASSERT_EQ(area->operations->unlock_area(area), 0);
        }
        ASSERT_EQ(area->operations->close_area(area), 0);
        EXPECT_TRUE(snapshot() == before);
        expect_clean();
    }
}

// A writer killed in the middle of its write near 4 GiB leaves a journal;
// the next opener rolls it back to the base as it was, whole.
TEST_F(LargeBase, AKillDuringAWriteNearTheTopRecovers) {
    build(base::kLongestDataFile - 65536);
    const Snapshot before = snapshot();
    const pid_t child = fork();
    if (child == 0) {
        open_api(nullptr);
        AreaHandle *area = open_area(path_.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        if (area == nullptr || area->operations->lock_area(area) != 0) _exit(2);
        pf::inject_fault(pf::FaultKind::kCrash, 3, false); // after the journal, inside the data file
        (void)write_message(area, text_of(20000, "killed"));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), pf::kCrashExitStatus);
    EXPECT_FALSE(read_file(path_ + ".fbj").empty()) << "the kill left the journal behind";

    AreaHandle *area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->msg_count, 1u);
    ASSERT_EQ(area->operations->close_area(area), 0);
    Snapshot after = snapshot();
    EXPECT_EQ(after.length, before.length);
    EXPECT_EQ(after.index, before.index);
    EXPECT_EQ(after.head.substr(0, base::kBaseHeaderSize), before.head.substr(0, base::kBaseHeaderSize));
    expect_clean();
}

// The data file's length once the one message of build_with_free_frame is
// packed.
const std::int64_t kPacked = static_cast<std::int64_t>(base::kBaseHeaderSize + frame_bytes(NewMessage{}.text.size()));

// A base near 4 GiB whose messages are few and whose rest is a free frame:
// check streams it; repair, which streams it too, finds it healthy, then
// mends it once its free frame is on no chain (the header's free chain
// emptied), writing nothing else; and pack, which journals the cut-off part
// but its free bodies and spare room, makes it small.
TEST_F(LargeBase, TheToolkitChecksRepairsAndPacksABaseNearTheTop) {
    build_with_free_frame();
    expect_clean();
    const Snapshot before = snapshot();
    ProgramResult r = tessaly({"repair", "$big"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.output, "the base is healthy; nothing changed\n");
    EXPECT_TRUE(snapshot() == before);

    std::string header = before.head.substr(0, base::kBaseHeaderSize);
    ASSERT_GT(u32_at(header, base_layout::kFreeHead), k2GiB);
    put_u32_at(header, base_layout::kFreeHead, 0);
    put_u32_at(header, base_layout::kFreeTail, 0);
    const pf::File f = pf::open_file((path_ + ".fbd").c_str(), pf::kReadWrite);
    ASSERT_NE(f, pf::kNoFile);
    EXPECT_EQ(pf::write_exact(f, 0, header.data(), base::kBaseHeaderSize), 0);
    pf::close_file(f);
    EXPECT_EQ(tessaly({"check", "$big"}).exit_status, 1);
    r = tessaly({"repair", "$big"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    expect_clean();
    EXPECT_TRUE(snapshot() == before);

    r = tessaly({"pack", "$big"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    expect_clean();
    const Snapshot after = snapshot();
    EXPECT_EQ(after.length, kPacked);
    EXPECT_FALSE(after.journal);
    AreaHandle *area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->msg_count, 1u);
    EXPECT_EQ(read_message(area, 1).text, NewMessage{}.text);
    ASSERT_EQ(area->operations->close_area(area), 0);
    r = tessaly({"repair", "$big"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.output, "the base is healthy; nothing changed\n");
}

// A pack killed at any of its writes leaves the base, once the next opener
// has rolled the journal back, as it was, as a step of the pack left it or
// as packed, whole each time.
TEST_F(LargeBase, APackKilledAtAnyWriteNearTheTopRecovers) {
    // The steps: the message's frame made exact with the rest one free
    // frame behind it, then the cut. Rolled back, the cut leaves that free
    // frame's body as zeros (the journal did not save it) but the last byte
    // (which it saves to give the file its length back).
    build_with_free_frame();
    const Snapshot before = snapshot();
    std::vector<Snapshot> steps;
    const tessaly::maint::ChangeReport packed = tessaly::maint::pack_base_in_steps(
        path_, tessaly::maint::Progress(), {tessaly::maint::kPackStepBytes, [&] { steps.push_back(snapshot()); }});
    ASSERT_EQ(packed.outcome, tessaly::maint::Outcome::kDone);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps.back().length, kPacked);
    Snapshot body_lost = steps.front();
    std::fill(body_lost.tail.begin(), body_lost.tail.end() - 1, '\0');

    bool finished = false;
    for (long nth = 1; !finished && nth < 60; ++nth) {
        SCOPED_TRACE(nth);
        build_with_free_frame();
        ASSERT_TRUE(snapshot() == before);
        const pid_t child = fork();
        if (child == 0) {
            pf::inject_fault(pf::FaultKind::kCrash, nth, false);
            const tessaly::maint::ChangeReport report = tessaly::maint::pack_base(path_, tessaly::maint::Progress());
            _exit(report.outcome == tessaly::maint::Outcome::kDone ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        finished = WEXITSTATUS(status) == 0;
        if (!finished) {
            ASSERT_EQ(WEXITSTATUS(status), pf::kCrashExitStatus);
        }

        AreaHandle *area = open();
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->msg_count, 1u);
        EXPECT_EQ(read_message(area, 1).text, NewMessage{}.text);
        ASSERT_EQ(area->operations->close_area(area), 0);
        expect_clean();
        const Snapshot after = snapshot();
        EXPECT_TRUE(after == before || after == steps.front() || after == body_lost || after == steps.back());
    }
    EXPECT_TRUE(finished) << "the pack ran to its end once no fault came";
}

// A data file longer than the format's offsets reach is refused by repair
// with that reason, and left as it is.
TEST_F(LargeBase, RepairRefusesADataFilePast4GiB) {
    build(65536);
    const std::string head = read_file(path_ + ".fbd").substr(0, 4096);
    ASSERT_EQ(truncate((path_ + ".fbd").c_str(), static_cast<off_t>(std::uint64_t{1} << 32) + 1), 0);
    const ProgramResult r = tessaly({"repair", "$big"});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("big.fbd is 4294967297 bytes, more than the 4 GiB an indexed base's offsets reach; "
                            "nothing written"),
              std::string::npos)
        << r.output;
    std::string now(4096, '\0');
    const pf::File f = pf::open_file((path_ + ".fbd").c_str(), pf::kRead);
    ASSERT_NE(f, pf::kNoFile);
    EXPECT_EQ(pf::read_exact(f, 0, now.data(), 4096), 0);
    pf::close_file(f);
    EXPECT_EQ(now, head);
    EXPECT_EQ(std::filesystem::file_size(path_ + ".fbd"), (std::uint64_t{1} << 32) + 1);
}
