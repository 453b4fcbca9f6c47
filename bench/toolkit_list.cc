// `tessaly list` of a directory area of 20,000 messages against `ls -l` of
// the same directory, which reads the names and the sizes but no file; and
// of indexed bases of 1,000, 10,000 and 100,000 messages (BENCH_LARGE=1 adds
// 1,000,000; BENCH_LARGE=N, N alone) against `grep -c` over the data file,
// one read of every byte. The list's peak memory should not grow with the
// base.
//
// The directory area's messages are about 1 KB each, with kludge lines, as
// a tosser writes them; the bases' about 2 KB, written by bench_base_purge.
// Prints the median of the interleaved rounds of each program, the ratio
// to its alternative and the peak memory.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child_runs.h"
#include "bench/dir_area_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 20000;
constexpr int kRounds = 7;

void put16(std::string &out, std::size_t at, unsigned v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// A 190-byte header, the address and id kludges, a text and its NUL.
std::string msg_file(int n) {
    std::string out(190, '\0');
    const std::string from = "Writer " + std::to_string(n % 53), subject = "Thread " + std::to_string(n / 7);
    out.replace(0, from.size(), from);
    out.replace(36, 5, "Sysop");
    out.replace(72, subject.size(), subject);
    out.replace(144, 19, "12 Apr 24  10:20:30");
    put16(out, 166, 2);   // destination node
    put16(out, 168, n % 400 + 1);
    put16(out, 172, 5020); // origin net
    put16(out, 174, 5020);
    put16(out, 176, (44 << 9) | (4 << 5) | 12);
    put16(out, 178, (10 << 11) | (20 << 5) | 15);
    put16(out, 186, 0x0100);
    out += "\x01INTL 2:5020/2 2:5020/" + std::to_string(n % 400 + 1) + "\r\x01MSGID: 2:5020/1 " +
           std::to_string(100000 + n) + "\r\x01" "CHRS: CP866 2\r";
    std::string line = "Some text of the message, in a line of ordinary length.\r";
    for (int k = 0; k < 16; ++k) out += line;
    return out + '\0';
}

// tessaly list and list --json of an indexed base of n messages against
// grep -c over its data file.
bool list_base(const std::string &tessaly, int n) {
    std::string pattern = "/tmp/bench-toolkit-list-base-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    const fs::path dir = pattern;
    const bench::Run made = bench::run_program(dir.string(), {BENCH_BASE_PURGE_PATH, dir.string(), std::to_string(n)});
    if (made.status != 0) {
        std::printf("  cannot write a base of %d messages\n", n);
        fs::remove_all(dir);
        return false;
    }
    const int rounds = n >= 1000000 ? 3 : kRounds;
    bench::Series list, json, grep;
    for (int round = 0; round < rounds; ++round) {
        list.add(bench::run_program(dir.string(), {tessaly, "list", "$base"}));
        json.add(bench::run_program(dir.string(), {tessaly, "list", "--json", "$base"}));
        grep.add(bench::run_program(dir.string(), {"grep", "-c", "-i", "-F", "xyzzy-offer", "base.fbd"}));
    }
    std::printf("listing an indexed base of %d messages, %ju bytes of data (median of %d rounds)\n", n,
                static_cast<std::uintmax_t>(fs::file_size(dir / "base.fbd")), rounds);
    auto row = [&grep](const char *name, const bench::Series &s) {
        std::printf("  %-22s %8.1f ms  %5.2fx grep -c  peak %6ld KiB%s\n", name, s.median_ms(),
                    s.median_ms() / grep.median_ms(), s.peak_kib(), s.failed() ? "  (FAILED)" : "");
    };
    row("tessaly list", list);
    row("tessaly list --json", json);
    std::printf("  %-22s %8.1f ms  peak %6ld KiB\n", "grep -c -i -F", grep.median_ms(), grep.peak_kib());
    fs::remove_all(dir);
    return !list.failed() && !json.failed();
}

bool list_directory(const std::string &tessaly) {
    const fs::path root = bench::write_dir_area("bench-toolkit-list", kMessages, msg_file);
    if (root.empty()) return false;
    bench::Series list, json, ls;
    for (int round = 0; round < kRounds; ++round) {
        list.add(bench::run_program(root.string(), {tessaly, "list", "net"}));
        json.add(bench::run_program(root.string(), {tessaly, "list", "--json", "net"}));
        ls.add(bench::run_program(root.string(), {"ls", "-l", "net"}));
    }
    std::printf("listing a directory area of %d messages (median of %d rounds)\n", kMessages, kRounds);
    auto row = [&ls](const char *name, const bench::Series &s) {
        std::printf("  %-22s %8.1f ms  %5.2fx ls -l  peak %6ld KiB%s\n", name, s.median_ms(),
                    s.median_ms() / ls.median_ms(), s.peak_kib(), s.failed() ? "  (FAILED)" : "");
    };
    row("tessaly list", list);
    row("tessaly list --json", json);
    row("ls -l", ls);
    fs::remove_all(root);
    return !list.failed() && !json.failed();
}

} // namespace

int main() {
    const std::string tessaly = TESSALY_TOOL_PATH;
    bool ok = list_directory(tessaly);
    std::vector<int> sizes = {1000, 10000, 100000};
    for (int n : bench::large_sizes())
        if (std::find(sizes.begin(), sizes.end(), n) == sizes.end()) sizes.push_back(n);
    for (int n : sizes) ok = list_base(tessaly, n) && ok;
    return ok ? 0 : 1;
}
