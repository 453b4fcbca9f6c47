// Failing file writes in the changes an indexed base makes in place and in
// its header merges: for each call, the nth write of the call fails, for
// every n the call makes. A call that returns 0 has made its change (seen in
// the files once the next user has opened the base), one that fails says
// so, and the base is sound either way; the calls whose changes are single
// steps leave nothing of them behind when they fail. A recovery that fails
// keeps open_area from opening the base half mended. While another program
// holds the region lock, a change in place is refused with nothing changed,
// and close_area waits for the lock to publish its header, for a while.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>

#include <gtest/gtest.h>

#include "platform/common/test_hooks.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"

using namespace testing_support;
namespace pf = tessaly::platform;
using std::chrono::milliseconds;

namespace {

const std::string kLongText = std::string(119, 'p') + "\r";

struct State {
    MessageHandle *msg = nullptr;
    bool closed = false;
};

struct Row {
    const char *name;
    // Opened by another spelling of the path: the merges publish the name,
    // and the change is judged in the files as the call leaves them.
    bool other_spelling;
    void (*prepare)(AreaHandle *area, State &st);
    int (*act)(AreaHandle *area, State &st); // the call, with the fault armed
    bool (*made)(const BaseView &after);     // the call's change is in the files
    bool undone_on_failure;
};

void nothing(AreaHandle *, State &) {}

void open_for_rewrite(AreaHandle *area, State &st) {
    st.msg = area->operations->open_msg(area, MODE_READ_WRITE, 1);
}

void rewrite_shorter(AreaHandle *area, State &st) {
    open_for_rewrite(area, st);
    const MessageHeader h = make_header("Sender", "Receiver", "Subject");
    area->operations->write_msg(st.msg, 0, &h, "short\r", 6, 6, 0, nullptr);
}

void place_first_piece(AreaHandle *area, State &st) {
    st.msg = area->operations->open_msg(area, MODE_CREATE, 0);
    const MessageHeader h = make_header("Writer", "Reader", "pieces");
    area->operations->write_msg(st.msg, 0, &h, kLongText.data(), 40, 120, 0, nullptr);
}

void lock_and_write(AreaHandle *area, State &) {
    area->operations->lock_area(area);
    NewMessage m;
    write_message(area, m);
}

int close_message(AreaHandle *, State &st) {
    MessageHandle *msg = st.msg;
    st.msg = nullptr; // closed whatever the result
    return msg->area->operations->close_msg(msg);
}

int rewrite(AreaHandle *area, State &st) {
    const MessageHeader h = make_header("Writer", "Rewritten", "again");
    return area->operations->write_msg(st.msg, 0, &h, "again\r", 6, 6, 0, nullptr);
}

int append(AreaHandle *area, State &st) {
    return area->operations->write_msg(st.msg, 1, nullptr, kLongText.data() + 40, 40, 0, 0, nullptr);
}

int mark(AreaHandle *area, State &) { return area->operations->set_high_water(area, 2); }
int lock(AreaHandle *area, State &) { return area->operations->lock_area(area); }
int unlock(AreaHandle *area, State &) { return area->operations->unlock_area(area); }
int close(AreaHandle *area, State &st) {
    st.closed = true; // closed whatever the result (no message is open)
    return area->operations->close_area(area);
}

void lock_first(AreaHandle *area, State &) { area->operations->lock_area(area); }

const std::string &name_of(const BaseView &v, std::uint32_t n) {
    static std::string to;
    to = v.to_of(v.entries[n].frame_offset);
    return to;
}

const Row kRows[] = {
    {"close_msg storing a rewritten length", false, rewrite_shorter, close_message,
     [](const BaseView &v) { return v.text_of(v.entries[0].frame_offset) == "short\r"; }, true},
    {"write_msg rewriting in place", false, open_for_rewrite, rewrite,
     [](const BaseView &v) { return name_of(v, 0) == "Rewritten"; }, true},
    {"write_msg rewriting in place, locked", false, [](AreaHandle *a, State &st) { lock_first(a, st); open_for_rewrite(a, st); },
     rewrite, [](const BaseView &v) { return name_of(v, 0) == "Rewritten"; }, true},
    {"write_msg appending", false, place_first_piece, append,
     [](const BaseView &v) { return v.text_of(v.entries[3].frame_offset).substr(40, 40) == kLongText.substr(40, 40); },
     true},
    {"set_high_water", false, nothing, mark, [](const BaseView &v) { return v.header.high_water_uid == 2; }, true},
    {"set_high_water, locked", false, lock_first, mark, [](const BaseView &v) { return v.header.high_water_uid == 2; },
     true},
    {"lock_area merging the header", true, nothing, lock,
     [](const BaseView &v) { return v.header.base_name.find("/./") != std::string::npos; }, true},
    {"close_area merging the header", true, nothing, close,
     [](const BaseView &v) { return v.header.base_name.find("/./") != std::string::npos; }, true},
    {"unlock_area storing the batch", false, lock_and_write, unlock,
     [](const BaseView &v) { return v.header.message_count == 4; }, false},
};

class BaseChangeFailure : public ::testing::Test {
protected:
    void SetUp() override { start_default_library(); }
    std::string spelled(bool other) const {
        return other ? dir.path() + "/./base" : path;
    }
    void make_base() {
        BaseFixture fx(path);
        fx.add_messages(3, 60);
        fx.write(path);
    }
    TempDir dir;
    const std::string path = dir.file("base");
};

TEST_F(BaseChangeFailure, EveryFailedWriteIsReportedAndASuccessIsMade) {
    for (const Row &row : kRows) {
        int failed = 0;
        long n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::string(row.name) + ", write " + std::to_string(n) + " failing");
            make_base();
            const std::string name = spelled(row.other_spelling);
            AreaHandle *area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            ASSERT_NE(nullptr, area);
            State st;
            row.prepare(area, st);
            lib_error = LIB_OK;
            pf::inject_fault(pf::FaultKind::kWrite, n, false);
            const int rc = row.act(area, st);
            const bool fired = pf::fault_fired(pf::FaultKind::kWrite);
            pf::clear_faults();
            const std::uint16_t error = lib_error;
            // A merge's header is judged as the call left the file: the
            // closes below publish the name themselves.
            const bool made_at_once = row.other_spelling && row.made(read_base(path));
            if (st.msg != nullptr) area->operations->close_msg(st.msg);
            if (!st.closed) {
                if (area->locked) area->operations->unlock_area(area);
                area->operations->close_area(area);
            }
            // The next user mends what a failure left.
            area = open_area(name.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            ASSERT_NE(nullptr, area);
            area->operations->close_area(area);
            ASSERT_EQ("", check_base(path));
            const bool made = row.other_spelling ? made_at_once : row.made(read_base(path));
            if (rc == 0) {
                EXPECT_TRUE(made) << "returned 0 without its change";
            } else {
                ++failed;
                EXPECT_EQ(-1, rc);
                EXPECT_NE(LIB_OK, error);
                if (row.undone_on_failure) {
                    EXPECT_FALSE(made) << "a failure left its change behind";
                }
            }
            if (!fired) break;
        }
        EXPECT_GT(failed, 0) << row.name << ": no failing write was reported";
        std::printf("%s: %ld writes, %d failures reported\n", row.name, n - 1, failed);
    }
}

