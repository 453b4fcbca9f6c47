// Purge of a large directory area against the shell's grep-and-rm pipeline.
//
// Builds two identical areas of 20,000 messages of about 2 KB each, one in
// ten with the pattern in its subject, then times a full purge of one with
// vesprill and `grep -r -l -i -F PATTERN DIR | xargs rm` on the other.
// Prints messages per second, the ratio of the two times and the purge's
// peak memory. Best of five rounds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 20000;
constexpr int kMatchEvery = 10;
constexpr int kRounds = 5;
const std::string kPattern = "LimitedOfferXQ";

void put_word(std::string &out, std::size_t at, unsigned v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// One message file: the 190-byte header, a few kludge lines, about 1.8 KB
// of text and a closing NUL.
std::string message(int n) {
    std::string out(190, '\0');
    const std::string from = "Sender " + std::to_string(n % 97);
    const std::string subject = n % kMatchEvery == 0 ? "Re: " + kPattern + " inside"
                                                     : "Discussion thread " + std::to_string(n);
    out.replace(0, from.size(), from);
    out.replace(36, 3, "All");
    out.replace(72, subject.size(), subject);
    out.replace(144, 19, "05 Mar 91  14:07:30");
    put_word(out, 168, 4);
    put_word(out, 172, 123);
    put_word(out, 174, 280);
    put_word(out, 166, 1);
    put_word(out, 176, (11 << 9) | (3 << 5) | 5);
    put_word(out, 178, (14 << 11) | (7 << 5) | 15);
    put_word(out, 180, (11 << 9) | (3 << 5) | 5);
    out += "AREA:BENCH_ECHO\r\x01MSGID: 1:123/4 " + std::to_string(100000 + n) + "\r\x01PID: bench 1\r";
    static const std::string line =
        "The quick brown fox jumps over the lazy dog while the sysop reads the logs.\r";
    while (out.size() < 190 + 1900) out += line;
    out += "--- bench\r * Origin: a node somewhere (1:123/4)\r";
    out += '\0';
    return out;
}

void build_area(const fs::path &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int n = 1; n <= kMessages; ++n) {
        std::ofstream out(dir / (std::to_string(n) + ".msg"), std::ios::binary);
        const std::string bytes = message(n);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

struct Run {
    double seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
};

Run run(const std::vector<std::string> &argv, const std::string &out_path) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::FILE *out = std::freopen(out_path.c_str(), "w", stdout);
        if (out == nullptr) _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kib = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

long count_files(const fs::path &dir) {
    long n = 0;
    for (const auto &e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

} // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("bench-dir-purge-" + std::to_string(getpid()));
    const fs::path purge_area = root / "purge";
    const fs::path grep_area = root / "grep";
    fs::create_directories(root);
    const std::string config = (root / "bench.cfg").string();
    std::ofstream(config) << "area " << purge_area.string() << "\ns " << kPattern << "\n";

    Run best_purge, best_grep;
    best_purge.seconds = best_grep.seconds = 1e9;
    long purge_left = 0, grep_left = 0;
    for (int round = 0; round < kRounds; ++round) {
        build_area(purge_area);
        build_area(grep_area);
        sync(); // no write-back of the new files while either run is timed
        const Run p = run({VESPRILL_STATIC_PATH, config}, (root / "purge.out").string());
        const Run g = run({"/bin/sh", "-c",
                           "grep -r -l -i -F " + kPattern + " " + grep_area.string() + " | xargs rm"},
                          (root / "grep.out").string());
        if (p.status != 0 || g.status != 0) {
            std::fprintf(stderr, "run failed: purge %d, grep %d\n", p.status, g.status);
            return 1;
        }
        purge_left = count_files(purge_area);
        grep_left = count_files(grep_area);
        if (p.seconds < best_purge.seconds) best_purge = p;
        if (g.seconds < best_grep.seconds) best_grep = g;
        if (p.max_rss_kib > best_purge.max_rss_kib) best_purge.max_rss_kib = p.max_rss_kib;
    }
    fs::remove_all(root);

    const long expected_left = kMessages - kMessages / kMatchEvery;
    std::printf("directory purge: %d messages of about 2 KB, 1 in %d matching, best of %d rounds\n",
                kMessages, kMatchEvery, kRounds);
    std::printf("  vesprill         %8.3f s  %9.0f msgs/s  peak %ld KiB  (%ld left)\n",
                best_purge.seconds, kMessages / best_purge.seconds, best_purge.max_rss_kib, purge_left);
    std::printf("  grep | xargs rm  %8.3f s  %9.0f msgs/s  (%ld left)\n", best_grep.seconds,
                kMessages / best_grep.seconds, grep_left);
    std::printf("  ratio vesprill / grep = %.2f (target <= 1.0), peak %.2f MiB (target < 8)\n",
                best_purge.seconds / best_grep.seconds, best_purge.max_rss_kib / 1024.0);
    if (purge_left != expected_left || grep_left != expected_left) {
        std::fprintf(stderr, "unexpected result: %ld and %ld messages left, %ld expected\n",
                     purge_left, grep_left, expected_left);
        return 1;
    }
    return 0;
}
