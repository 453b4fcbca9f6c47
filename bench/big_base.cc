// A base of 1,000,000 messages of about 2 KB (about 2.3 GB, past 2 GiB)
// written through the library, then listed, checked, purged, trimmed and
// packed by the toolkit, end to end: the wall time and peak memory of each
// step, each run as a process of its own. Opt-in: it writes the whole base
// to disk (check `df` first; the files are removed after unless KEEP is
// set), so it runs only with TESSALY_BIG_BASE=1.
//
//   TESSALY_BIG_BASE=1 bench_big_base [messages] [directory]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_runs.h"
#include "tessaly/tessaly.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kPattern = "BIGSPAM";
constexpr std::uint32_t kBatch = 10000;

void put(const std::string &path, const std::string &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// Writes n messages into a new base at path in locked batches; every 50th
// carries the pattern the purge deletes. The exit status says how it went.
[[noreturn]] void write_base(const std::string &path, std::uint32_t n) {
    open_api(nullptr);
    set_index_limit(n + 1);
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
    if (area == nullptr) _exit(2);
    std::string text(2030, 'x');
    for (std::uint32_t k = 0; k < n; ++k) {
        if (k % kBatch == 0 && (k != 0 ? area->operations->unlock_area(area) : 0) != 0) _exit(3);
        if (k % kBatch == 0 && area->operations->lock_area(area) != 0) _exit(3);
        MessageHeader h{};
        std::snprintf(h.from, sizeof h.from, "Writer %u", k % 97);
        std::snprintf(h.to, sizeof h.to, "All");
        std::snprintf(h.subject, sizeof h.subject, "%s %u", k % 50 == 0 ? kPattern : "Topic", k);
        for (std::size_t i = 0; i < text.size(); i += 61) text[i] = static_cast<char>('a' + (k + i) % 26);
        text.back() = '\r';
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
        const auto size = static_cast<std::uint32_t>(text.size());
        if (msg == nullptr || area->operations->write_msg(msg, 0, &h, text.data(), size, size, 0, nullptr) != 0 ||
            area->operations->close_msg(msg) != 0) {
            std::fprintf(stderr, "message %u: lib_error %u\n", k + 1, lib_error);
            _exit(4);
        }
    }
    if (area->operations->unlock_area(area) != 0 || area->operations->close_area(area) != 0) _exit(5);
    _exit(0);
}

void report(const char *step, const bench::Run &r, const std::string &base) {
    std::error_code ec;
    const auto size = fs::file_size(base + ".fbd", ec);
    std::printf("%-7s %9.2f s %9.1f MiB peak  exit %d  data file %.3f GB\n", step, r.ms / 1000,
                static_cast<double>(r.max_rss_kib) / 1024, r.status, ec ? 0.0 : static_cast<double>(size) / 1e9);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    if (std::getenv("TESSALY_BIG_BASE") == nullptr) {
        std::printf("skipped: set TESSALY_BIG_BASE=1 to write a base of about 2.3 GB and time the toolkit on it\n");
        return 0;
    }
    const auto n = static_cast<std::uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000);
    const std::string parent = argc > 2 ? argv[2] : fs::temp_directory_path().string();
    const std::string dir = parent + "/tessaly-big-base";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string base = dir + "/base";
    put(dir + "/purge.cfg", "area $base\ns " + std::string(kPattern) + "\n");
    std::printf("%u messages of about 2 KB in %s\n", n, dir.c_str());

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) write_base(base, n);
    bench::Run write;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        write.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        write.max_rss_kib = usage.ru_maxrss;
        write.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    report("write", write, base);

    const std::string tool = TESSALY_TOOL_PATH;
    const struct {
        const char *name;
        std::vector<std::string> argv;
    } steps[] = {
        {"list", {tool, "list", "$base"}},
        {"check", {tool, "check", "$base"}},
        {"purge", {tool, "purge", "purge.cfg"}},
        {"trim", {tool, "trim", "--keep", std::to_string(n / 10 * 9), "$base"}},
        {"pack", {tool, "pack", "$base"}},
        {"check", {tool, "check", "$base"}},
    };
    for (const auto &step : steps) {
        const std::string out = std::string(step.name) + ".txt";
        const bench::Run r = bench::run_program(dir, step.argv, out);
        report(step.name, r, base);
        if (r.status != 0) {
            std::string said(400, '\0');
            std::FILE *f = std::fopen((dir + "/" + out).c_str(), "rb");
            said.resize(f != nullptr ? std::fread(said.data(), 1, said.size(), f) : 0);
            if (f != nullptr) std::fclose(f);
            std::printf("        it said: %s\n", said.c_str());
        }
    }
    if (std::getenv("KEEP") == nullptr) fs::remove_all(dir);
    return 0;
}
