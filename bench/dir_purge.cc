// Purge of a large directory area against what a sysop would run instead,
// and against the floor.
//
// Areas of messages of about 2 KB each, one in ten with the pattern in its
// subject, are purged three ways, each on a fresh copy of the same files:
//   vesprill          the purge program, with one pattern line;
//   grep | xargs rm   `grep -r -l -i -F PATTERN DIR | xargs rm`;
//   C floor           a loop in this process that opens, reads and closes
//                     each file and unlinks the ones holding the pattern.
// Each runs on tmpfs (/dev/shm) and on the disk (the temporary directory),
// there also with a cold cache: the files' pages dropped with
// posix_fadvise(POSIX_FADV_DONTNEED), and, when the benchmark runs as root,
// the kernel's page, dentry and inode caches through /proc/sys/vm/drop_caches
// (the output says which). Median of interleaved rounds; prints the ratios,
// the peak memory of the purge, and how the purge's cost per message grows
// from 1,000 to 32,000 messages.
//
// Row Z5 is measured on an ext4 file system mounted with `discard`, where
// every unlink waits for the device: as root the benchmark makes one (a
// loop device on a file in the temporary directory, mkfs.ext4, mount -o
// discard) and removes it afterwards; otherwise it uses the temporary
// directory when that is mounted so, or says why the row is missing.
// Each purge's system calls per message are counted with `strace -c -f`
// once, after the timed rounds, where strace is installed.
//
//   bench_dir_purge [rounds]       (BENCH_ONLY=tmpfs|disk|cold|discard runs one place;
//                                   VESPRILL=path runs another build;
//                                   VESPRILL_BEFORE=path also runs that one in
//                                   the same rounds, for a paired comparison)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child_runs.h"
#include "bench/discard_mount.h"
#include "bench/mount_info.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 20000;
constexpr int kMatchEvery = 10;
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

