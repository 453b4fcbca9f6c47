// Areas opened with AREA_MODE_READ_ONLY through the C interface: they read
// as the default mode does, refuse every change with the documented error,
// and leave every file of the area as it was, bytes and time of change,
// with no file added; a base that a dead process left half changed is not
// opened, one that a live process is changing is.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/alloc_hooks.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

MsgFile message(const std::string &subject) {
    MsgFile m;
    m.from = "Ada";
    m.to = "All";
    m.subject = subject;
    m.body = std::string("Text.\r") + '\0';
    return m;
}

struct Store {
    const char *name;
    std::uint16_t type;
    std::string path; // as opened: through sub/.. so that it is not the stored name
};

class ReadOnly : public ::testing::Test {
protected:
    void SetUp() override {
        start_counting_library();
        fs::create_directory(dir.file("sub"));
        BaseFixture fx; // stores an empty base name: any path opened by differs
        for (const char *s : {"One", "Two", "Three"}) {
            FixtureMessage m;
            m.subject = s;
            fx.add_message(m);
        }
        fx.write(dir.file("base"));
        fs::create_directory(dir.file("net"));
        MsgFile mark = message("High wadda' mark");
        mark.from = mark.to = "-=|\xff" "Brindlemar\xff|=-";
        mark.reply_to = 4;
        write_msg_file(dir.file("net/1.msg"), mark);
        write_msg_file(dir.file("net/2.msg"), message("One"));
        write_msg_file(dir.file("net/4.msg"), message("Two"));
        write_msg_file(dir.file("net/7.msg"), message("Three"));
    }
    void TearDown() override { EXPECT_EQ(0, alloc_stats().outstanding); }

    TempDir dir;
    Store stores[2] = {{"indexed base", AREA_INDEXED, dir.file("sub/../base")},
                       {"directory area", AREA_DIRECTORY, dir.file("sub/../net")}};
};

} // namespace

TEST_F(ReadOnly, ReadsAsTheDefaultModeRefusesEveryChangeAndWritesNothing) {
    for (const Store &s : stores) {
        SCOPED_TRACE(s.name);
        // What the default mode reads (its close may store the header).
        struct Reading {
            ReadBack message;
            std::uint32_t uid;
        };
        std::vector<Reading> expected;
        AreaHandle *plain = open_area(s.path.c_str(), AREA_MODE_EXISTING, s.type);
        ASSERT_NE(nullptr, plain);
        const AreaHandle counts = *plain;
        const std::uint32_t plain_mark = plain->operations->get_high_water(plain);
        for (std::uint32_t n = 1; n <= plain->highest_msg; ++n)
            expected.push_back({read_message(plain, n), plain->operations->number_to_uid(plain, n)});
        EXPECT_EQ(0, plain->operations->close_area(plain));

        const auto before = file_states(dir.path());
        AreaHandle *area = open_area(s.path.c_str(), AREA_MODE_READ_ONLY, s.type);
        ASSERT_NE(nullptr, area);
        const AreaOperations *ops = area->operations;
        EXPECT_EQ(counts.msg_count, area->msg_count);
        ASSERT_EQ(counts.highest_msg, area->highest_msg);
        EXPECT_EQ(plain_mark, ops->get_high_water(area));
        std::string subjects;
        for (std::uint32_t n = 1; n <= area->highest_msg; ++n) {
            const ReadBack r = read_message(area, n);
            const Reading &e = expected[n - 1];
            EXPECT_EQ(e.message.ok, r.ok) << n;
            if (!r.ok) continue;
            EXPECT_EQ(e.message.text, r.text) << n;
            EXPECT_EQ(e.message.control, r.control) << n;
            EXPECT_EQ(e.uid, ops->number_to_uid(area, n)) << n;
            subjects += std::string(r.header.subject) + ";";
        }
        EXPECT_NE(std::string::npos, subjects.find("One;Two;Three;"));

        // Every change refused, with nothing of the area touched.
        const std::uint32_t last = area->highest_msg;
        for (std::uint16_t mode : {MODE_CREATE, MODE_WRITE, MODE_READ_WRITE}) {
            lib_error = LIB_OK;
            EXPECT_EQ(nullptr, ops->open_msg(area, mode, mode == MODE_CREATE ? 0 : last)) << mode;
            EXPECT_EQ(LIB_FILE_ERROR, lib_error) << mode;
        }
        MessageHandle *msg = ops->open_msg(area, MODE_READ, last);
        ASSERT_NE(nullptr, msg);
        const MessageHeader header = make_header("Mallory", "All", "Overwritten");
        lib_error = LIB_OK;
        EXPECT_EQ(-1, ops->write_msg(msg, 0, &header, "x", 1, 1, 0, nullptr));
        EXPECT_EQ(LIB_WRITE_FAILED, lib_error);
        EXPECT_EQ(0, ops->close_msg(msg));
        const std::uint32_t mark = ops->get_high_water(area);
        struct Refusal {
            const char *call;
            std::function<int16_t()> run;
        } refusals[] = {
            {"kill_msg", [&] { return ops->kill_msg(area, last); }},
            {"lock_area", [&] { return ops->lock_area(area); }},
            {"set_high_water", [&] { return ops->set_high_water(area, mark + 1); }},
        };
        for (const Refusal &r : refusals) {
            lib_error = LIB_OK;
            EXPECT_EQ(-1, r.run()) << r.call;
            EXPECT_EQ(LIB_FILE_ERROR, lib_error) << r.call;
        }
        EXPECT_EQ(0u, area->locked);
        EXPECT_EQ(mark, ops->get_high_water(area));
        EXPECT_EQ(last, area->highest_msg);
        // A limit set in memory is never stored.
        set_base_limits(area, 10, 1, 30);
        EXPECT_EQ(0, ops->close_area(area));
        EXPECT_EQ(before, file_states(dir.path()));
    }
}

