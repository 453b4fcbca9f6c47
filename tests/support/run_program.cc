/*
 * Forks a child whose two output streams share one pipe, while the parent collects the bytes and
 * then the exit status. Failures before the program starts show up as exit statuses too: 126 when
 * the directory change fails, 127 when exec does.
 */
#include "support/run_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

ProgramResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &cwd, unsigned time_limit_seconds) {
    return run_program(program, args, cwd, [] {}, time_limit_seconds);
}

ProgramResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &cwd, const std::function<void()> &in_child,
                          unsigned time_limit_seconds) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // Called after the redirection but before chdir, so anything it prints is captured and
        // relative paths still start from the parent's directory.
        in_child();
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (time_limit_seconds != 0) alarm(time_limit_seconds); // kept across exec
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent's copy of the write end has to go, or read would never report end of file.
    close(fds[1]);
    ProgramResult result;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after draining the pipe: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

std::vector<std::string> purge_programs() { return {VESPRILL_STATIC_PATH, VESPRILL_SHARED_PATH}; }

} // namespace testing_support