void build_area(const fs::path &dir, int count) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int n = 1; n <= count; ++n) {
        std::ofstream out(dir / (std::to_string(n) + ".msg"), std::ios::binary);
        const std::string bytes = message(n);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

long count_files(const fs::path &dir) {
    long n = 0;
    for (const auto &e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

// The cold-cache preparation: every file's pages dropped, and the kernel's
// caches when allowed. Returns what was done.
std::string drop_caches(const std::vector<fs::path> &dirs) {
    ::sync();
    for (const fs::path &dir : dirs)
        for (const auto &e : fs::directory_iterator(dir)) {
            const int fd = open(e.path().c_str(), O_RDONLY);
            if (fd < 0) continue;
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    if (geteuid() == 0) {
        std::ofstream control("/proc/sys/vm/drop_caches");
        control << "3\n";
        if (control.flush()) return "posix_fadvise DONTNEED on every file, then /proc/sys/vm/drop_caches 3";
    }
    return "posix_fadvise DONTNEED on every file (not root: kernel caches kept)";
}

// The pattern's bytes, folded to lower case, searched in a folded copy of
// the file: what grep -i -F does for ASCII text, in two quick passes (the
// fold is plain arithmetic, which the compiler vectorises; a call of
// tolower per byte would cost the floor more than its system calls).
bool holds_pattern(const char *bytes, std::size_t size, const std::string &folded_pattern) {
    static char folded[65536];
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        folded[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
    }
    return memmem(folded, size, folded_pattern.data(), folded_pattern.size()) != nullptr;
}

// The floor: open, read, close every file of dir, unlink the matching ones.
double c_floor(const fs::path &dir) {
    const auto start = std::chrono::steady_clock::now();
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    DIR *d = fdopendir(dfd);
    static char buffer[65536];
    std::string folded_pattern = kPattern;
    for (char &c : folded_pattern) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = openat(dfd, e->d_name, O_RDONLY);
        if (fd < 0) continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        close(fd);
        if (got > 0 && holds_pattern(buffer, static_cast<std::size_t>(got), folded_pattern)) unlinkat(dfd, e->d_name, 0);
    }
    closedir(d);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string vesprill_path() {
    const char *other = std::getenv("VESPRILL");
    return other != nullptr && *other != '\0' ? other : VESPRILL_STATIC_PATH;
}

// The build to compare with in the same rounds, or empty.
std::string before_path() {
    const char *before = std::getenv("VESPRILL_BEFORE");
    return before != nullptr ? before : "";
}

struct Results {
    bench::Series purge, before, grep;
    std::vector<double> floor_ms;
    std::string cold_how;
    bool wrong = false;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// rounds of the three ways over count messages under root; with_grep false
// runs the purge and the floor only.
Results compare(const fs::path &root, int count, int rounds, bool cold, bool with_grep) {
    Results r;
    const fs::path purge_area = root / "purge", grep_area = root / "grep", floor_area = root / "floor";
    const fs::path before_area = root / "before";
    const std::string config = (root / "bench.cfg").string(), before_config = (root / "before.cfg").string();
    std::ofstream(config) << "area " << purge_area.string() << "\ns " << kPattern << "\n";
    std::ofstream(before_config) << "area " << before_area.string() << "\ns " << kPattern << "\n";
    const bool with_before = !before_path().empty();
    const long expected_left = count - count / kMatchEvery;
    for (int round = 0; round < rounds; ++round) {
        build_area(purge_area, count);
        build_area(floor_area, count);
        if (with_grep) build_area(grep_area, count);
        if (with_before) build_area(before_area, count);
        std::vector<fs::path> dirs{purge_area, floor_area};
        if (with_grep) dirs.push_back(grep_area);
        if (with_before) dirs.push_back(before_area);
        if (cold) {
            r.cold_how = drop_caches(dirs);
        } else {
            ::sync(); // no write-back of the new files while a run is timed
        }
        r.purge.add(bench::run_program(root.string(), {vesprill_path(), config}, "purge.out"));
        if (with_before) r.before.add(bench::run_program(root.string(), {before_path(), before_config}, "before.out"));
        if (with_grep)
            r.grep.add(bench::run_program(root.string(),
                                          {"/bin/sh", "-c",
                                           "grep -r -l -i -F " + kPattern + " " + grep_area.string() +
                                               " | xargs rm"},
                                          "grep.out"));
        r.floor_ms.push_back(c_floor(floor_area));
        if (count_files(purge_area) != expected_left || count_files(floor_area) != expected_left ||
            (with_grep && count_files(grep_area) != expected_left) ||
            (with_before && count_files(before_area) != expected_left))
            r.wrong = true;
    }
    return r;
}

// The system calls of one run, all its processes counted (strace -c -f),
// per message; a negative number when strace is missing or failed.
double calls_per_message(const fs::path &root, const std::string &command) {
    const fs::path counts = root / "strace.txt";
    const std::string run = "strace -c -f -o " + counts.string() + " " + command + " > /dev/null 2>&1";
    if (std::system(run.c_str()) != 0) return -1;
    std::ifstream in(counts);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find(" total") != std::string::npos) last = line;
    // "100.00    2.330446    18    124119    2 total": the calls are the
    // fourth field.
    double percent = 0, seconds = 0, per_call = 0, calls = -1;
    if (std::sscanf(last.c_str(), "%lf %lf %lf %lf", &percent, &seconds, &per_call, &calls) != 4) return -1;
    return calls / kMessages;
}

// Counts the calls of the purge and of the pipeline, each on a new area
// under root; nothing when strace is not installed.
void print_system_calls(const fs::path &root) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) {
        std::printf("  system calls: not counted (strace is not installed)\n");
        return;
    }
    const fs::path area = root / "counted";
    const std::string config = (root / "counted.cfg").string();
    std::ofstream(config) << "area " << area.string() << "\ns " << kPattern << "\n";
    build_area(area, kMessages);
    const double purge = calls_per_message(root, vesprill_path() + " " + config);
    build_area(area, kMessages);
    const double grep = calls_per_message(
        root, "/bin/sh -c 'grep -r -l -i -F " + kPattern + " " + area.string() + " | xargs rm'");
    std::printf("  system calls per message (strace -c -f): vesprill %.2f, grep | xargs rm %.2f\n", purge, grep);
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::printf("directory purge: messages of about 2 KB, 1 in %d matching; median of %d interleaved rounds\n",
                kMatchEvery, rounds);
    std::printf("purge program: %s\n", vesprill_path().c_str());
    if (!before_path().empty()) std::printf("compared with: %s (\"before\")\n", before_path().c_str());
    bool wrong = false;

    struct Place {
        const char *name;
        fs::path base;
        bool cold;
    };
    // BENCH_QUICK=1: tmpfs only, for a quick look. BENCH_ONLY=tmpfs, disk,
    // cold or discard: that place alone, without the scaling.
    const char *only_env = std::getenv("BENCH_ONLY");
    const std::string only = only_env != nullptr ? only_env : (std::getenv("BENCH_QUICK") != nullptr ? "tmpfs" : "");
    const bool quick = !only.empty();
    bench::DiscardMount discard;
    if (!quick || only == "discard") discard.make(fs::temp_directory_path());
    const Place places[] = {{"tmpfs", "/dev/shm", false},
                            {"disk", fs::temp_directory_path(), false},
                            {"cold", fs::temp_directory_path(), true},
                            {"discard", discard.path(), false}};
    for (const Place &place : places) {
        if (quick && only != place.name) continue;
        if (place.base.empty() || !fs::is_directory(place.base)) {
            if (std::string(place.name) == "discard")
                std::printf("\nZ5 not measured: %s\n", discard.why_not().c_str());
            continue;
        }
        const fs::path root = place.base / ("bench-dir-purge-" + std::to_string(getpid()));
        fs::create_directories(root);
        const Results r = compare(root, kMessages, rounds, place.cold, true);
        std::printf("\n%d messages on %s%s\n", kMessages, bench::mount_of(fs::absolute(place.base).string()).c_str(),
                    place.cold ? ", cache cold" : ", cache warm");
        wrong = wrong || r.wrong || r.purge.failed() || r.grep.failed() || r.before.failed();
        const double purge = r.purge.median_ms(), grep = r.grep.median_ms(), floor = median(r.floor_ms);
        if (place.cold) std::printf("  cold cache: %s\n", r.cold_how.c_str());
        std::printf("  vesprill         %9.1f ms  peak %ld KiB\n", purge, r.purge.peak_kib());
        std::printf("  grep | xargs rm  %9.1f ms\n", grep);
        std::printf("  C floor          %9.1f ms\n", floor);
        std::printf("  ratio vesprill / grep = %.2f, vesprill / floor = %.2f\n", purge / grep, purge / floor);
        const bool tmpfs = std::string(place.name) == "tmpfs";
        if (tmpfs || std::string(place.name) == "discard")
            bench::goal_line(tmpfs ? "Z4" : "Z5", "vesprill / grep | xargs rm", purge / grep, tmpfs ? 0.85 : 0.8);
        if (!r.before.empty())
            std::printf("  before           %9.1f ms: before / grep = %.2f, vesprill / before = %.2f\n",
                        r.before.median_ms(), r.before.median_ms() / grep, purge / r.before.median_ms());
        if (!place.cold) print_system_calls(root);
        fs::remove_all(root);
    }

    // Growth: the purge's and the floor's cost per message, warm, on tmpfs.
    const fs::path root = fs::path("/dev/shm") / ("bench-dir-purge-scale-" + std::to_string(getpid()));
    if (fs::is_directory("/dev/shm") && !quick) {
        fs::create_directories(root);
        std::printf("\nscaling on tmpfs, cache warm: cost per message\n");
        std::printf("  %8s  %12s  %12s  %14s%s\n", "messages", "vesprill us", "floor us", "vs 1,000 msgs",
                    before_path().empty() ? "" : "     before us");
        double first = 0;
        for (int count : {1000, 4000, 16000, 32000}) {
            const Results r = compare(root, count, rounds, false, false);
            wrong = wrong || r.wrong || r.purge.failed() || r.before.failed();
            const double per = r.purge.median_ms() * 1000 / count;
            if (first == 0) first = per;
            std::printf("  %8d  %12.2f  %12.2f  %13.2fx", count, per, median(r.floor_ms) * 1000 / count, per / first);
            if (!r.before.empty()) std::printf("  %12.2f", r.before.median_ms() * 1000 / count);
            std::printf("\n");
        }
        fs::remove_all(root);
    }
    if (wrong) {
        std::fprintf(stderr, "a run failed or left the wrong number of messages\n");
        return 1;
    }
    return 0;
}