// The default mode keeps what it is specified to do: the base's header is
// stored under the path it was opened by when the area is closed.
TEST_F(ReadOnly, TheDefaultModeStillStoresTheNameItWasOpenedBy) {
    const std::string stored = read_file(dir.file("base.fbd"));
    AreaHandle *area = open_area(stores[0].path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0, area->operations->close_area(area));
    EXPECT_NE(stored, read_file(dir.file("base.fbd")));
    EXPECT_EQ(stores[0].path.substr(0, 79), read_base(dir.file("base")).header.base_name);
}

TEST_F(ReadOnly, MissingAreasAreNotMade) {
    for (std::uint16_t type : {AREA_INDEXED, AREA_DIRECTORY}) {
        lib_error = LIB_OK;
        EXPECT_EQ(nullptr, open_area(dir.file("none").c_str(), AREA_MODE_READ_ONLY, type)) << type;
        EXPECT_EQ(LIB_NOT_FOUND, lib_error) << type;
    }
    EXPECT_FALSE(path_exists(dir.file("none")));
    // An index missing beside its data file: nothing is made either.
    fs::remove(dir.file("base.fbi"));
    EXPECT_EQ(nullptr, open_area(dir.file("base").c_str(), AREA_MODE_READ_ONLY, AREA_INDEXED));
    EXPECT_FALSE(path_exists(dir.file("base.fbi")));
    EXPECT_FALSE(path_exists(dir.file("base.fbj")));
}

// A process that dies in a locked batch leaves its journal behind: read as
// it stands, the base would lack what the journal completes. Once a program
// opening it in the default mode has recovered it, it reads.
TEST_F(ReadOnly, ABaseADeadProcessLeftHalfChangedIsNotOpened) {
    const std::string base = dir.file("base");
    ASSERT_TRUE(leave_dead_batch(base, {NewMessage{}, NewMessage{}}));
    ASSERT_FALSE(read_file(base + ".fbj").empty());

    const auto before = file_states(dir.path());
    lib_error = LIB_OK;
    EXPECT_EQ(nullptr, open_area(base.c_str(), AREA_MODE_READ_ONLY, AREA_INDEXED));
    EXPECT_EQ(LIB_BAD_CHAIN, lib_error);
    EXPECT_EQ(before, file_states(dir.path()));

    AreaHandle *mend = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, mend);
    EXPECT_EQ(0, mend->operations->close_area(mend));
    EXPECT_EQ("", read_file(base + ".fbj"));
    AreaHandle *area = open_area(base.c_str(), AREA_MODE_READ_ONLY, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(5u, area->msg_count);
    EXPECT_EQ(0, area->operations->close_area(area));
}

// What stands where the journal goes is only looked at, never opened: a
// FIFO does not stall the open, nothing is made through a dangling link,
// and what is no plain file holds no change.
TEST_F(ReadOnly, WhatStandsInTheJournalsPlaceIsNotOpened) {
    const std::string base = dir.file("base"), journal = base + ".fbj";
    const std::string target = dir.file("sub/made-through-the-link");
    const struct {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(0, mkfifo(journal.c_str(), 0644)); }},
        {"directory", [&] { fs::create_directory(journal); }},
        {"dangling link", [&] { fs::create_symlink(target, journal); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        AreaHandle *area = open_area(base.c_str(), AREA_MODE_READ_ONLY, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        EXPECT_EQ(3u, area->msg_count);
        EXPECT_EQ(0, area->operations->close_area(area));
        EXPECT_FALSE(path_exists(target));
        fs::remove(journal);
    }
}

// A journal being written by a live holder of the lock is no reason to
// refuse: the base reads as any base does while another program changes it.
TEST_F(ReadOnly, ABaseBeingChangedNowIsOpened) {
    const std::string base = dir.file("base");
    AreaHandle *writer = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    ASSERT_NE(nullptr, writer);
    ASSERT_EQ(0, writer->operations->lock_area(writer));
    ASSERT_EQ(0, write_message(writer, NewMessage{}));
    const std::string journal = read_file(base + ".fbj");
    ASSERT_FALSE(journal.empty());
    AreaHandle *reader = open_area(base.c_str(), AREA_MODE_READ_ONLY, AREA_INDEXED);
    ASSERT_NE(nullptr, reader);
    EXPECT_TRUE(read_message(reader, 3).ok);
    EXPECT_EQ(0, reader->operations->close_area(reader));
    EXPECT_EQ(journal, read_file(base + ".fbj"));
    EXPECT_EQ(0, writer->operations->close_area(writer));
    EXPECT_EQ("", read_file(base + ".fbj"));
}
