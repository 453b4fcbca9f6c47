// A base whose lock another program holds: every command that changes it
// waits for the lock up to --wait seconds (5 by default, 0 not at all), then
// fails saying so, and which process holds it when the system can tell;
// a lock given back in time lets the command do its work.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;

namespace {

enum class LockKind { kOpenFile, kProcess }; // as the library locks; a classic fcntl lock

// A child process holding the lock of a base (byte 0 of its data file) from
// construction until hold_ms have passed (or it is ended).
class LockHolder {
public:
    LockHolder(const std::string &data_file, LockKind kind, int hold_ms = 60000) {
        int ready[2];
        EXPECT_EQ(0, pipe(ready));
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int fd = open(data_file.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            if (fd < 0 || fcntl(fd, kind == LockKind::kOpenFile ? F_OFD_SETLK : F_SETLK, &fl) != 0) _exit(1);
            if (write(ready[1], "1", 1) != 1) _exit(1);
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        locked_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~LockHolder() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

const std::vector<std::string> kPost = {"post", "$base", "--from", "Sysop", "--to", "All", "--subject", "Hi",
                                        "--file", "text"};

// Each command that changes a base, with the line it prints when it did.
const struct Command {
    std::vector<std::string> args;
    std::string done;
} kCommands[] = {
    {kPost, "Posted #3"},
    {{"trim", "$base", "--keep", "1"}, "Trimmed #1"},
    {{"link", "$base"}, ""},
    {{"repair", "$base"}, ""},
    {{"pack", "$base"}, ""},
};

class ToolkitBusy : public ::testing::Test {
protected:
    void SetUp() override {
        BaseFixture fx("base");
        fx.add_messages(2);
        fx.write(dir.file("base"));
        write_file(dir.file("text"), "Text\n");
    }
    ProgramResult run(std::vector<std::string> args, const std::vector<std::string> &extra = {}) {
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tessaly(args, dir.path(), 60);
    }
    TempDir dir;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(ToolkitBusy, AHeldLockFailsEachCommandAfterItsWaitAndChangesNothing) {
    LockHolder holder(dir.file("base.fbd"), LockKind::kOpenFile);
    ASSERT_TRUE(holder.locked());
    const auto before = snapshot(dir.path());
    for (const Command &c : kCommands) {
        SCOPED_TRACE(c.args[0]);
        const auto start = std::chrono::steady_clock::now();
        ProgramResult r = run(c.args, {"--wait", "1"});
        // It waited (at least as long as asked) before it gave up.
        EXPECT_GE(seconds_since(start), 0.9);
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("tessaly: base is locked by another process (waited 1 second); "
                                                   "the system does not say which process holds the lock"))
            << r.output;
        r = run(c.args, {"--wait", "0"});
        EXPECT_EQ(1, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("base is locked by another process (not waited for: --wait 0)"))
            << r.output;
    }
    EXPECT_EQ(before, snapshot(dir.path()));
}

// A classic fcntl lock names its process, the library's lock of an open
// file does not: only the first is named.
TEST_F(ToolkitBusy, AHolderTheSystemNamesIsNamed) {
    LockHolder holder(dir.file("base.fbd"), LockKind::kProcess);
    ASSERT_TRUE(holder.locked());
    ProgramResult r = run(kPost, {"--wait", "0"});
    EXPECT_EQ(1, r.exit_status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("; process " + std::to_string(holder.pid()) + " holds the lock; "
                                               "nothing written\n"))
        << r.output;
}

// The lock given back after a second: the default wait (and the option
// after the command's name, or before it) outlasts it.
TEST_F(ToolkitBusy, ALockGivenBackInTimeLetsTheWorkBeDone) {
    for (const Command &c : kCommands) {
        SCOPED_TRACE(c.args[0]);
        LockHolder holder(dir.file("base.fbd"), LockKind::kOpenFile, 1000);
        ASSERT_TRUE(holder.locked());
        std::vector<std::string> args = c.args;
        if (c.args[0] == "link") args.insert(args.begin(), {"--wait", "3"});
        ProgramResult r = run(args);
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.done)) << r.output;
    }
    ProgramResult check = run({"check", "$base"});
    EXPECT_EQ(0, check.exit_status) << check.output;
}
