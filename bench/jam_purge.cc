// A JAM base of 20,000 messages (texts of about 2 KB as in the indexed
// base's benchmark, one in ten matching) written through the library, and
// against `grep -c -a -i -F PATTERN base.jdt` over its texts: vesprill's
// and `tessaly purge`'s purge of the matches, `tessaly list`, and a walk
// that reads every message through the library and searches its text as
// the purge does, without deleting. The texts end their lines with CR, so
// grep sees the text file as one line: it counts 1 and holds the file in
// memory; `tr '\r' '\n' | grep -c` counts the matching lines and is shown
// beside it. Every run takes a fresh copy of the base (its pages then in
// the cache), the programs run in turn within each round, and the figures
// are medians with the range and each program's peak memory.
//
//   bench_jam_purge [--rounds N] [--messages N]
//   bench_jam_purge --walk NAME    (the read-and-search walk, as a child)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/child_runs.h"
#include "tessaly/tessaly.h"
#include "tessaly/text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kPattern = "xyzzy-offer";
constexpr const char *kExtensions[] = {".jhr", ".jdt", ".jdx", ".jlr"};

bool start_library() {
    LibrarySetup setup{};
    setup.version = 1;
    setup.default_zone = 2;
    return open_api(&setup) == 0;
}

std::string text_of(int k) {
    std::string text;
    for (int line = 0; text.size() < 2000; ++line)
        text += "Line " + std::to_string(line) + " of message " + std::to_string(k) +
                ": the quick brown fox jumps over the lazy dog.\r";
    if (k % 10 == 0) text += "Reply now for the XYZZY-OFFER.\r";
    return text;
}

// NAME.jhr and the rest, n messages written through the library under one
// lock, as a tosser writes them.
bool write_base(const std::string &name, int n) {
    if (!start_library()) return false;
    AreaHandle *area = open_area(name.c_str(), AREA_MODE_CREATE, AREA_JAM | AREA_ECHO);
    if (area == nullptr) return false;
    const AreaOperations *ops = area->operations;
    bool ok = ops->lock_area(area) == 0;
    for (int k = 1; ok && k <= n; ++k) {
        MessageHeader h{};
        std::snprintf(h.from, sizeof h.from, "Writer %d", k % 37);
        std::snprintf(h.to, sizeof h.to, "All");
        std::snprintf(h.subject, sizeof h.subject, "Topic number %d", k);
        h.origin = {2, 280, static_cast<std::uint16_t>(k % 400 + 1), 0};
        h.date_written = {static_cast<std::uint16_t>((46 << 9) | (12 << 5) | 1), 0x5000};
        h.attributes = 0x0100; // local
        const std::string control = "\x01MSGID: 2:280/" + std::to_string(k % 400 + 1) + " " + std::to_string(100000 + k) +
                                    "\x01PID: bench 1";
        const std::string text = text_of(k);
        MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
        const auto length = static_cast<std::uint32_t>(text.size());
        ok = msg != nullptr &&
             ops->write_msg(msg, 0, &h, text.data(), length, length, static_cast<std::uint32_t>(control.size() + 1),
                            control.c_str()) == 0;
        if (msg != nullptr && ops->close_msg(msg) != 0) ok = false;
    }
    if (ops->unlock_area(area) != 0 || ops->close_area(area) != 0) ok = false;
    close_api();
    return ok;
}

// The walk the purge makes, without its kills: every number opened, its
// header and text read, the text searched. Prints the matches.
int walk(const char *name) {
    if (!start_library()) return 1;
    AreaHandle *area = open_area(name, AREA_MODE_READ_ONLY, AREA_JAM);
    if (area == nullptr) return 1;
    const AreaOperations *ops = area->operations;
    std::vector<char> text;
    unsigned matches = 0;
    for (std::uint32_t n = 1; n != 0 && n <= area->highest_msg; ++n) {
        MessageHandle *msg = ops->open_msg(area, MODE_READ, n);
        if (msg == nullptr) continue;
        const std::uint32_t length = ops->get_text_length(msg);
        text.resize(length + 1);
        MessageHeader h{};
        const std::uint32_t got = ops->read_msg(msg, &h, 0, length, text.data(), 0, nullptr);
        if (got != 0xFFFFFFFFu && got <= length) {
            text[got] = '\0';
            if (text_search(text.data(), kPattern) != nullptr) ++matches;
        }
        if (ops->close_msg(msg) != 0) return 1;
    }
    if (ops->close_area(area) != 0) return 1;
    close_api();
    std::printf("%u\n", matches);
    return 0;
}

