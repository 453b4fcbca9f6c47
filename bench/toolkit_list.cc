// `tessaly list` of a directory area of 20,000 messages against `ls -l` of
// the same directory, which reads the names and the sizes but no file.
//
// The area's messages are about 1 KB each, with kludge lines, as a tosser
// writes them. Prints the median of seven interleaved rounds of each
// program, the ratio to ls -l and the peak memory.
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

} // namespace

int main() {
    const fs::path root = bench::write_dir_area("bench-toolkit-list", kMessages, msg_file);
    if (root.empty()) return 1;

    const std::string tessaly = TESSALY_TOOL_PATH;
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
    return list.failed() || json.failed() ? 1 : 0;
}
