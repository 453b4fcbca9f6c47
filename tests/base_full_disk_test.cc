// An indexed base on a file system that fills up: on a small tmpfs, writes
// in a locked batch and unlocked writes go on until the disk is full. Every
// write that returned 0 must be there afterwards with its text, every one
// that failed must say LIB_WRITE_FAILED, and once space is freed the base
// is consistent and takes new messages again. Skipped where a tmpfs cannot
// be mounted (not root, or in a container without the right); CI runs it as
// root and fails when it skipped (.ci/lib.sh).
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"

using namespace testing_support;

namespace {

class BaseFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        mount_point = dir.file("small");
        ASSERT_EQ(0, ::mkdir(mount_point.c_str(), 0755));
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=640k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                         << "; it needs root, and in a container the right to mount): the full-disk case is "
                            "covered only by the fault seam's failing writes";
        mounted = true;
        start_default_library();
    }
    void TearDown() override {
        if (mounted) ::umount(mount_point.c_str());
    }
    std::string text_of(int k) { return "message " + std::to_string(k) + " " + std::string(3000, 'a' + k % 26) + "\r"; }

    // Writes until the disk is full and a few times more; the numbers of the
    // writes that returned 0.
    std::set<int> fill(AreaHandle *area, int from) {
        std::set<int> written;
        int failures = 0;
        for (int k = from; failures < 5 && k < from + 1000; ++k) {
            NewMessage m;
            m.subject = std::string(1, 's'); // not "s" + string: gcc 12's -Wrestrict misfires on it at -O3
            m.subject += std::to_string(k);
            m.text = text_of(k);
            lib_error = 0;
            if (write_message(area, m) == 0) {
                written.insert(k);
            } else {
                EXPECT_EQ(LIB_WRITE_FAILED, lib_error) << "write " << k;
                ++failures;
            }
        }
        return written;
    }

    // "" when the base holds exactly the messages written, whole.
    std::string audit(const std::string &path, const std::set<int> &written) {
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        if (area == nullptr) return "the base does not open";
        area->operations->close_area(area);
        if (std::string c = check_base(path); !c.empty()) return "inconsistent: " + c;
        const BaseView v = read_base(path);
        std::set<int> present;
        for (std::uint32_t n = 0; n < v.header.message_count; ++n) {
            const std::string text = v.text_of(v.entries[n].frame_offset);
            const int k = std::atoi(text.c_str() + 8);
            if (text != text_of(k)) return "message " + std::to_string(n + 1) + " is not whole";
            if (!present.insert(k).second) return "message " + std::to_string(k) + " twice";
        }
        for (int k : written)
            if (!present.count(k)) return "acknowledged but lost: " + std::to_string(k);
        if (present.size() != written.size()) return "a message that failed is there";
        return {};
    }

    TempDir dir;
    std::string mount_point;
    bool mounted = false;
};

TEST_F(BaseFullDisk, WritesUntilFullLoseNothingAcknowledged) {
    const std::string filler = mount_point + "/filler";
    for (bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked batch" : "unlocked writes");
        const std::string path = mount_point + (locked ? "/locked" : "/unlocked");
        write_file(filler, std::string(96 * 1024, 'f')); // freed afterwards
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        if (locked) {
            ASSERT_EQ(0, area->operations->lock_area(area));
        }
        std::set<int> written = fill(area, 1);
        EXPECT_FALSE(written.empty());
        const int stored = locked ? area->operations->unlock_area(area) : 0;
        const int closed = area->operations->close_area(area);
        std::printf("%s: %zu messages acknowledged before the disk was full; unlock %d, close %d\n",
                    locked ? "locked batch" : "unlocked writes", written.size(), stored, closed);

        std::remove(filler.c_str());
        ASSERT_EQ("", audit(path, written));
        // Usable again: a new message goes in.
        area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        NewMessage m;
        m.subject = "after";
        m.text = text_of(5000);
        EXPECT_EQ(0, write_message(area, m));
        EXPECT_EQ(0, area->operations->close_area(area));
        written.insert(5000);
        EXPECT_EQ("", audit(path, written));
        std::remove((path + ".fbd").c_str());
        std::remove((path + ".fbi").c_str());
        std::remove((path + ".fbj").c_str());
    }
}

} // namespace