void restore(const std::string &dir) {
    for (const char *e : kExtensions)
        fs::copy_file(dir + "/pristine" + e, dir + "/base" + e, fs::copy_options::overwrite_existing);
}

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned count_lines_starting(const std::string &text, const std::string &start) {
    unsigned count = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, start.size(), start) == 0) ++count;
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return count;
}

struct Contender {
    const char *name;
    std::vector<std::string> argv;
    std::string found_prefix; // counts the output's lines that start so ("\n": all); empty: the output is a number
    bench::Series series;
    std::vector<double> times;
    std::string found; // what the first run found
};

// grep_ms: grep -c over the text file as it is; lines_ms: with CR made LF.
void print_row(const Contender &c, double grep_ms, double lines_ms) {
    double low = c.times.empty() ? 0 : c.times[0], high = low;
    for (double t : c.times) low = t < low ? t : low, high = t > high ? t : high;
    const double ms = c.series.median_ms();
    std::printf("  %-24s %7.1f ms (%6.1f-%6.1f)  %5.2f x grep  %5.2f x tr|grep  peak %6.1f MiB  found %s%s\n", c.name,
                ms, low, high, ms / grep_ms, ms / lines_ms, c.series.peak_kib() / 1024.0, c.found.c_str(),
                c.series.failed() ? "  (a run failed)" : "");
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--walk") == 0) return walk(argv[2]);
    int rounds = 7, messages = 20000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
            messages = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_jam_purge [--rounds N] [--messages N]\n");
            return 2;
        }
    }
    if (rounds < 1 || messages < 10) return 2;
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::string dir = (fs::temp_directory_path() / "tessaly-bench-jam-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    // Written by a child, so that this process's memory stays small for
    // the forks that follow.
    const pid_t writer = fork();
    if (writer == 0) _exit(write_base(dir + "/pristine", messages) ? 0 : 1);
    int status = 1;
    if (writer < 0 || waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the base could not be written in %s\n", dir.c_str());
        return 1;
    }
    std::ofstream(dir + "/vesprill.cfg") << "area base jam\nb " << kPattern << "\n";
    std::printf("JAM base of %d messages (%ju bytes of texts, %ju of headers), %d matching; medians of %d rounds "
                "(range), page cache warm, in %s\n",
                messages, static_cast<std::uintmax_t>(fs::file_size(dir + "/pristine.jdt")),
                static_cast<std::uintmax_t>(fs::file_size(dir + "/pristine.jhr")), messages / 10, rounds, dir.c_str());

    const std::string grep_lines = std::string("tr '\\r' '\\n' < base.jdt | grep -c -a -i -F ") + kPattern;
    std::vector<Contender> contenders = {
        {"vesprill", {VESPRILL_STATIC_PATH}, "Nuked", {}, {}, {}},
#ifdef TESSALY_TOOL_PATH
        {"tessaly purge", {TESSALY_TOOL_PATH, "purge", "vesprill.cfg"}, "Nuked", {}, {}, {}},
        {"tessaly list", {TESSALY_TOOL_PATH, "list", "base.jhr"}, "\n", {}, {}, {}},
#endif
        {"library read-and-search", {self, "--walk", "base"}, "", {}, {}, {}},
        {"grep -c -a -i -F .jdt", {"grep", "-c", "-a", "-i", "-F", kPattern, "base.jdt"}, "", {}, {}, {}},
        {"tr '\\r' '\\n' | grep -c", {"sh", "-c", grep_lines}, "", {}, {}, {}},
    };
    for (int round = 0; round < rounds; ++round) {
        for (Contender &c : contenders) {
            restore(dir);
            const bench::Run r = bench::run_program(dir, c.argv);
            c.series.add(r);
            c.times.push_back(r.ms);
            if (round > 0) continue;
            const std::string out = read_all(dir + "/output.txt");
            if (c.found_prefix == "\n")
                c.found = std::to_string(std::count(out.begin(), out.end(), '\n')) + " lines";
            else if (!c.found_prefix.empty())
                c.found = std::to_string(count_lines_starting(out, c.found_prefix)) + " deleted";
            else
                c.found = out.substr(0, out.find('\n'));
        }
    }
    const double grep_ms = contenders[contenders.size() - 2].series.median_ms();
    const double lines_ms = contenders.back().series.median_ms();
    bool failed = false;
    for (const Contender &c : contenders) {
        print_row(c, grep_ms, lines_ms);
        failed = failed || c.series.failed();
    }
    fs::remove_all(dir);
    return failed ? 1 : 0;
}