// A base a dead writer left in the middle of a change, whose mending fails:
// open_area refuses it (LIB_FILE_ERROR) instead of reading it half mended;
// once a write succeeds, it opens mended.
TEST_F(BaseChangeFailure, OpenAreaRefusesABaseItCouldNotMend) {
    int refused = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of the recovery failing");
        make_base();
        const pid_t pid = fork();
        if (pid == 0) {
            AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            if (area == nullptr || area->operations->lock_area(area) != 0) _exit(2);
            NewMessage m;
            write_message(area, m);
            pf::inject_fault(pf::FaultKind::kCrash, 1, false); // in the kill
            area->operations->kill_msg(area, 1);
            _exit(3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == pf::kCrashExitStatus);
        lib_error = LIB_OK;
        pf::inject_fault(pf::FaultKind::kWrite, n, false);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        const bool fired = pf::fault_fired(pf::FaultKind::kWrite);
        pf::clear_faults();
        if (area == nullptr) {
            ++refused;
            EXPECT_EQ(LIB_FILE_ERROR, lib_error);
            area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED); // mends it now
            ASSERT_NE(nullptr, area);
        }
        EXPECT_EQ("", check_base(path));
        EXPECT_EQ(4u, area->msg_count);
        area->operations->close_area(area);
        if (!fired) break;
    }
    EXPECT_GT(refused, 0);
}

