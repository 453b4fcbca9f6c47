/*
 * Forks a child to run a test body and collects the text it sends through a pipe until it ends.
 * The exit status then sorts the outcome: the crash fault's status, 0, or anything else, which
 * counts as failed.
 */
#include "support/crash_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/common/test_hooks.h"

namespace testing_support {

ChildEnd run_reporting_child(const std::function<void(int report)> &body) {
    ChildEnd end;
    int fds[2];
    if (pipe(fds) != 0) {
        end.failed = true;
        return end;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        _exit(4); // the body must not return
    }
    ::close(fds[1]);
    std::string all;
    char buf[512];
    // Reading stops once no writing end is open, which is why the parent closed its own first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // A last piece without a newline is dropped.
    for (std::size_t at = 0, stop; (stop = all.find('\n', at)) != std::string::npos; at = stop + 1)
        end.lines.push_back(all.substr(at, stop - at));
    int status = 0;
    waitpid(pid, &status, 0);
    end.crashed = WIFEXITED(status) && WEXITSTATUS(status) == tessaly::platform::kCrashExitStatus;
    end.failed = !end.crashed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return end;
}

void report_line(int report, const std::string &line) {
    const std::string l = line + "\n";
    if (::write(report, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
}

} // namespace testing_support
