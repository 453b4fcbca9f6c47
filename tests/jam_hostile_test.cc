// Links and special files in place of each of a JAM base's four files:
// a symbolic link to another file, a FIFO, a second name (hard link) of
// another file. Whichever mode the area is opened in and whoever opens it
// (this process, as root when the tests run so, and a child acting as an
// unprivileged user), nothing is written through the entry, nothing waits
// on the FIFO, and the file the entry leads to keeps its bytes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/alloc_hooks.h"
#include "support/jam_fixture.h"
#include "support/temp_dir.h"
#include "tessaly/tessaly.h"

using namespace testing_support;

namespace {

constexpr uid_t kOtherUser = 65534;

enum class Entry { kSymlink, kFifo, kHardLink };

// Opens the area in every mode and tries a read, a write and a kill in
// each; the results do not matter, only what they touch.
void use_area(const std::string &name) {
    for (std::uint16_t mode : {AREA_MODE_READ_ONLY, AREA_MODE_EXISTING, AREA_MODE_OPEN_OR_CREATE, AREA_MODE_CREATE}) {
        AreaHandle *area = open_area(name.c_str(), mode, AREA_JAM);
        if (area == nullptr) continue;
        const AreaOperations *ops = area->operations;
        if (MessageHandle *msg = ops->open_msg(area, MODE_READ, 1)) {
            char text[64];
            (void)ops->read_msg(msg, nullptr, 0, sizeof text, text, 0, nullptr);
            (void)ops->close_msg(msg);
        }
        if (MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0)) {
            MessageHeader h{};
            std::strcpy(h.to, "x");
            (void)ops->write_msg(msg, 0, &h, "new\r", 4, 4, 0, nullptr);
            (void)ops->close_msg(msg);
        }
        (void)ops->kill_msg(area, 1);
        (void)ops->close_area(area);
    }
}

struct HostileBase {
    std::string name;   // the base's name
    std::string victim; // the file the entry leads to
    std::string victim_bytes;
};

// A base of one message with the file of extension replaced by the entry.
HostileBase make_base(const TempDir &dir, const char *extension, Entry entry) {
    HostileBase s{dir.file("area"), dir.file("victim"), std::string(2000, 'v')};
    JamFixtureBase base;
    base.messages.push_back(jam_message("A", "B", "one", "one\r"));
    write_jam_base(s.name, base);
    const std::string path = s.name + extension;
    if (entry == Entry::kHardLink) {
        // The victim is the base's own file under a second name.
        s.victim_bytes = read_file(path);
        EXPECT_EQ(link(path.c_str(), s.victim.c_str()), 0);
    } else {
        write_file(s.victim, s.victim_bytes);
        std::filesystem::remove(path);
        const int made = entry == Entry::kSymlink ? symlink(s.victim.c_str(), path.c_str()) : mkfifo(path.c_str(), 0666);
        EXPECT_EQ(made, 0);
    }
    chmod(dir.path().c_str(), 0777);
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        if (e.is_regular_file()) chmod(e.path().c_str(), 0666);
    return s;
}

// Runs use_area as uid in a child with a time limit; true when it ended
// by itself.
bool use_area_as(uid_t uid, const std::string &name) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(10);
        start_default_library();
        use_area(name);
        close_api();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

namespace {

// Every file, every kind of entry, used by uid.
void check_every_entry(uid_t uid) {
    for (const char *extension : {".jhr", ".jdt", ".jdx", ".jlr"}) {
        for (Entry entry : {Entry::kSymlink, Entry::kFifo, Entry::kHardLink}) {
            SCOPED_TRACE(std::string(extension) + " entry " + std::to_string(static_cast<int>(entry)));
            TempDir dir;
            const HostileBase s = make_base(dir, extension, entry);
            const std::string path = s.name + extension;
            ASSERT_TRUE(use_area_as(uid, s.name)) << "a child hung or died";
            EXPECT_EQ(read_file(s.victim), s.victim_bytes);
            const bool still_there = entry == Entry::kSymlink ? std::filesystem::is_symlink(path)
                                     : entry == Entry::kFifo  ? std::filesystem::is_fifo(path)
                                                              : std::filesystem::exists(path);
            EXPECT_TRUE(still_there);
        }
    }
}

} // namespace

TEST(JamHostileFiles, NoEntryIsWrittenThroughOrWaitedOn) { check_every_entry(geteuid()); }

TEST(JamHostileFiles, NoEntryIsWrittenThroughOrWaitedOnByAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user (uid 65534) through setuid";
    check_every_entry(kOtherUser);
}
