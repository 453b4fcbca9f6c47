// `tessaly link` of a directory area of 20,000 threaded messages against
// `tessaly list` of it, which reads the same headers and kludges.
//
// Message n > 1 replies to message n / 2, so every message but the leaves
// has replies. Prints the median of seven interleaved rounds of the dry run,
// of a run that finds every link in place, and of list, and the time of the
// first run, which sets every message's reply words.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/child_runs.h"
#include "bench/dir_area_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 20000;
constexpr int kRounds = 7;

// A 190-byte header with names and a date text, MSGID and REPLY kludges, a
// short text and its NUL.
std::string msg_file(int n) {
    std::string out(190, '\0');
    out.replace(0, 6, "Writer");
    out.replace(36, 5, "Sysop");
    out.replace(72, 6, "Thread");
    out.replace(144, 19, "12 Apr 24  10:20:30");
    out += "\x01MSGID: 2:5020/1 " + std::to_string(100000 + n) + "\r";
    if (n > 1) out += "\x01REPLY: 2:5020/1 " + std::to_string(100000 + n / 2) + "\r";
    return out + "A line of text.\r" + '\0';
}

} // namespace

int main() {
    const fs::path root = bench::write_dir_area("bench-toolkit-link", kMessages, msg_file);
    if (root.empty()) return 1;

    const std::string tessaly = TESSALY_TOOL_PATH;
    bench::Series dry, first, again, list;
    dry.add(bench::run_program(root.string(), {tessaly, "link", "--dry-run", "net"}));
    first.add(bench::run_program(root.string(), {tessaly, "link", "net"}));
    for (int round = 0; round < kRounds; ++round) {
        if (round > 0) dry.add(bench::run_program(root.string(), {tessaly, "link", "--dry-run", "net"}));
        again.add(bench::run_program(root.string(), {tessaly, "link", "net"}));
        list.add(bench::run_program(root.string(), {tessaly, "list", "net"}));
    }
    std::printf("linking a directory area of %d messages (median of %d rounds)\n", kMessages, kRounds);
    auto row = [&list](const char *name, const bench::Series &s) {
        std::printf("  %-30s %8.1f ms  %5.2fx list  peak %6ld KiB%s\n", name, s.median_ms(),
                    s.median_ms() / list.median_ms(), s.peak_kib(), s.failed() ? "  (FAILED)" : "");
    };
    row("tessaly link (first run)", first);
    row("tessaly link (nothing to do)", again);
    row("tessaly link --dry-run", dry);
    row("tessaly list", list);
    fs::remove_all(root);
    return dry.failed() || first.failed() || again.failed() || list.failed() ? 1 : 0;
}
