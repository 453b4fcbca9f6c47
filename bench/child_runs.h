// Timing other programs as a user would run them: a child process per run,
// its wall time from fork to exit and its peak memory, and the median of
// several runs (the benchmarks interleave the programs they compare, so a
// change in the machine's load shows in every column alike).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Run {
    double ms = 0;
    long max_rss_kib = 0;
    int status = -1; // exit status, -1 when killed or not started
};

// The run of the child pid, forked at start: waited for.
inline Run wait_for_run(pid_t pid, std::chrono::steady_clock::time_point start) {
    Run r;
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kib = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs argv (searched in PATH) in dir with stdout and stderr going to out,
// a path relative to dir. A real file is needed to time grep: it stops at
// its first match when it sees its output go to /dev/null.
inline Run run_program(const std::string &dir, const std::vector<std::string> &argv,
                       const std::string &out = "output.txt") {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return wait_for_run(pid, start);
}

// The runs of one program across the rounds of a benchmark.
class Series {
public:
    void add(const Run &r) {
        times_.push_back(r.ms);
        peak_kib_ = std::max(peak_kib_, r.max_rss_kib);
        if (r.status != 0) failed_ = true;
    }
    double median_ms() const {
        if (times_.empty()) return 0;
        std::vector<double> t = times_;
        std::sort(t.begin(), t.end());
        const std::size_t n = t.size();
        return n % 2 == 1 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
    }
    long peak_kib() const { return peak_kib_; } // the largest of all runs
    bool failed() const { return failed_; }     // some run did not exit with 0
    bool empty() const { return times_.empty(); }

private:
    std::vector<double> times_;
    long peak_kib_ = 0;
    bool failed_ = false;
};

// The large sizes a benchmark adds on request: BENCH_LARGE=1 for 100,000
// and 1,000,000 messages, or BENCH_LARGE=N for N alone; none without it.
inline std::vector<int> large_sizes() {
    const char *v = std::getenv("BENCH_LARGE");
    if (v == nullptr || *v == '\0') return {};
    const int n = std::atoi(v);
    if (n > 1) return {n};
    return {100000, 1000000};
}

// A row of the speed goals: the ratio against the alternative it is held
// to, and whether it is met.
inline void goal_line(const char *row, const char *what, double ratio, double goal) {
    std::printf("  %s %-52s %5.2f  (goal at most %.2f: %s)\n", row, what, ratio, goal,
                ratio <= goal ? "met" : "missed");
}

} // namespace bench