// Another program holding the region lock of the base at path: a child
// that locks the area through the library and, once told to go on, writes
// a message in that batch and unlocks.
class LockHolder {
public:
    explicit LockHolder(const std::string &path) {
        if (pipe(ready_) != 0 || pipe(go_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            const char ok = area != nullptr && area->operations->lock_area(area) == 0 ? 'y' : 'n';
            (void)!::write(ready_[1], &ok, 1);
            char c = 0;
            (void)!::read(go_[0], &c, 1);
            NewMessage m;
            m.text = "written by the holder\r";
            if (ok != 'y' || write_message(area, m) != 0 || area->operations->unlock_area(area) != 0) _exit(2);
            area->operations->close_area(area);
            _exit(0);
        }
        char ok = 0;
        held_ = ::read(ready_[0], &ok, 1) == 1 && ok == 'y';
    }
    ~LockHolder() { release(); }
    bool held() const { return held_; }
    // Lets the holder write and unlock (after a pause, when given); true
    // when it did so without a failure.
    bool release(milliseconds pause = milliseconds(0)) {
        if (pid_ <= 0) return false;
        std::this_thread::sleep_for(pause);
        (void)!::write(go_[1], "x", 1);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Lets it go on while this thread goes on too.
    std::thread release_later(milliseconds pause) {
        return std::thread([this, pause] { release(pause); });
    }

private:
    int ready_[2] = {-1, -1}, go_[2] = {-1, -1};
    pid_t pid_ = 0;
    bool held_ = false;
};

TEST_F(BaseChangeFailure, ChangesInPlaceAreRefusedWhileAnotherProgramHoldsTheLock) {
    const Row rows[] = {kRows[0], kRows[1], kRows[3], kRows[4]};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        make_base();
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        State st;
        row.prepare(area, st);
        const std::uint32_t mark = area->high_water;
        const std::string data = read_file(path + ".fbd"), index = read_file(path + ".fbi");
        {
            LockHolder holder(path);
            ASSERT_TRUE(holder.held());
            lib_error = LIB_OK;
            EXPECT_EQ(-1, row.act(area, st));
            EXPECT_EQ(LIB_OK, lib_error);
            EXPECT_EQ(mark, area->high_water);
            EXPECT_EQ(data, read_file(path + ".fbd"));
            EXPECT_EQ(index, read_file(path + ".fbi"));
            EXPECT_TRUE(holder.release());
        }
        if (st.msg != nullptr) area->operations->close_msg(st.msg);
        EXPECT_EQ(0, area->operations->close_area(area));
        EXPECT_EQ("", check_base(path));
    }
}

// close_area publishes what this process changed of the header (here the
// base name and limits set while the lock was held elsewhere) once the
// other program's batch is over, merged with that batch's header.
TEST_F(BaseChangeFailure, CloseAreaWaitsForTheLockToPublishItsHeader) {
    make_base();
    AreaHandle *area = open_area(spelled(true).c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    LockHolder holder(path);
    ASSERT_TRUE(holder.held());
    set_base_limits(area, 50, 2, 0xFFFFFFFFu); // refused now: kept for the close
    EXPECT_EQ(0u, read_base(path).header.message_limit);
    std::thread releasing = holder.release_later(milliseconds(300));
    EXPECT_EQ(0, area->operations->close_area(area));
    releasing.join();
    const ViewHeader h = read_base(path).header;
    EXPECT_EQ(spelled(true), h.base_name);
    EXPECT_EQ(50u, h.message_limit);
    EXPECT_EQ(2u, h.protected_count);
    EXPECT_EQ(4u, h.message_count); // the holder's message
    EXPECT_EQ("", check_base(path));
}

// With the lock free, set_base_limits stores the limits at once; the limit
// rule applies as the header comes back into memory.
TEST_F(BaseChangeFailure, SetBaseLimitsReachesTheFileAtOnce) {
    make_base();
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    set_base_limits(area, 50, 2, 0x10007u);
    const ViewHeader h = read_base(path).header;
    EXPECT_EQ(50u, h.message_limit);
    EXPECT_EQ(2u, h.protected_count);
    EXPECT_EQ(7u, h.age_limit_days);
    EXPECT_EQ(0, area->operations->close_area(area));
}

// A lock held longer than close_area waits: the area is closed without its
// merge, and -1 with LIB_WRITE_FAILED says that its header was not stored.
// The name it was opened by alone costs no wait: it is no change of the
// caller's, and goes to the file with the next one.
TEST_F(BaseChangeFailure, CloseAreaGivesUpOnALockHeldTooLong) {
    for (const bool limits : {false, true}) {
        SCOPED_TRACE(limits ? "limits to publish" : "only the name to publish");
        make_base();
        AreaHandle *area = open_area(spelled(true).c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        LockHolder holder(path);
        ASSERT_TRUE(holder.held());
        if (limits) set_base_limits(area, 50, 2, 0xFFFFFFFFu);
        const std::string data = read_file(path + ".fbd");
        lib_error = LIB_OK;
        EXPECT_EQ(limits ? -1 : 0, area->operations->close_area(area));
        EXPECT_EQ(limits ? LIB_WRITE_FAILED : LIB_OK, lib_error);
        EXPECT_EQ(data, read_file(path + ".fbd"));
        EXPECT_TRUE(holder.release());
        EXPECT_EQ(path, read_base(path).header.base_name);
        EXPECT_EQ("", check_base(path));
    }
}

} // namespace
