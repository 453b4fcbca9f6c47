// The toolkit's commands that change a base, run in-process on the test
// variant of the library with every file write failing from the nth on (a
// disk that fills up part way): a run that exits 0 has stored all of its
// work, and one that could not store its batch exits 1 and says that the
// next program to lock the base completes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/test_hooks.h"
#include "prog/tessaly/command.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/temp_dir.h"

using namespace testing_support;
using tessaly::platform::FaultKind;

namespace {

struct RunResult {
    int status;
    std::string errors;
};

RunResult run_in_process(std::vector<std::string> args) {
    args.insert(args.begin(), "tessaly");
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = toolkit::run_toolkit(static_cast<int>(argv.size()), argv.data());
    testing::internal::GetCapturedStdout();
    return {status, testing::internal::GetCapturedStderr()};
}

} // namespace

TEST(ToolkitUnstored, ABatchThatCouldNotBeStoredExitsOne) {
    TempDir dir;
    const std::string base = dir.file("echo");
    write_file(dir.file("text"), "Posted text\n");
    write_file(dir.file("purge.cfg"), "area $" + base + "\ns spam\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::size_t count_after; // messages once the work is stored
    } cases[] = {
        {"trim", {"trim", "$" + base, "--keep", "1"}, 1},
        {"purge", {"purge", dir.file("purge.cfg")}, 2},
        {"post", {"post", "$" + base, "--from", "A", "--to", "B", "--subject", "S", "--file", dir.file("text")}, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool told = false; // a run said the next locker completes the batch
        for (long nth = 1;; ++nth) {
            ASSERT_LT(nth, 200) << "the run never ended without a failure";
            SCOPED_TRACE("writes fail from the " + std::to_string(nth) + "th on");
            BaseFixture fx;
            for (const char *s : {"Spam one", "Keep", "Spam two", "Keep too"}) {
                FixtureMessage m;
                m.subject = s;
                fx.add_message(m);
            }
            fx.write(base);
            tessaly::platform::inject_fault(FaultKind::kWrite, nth, true);
            const RunResult run = run_in_process(c.args);
            tessaly::platform::clear_faults();
            if (run.status == 0) {
                // Stored: the files hold it all, as no program has yet
                // looked at the journal.
                EXPECT_EQ("", check_base(base));
                EXPECT_EQ(c.count_after, read_base(base).header.message_count);
                break;
            }
            ASSERT_EQ(1, run.status) << run.errors;
            told = told || run.errors.find("the next program to lock the base will complete") != std::string::npos;
        }
        EXPECT_TRUE(told);
    }
}
