// A full purge of an indexed base by vesprill against what a user would
// run instead over the same data file: `grep -c -i -F PATTERN BASE.fbd`,
// and `cat` as the floor of one sequential read. 5,000 messages of about
// 2 KB, one in ten matching; the growth of the purge time from 1,000 to
// 5,000 messages; a base of 20,000 messages, beyond the size whose index
// vesprill can hold, so that it walks the base unlocked and deletes
// nothing, beside the same purge with the index limit raised (this program
// runs the purge's code itself then, as a child like the others) and the
// toolkit's `tessaly purge`, which raises the limit too; and the start-up
// cost of each program. Every run takes a fresh copy of the
// base (its pages are then in the cache), the programs are run in turn
// within each round, and the figures are medians.
//
//   bench_base_purge [--rounds N] [--baseline VESPRILL] [--baseline-toolkit TESSALY]
//       The toolkit's purge of a base of 100,000 messages follows the
//       20,000; BENCH_LARGE=1 in the environment adds 1,000,000 messages,
//       BENCH_LARGE=N a base of N messages.
//       --baseline: another vesprill (say, one built from an earlier commit)
//       timed in the same rounds, for before-and-after figures;
//       --baseline-toolkit: the same for the toolkit's purge.
//   bench_base_purge DIR N
//       only writes a base of N messages and its configuration into DIR.
//   bench_base_purge --raised-limit CONFIG
//       purges as vesprill does, with the index limit raised.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child_runs.h"
#include "lib/base/records.h"
#include "lib/header_codec.h"
#include "prog/purge/config.h"
#include "prog/vesprill/purge.h"

namespace base = tessaly::base;

namespace {

constexpr const char *kPattern = "xyzzy-offer";

struct Files {
    std::string data, index;
};

// A base of n messages written by direct encoding of the records.
Files build_base(int n) {
    Files f;
    f.data.resize(256);
    std::uint32_t offset = 256;
    std::string text;
    for (int k = 1; k <= n; ++k) {
        MessageHeader h{};
        std::snprintf(h.from, sizeof h.from, "Writer %d", k % 37);
        std::snprintf(h.to, sizeof h.to, "All");
        std::snprintf(h.subject, sizeof h.subject, "Topic number %d", k);
        text.clear();
        for (int line = 0; text.size() < 2000; ++line)
            text += "Line " + std::to_string(line) + " of message " + std::to_string(k) +
                    ": the quick brown fox jumps over the lazy dog.\r";
        if (k % 10 == 0) text += "Reply now for the XYZZY-OFFER.\r";
        text += '\0';
        std::uint32_t used = MESSAGE_HEADER_SIZE + static_cast<std::uint32_t>(text.size());
        base::FrameHeader fh{base::kFrameId, k < n ? offset + 28 + used : 0,
                             k > 1 ? offset - 0 : 0, used, used, 0, base::FRAME_IN_USE};
        f.data.resize(offset + 28 + used);
        std::uint8_t *p = reinterpret_cast<std::uint8_t *>(f.data.data()) + offset;
        fh.prev_link = 0;
        base::encode_frame_header(fh, p);
        tessaly::encode_message_header(h, p + 28);
        std::memcpy(p + 28 + MESSAGE_HEADER_SIZE, text.data(), text.size());
        std::uint8_t entry[12];
        base::encode_index_entry({offset, static_cast<std::uint32_t>(k), base::index_to_hash(h.to, 0)}, entry);
        f.index.append(reinterpret_cast<char *>(entry), 12);
        offset += 28 + used;
    }
    // The back links, now that every offset is known.
    std::uint32_t prev = 0;
    for (std::uint32_t at = 256; at < offset;) {
        std::uint8_t *p = reinterpret_cast<std::uint8_t *>(f.data.data()) + at;
        base::FrameHeader fh;
        base::decode_frame_header(p, &fh);
        fh.prev_link = prev;
        base::encode_frame_header(fh, p);
        prev = at;
        at += 28 + fh.frame_capacity;
    }
    base::BaseHeader bh = base::new_base_header("base");
    bh.message_count = bh.highest_number = static_cast<std::uint32_t>(n);
    bh.next_uid = static_cast<std::uint32_t>(n + 1);
    bh.message_chain_head = n > 0 ? 256 : 0;
    bh.message_chain_tail = prev;
    bh.data_end = offset;
    base::encode_base_header(bh, reinterpret_cast<std::uint8_t *>(f.data.data()));
    return f;
}

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the pristine base beside the working copy; the buffers are freed
// before any program starts, so that the forked child's peak memory is the
// program's own and not this process's.
void prepare(const std::string &dir, int n) {
    Files f = build_base(n);
    put(dir + "/pristine.fbd", f.data);
    put(dir + "/pristine.fbi", f.index);
}

void restore(const std::string &dir) {
    using std::filesystem::copy_options;
    std::filesystem::copy_file(dir + "/pristine.fbd", dir + "/base.fbd", copy_options::overwrite_existing);
    std::filesystem::copy_file(dir + "/pristine.fbi", dir + "/base.fbi", copy_options::overwrite_existing);
}

struct Options {
    int rounds = 15;
    std::string baseline, baseline_toolkit;
};

// The programs compared, each timed once per round on a fresh copy; the
// goal rows' ratios also round by round, against that round's grep.
struct Contenders {
    bench::Series purge, baseline, raised, toolkit, baseline_toolkit, grep, cat;
    std::vector<double> purge_ratios, toolkit_ratios;
};

// The purge with the index limit raised, run by this program: its path.
std::string self_path;

int purge_with_raised_limit(const char *config) {
    if (start_library() != 0) return 1;
    set_index_limit(0xFFFFFFFFu);
    ConfigArea *areas = nullptr;
    read_config(config, &areas);
    for (const ConfigArea *a = areas; a != nullptr; a = a->next) scan_area(a);
    stop_library();
    return 0;
}

Contenders measure(const std::string &dir, const Options &o, bool raised) {
    Contenders c;
    for (int round = 0; round < o.rounds; ++round) {
        restore(dir);
        const bench::Run purge = bench::run_program(dir, {VESPRILL_STATIC_PATH});
        c.purge.add(purge);
        bench::Run toolkit;
        if (!o.baseline.empty()) {
            restore(dir);
            c.baseline.add(bench::run_program(dir, {o.baseline}));
        }
        if (raised) {
            restore(dir);
            c.raised.add(bench::run_program(dir, {self_path, "--raised-limit", "vesprill.cfg"}));
#ifdef TESSALY_TOOL_PATH
            restore(dir);
            toolkit = bench::run_program(dir, {TESSALY_TOOL_PATH, "purge", "vesprill.cfg"});
            c.toolkit.add(toolkit);
#endif
            if (!o.baseline_toolkit.empty()) {
                restore(dir);
                c.baseline_toolkit.add(bench::run_program(dir, {o.baseline_toolkit, "purge", "vesprill.cfg"}));
            }
        }
        restore(dir);
        const bench::Run grep = bench::run_program(dir, {"grep", "-c", "-i", "-F", kPattern, "base.fbd"});
        c.grep.add(grep);
        if (grep.ms > 0) {
            c.purge_ratios.push_back(purge.ms / grep.ms);
            if (toolkit.status == 0) c.toolkit_ratios.push_back(toolkit.ms / grep.ms);
        }
        restore(dir);
        c.cat.add(bench::run_program(dir, {"cat", "base.fbd"}, "/dev/null"));
    }
    return c;
}

void print_purge(const char *what, const bench::Series &s, const Contenders &c) {
    std::printf("  %-22s %8.2f ms  %5.2f x grep  %5.2f x cat  peak %5.2f MiB%s\n", what, s.median_ms(),
                s.median_ms() / c.grep.median_ms(), s.median_ms() / c.cat.median_ms(), s.peak_kib() / 1024.0,
                s.failed() ? "  (a run failed)" : "");
}

void print_contenders(const Contenders &c, const Options &o) {
    print_purge("vesprill", c.purge, c);
    if (!o.baseline.empty()) print_purge("baseline vesprill", c.baseline, c);
    if (!c.raised.empty()) print_purge("purge, limit raised", c.raised, c);
    if (!c.toolkit.empty()) print_purge("tessaly purge", c.toolkit, c);
    if (!c.baseline_toolkit.empty()) print_purge("baseline tessaly purge", c.baseline_toolkit, c);
    std::printf("  %-22s %8.2f ms  peak %5.2f MiB\n", "grep -c -i -F", c.grep.median_ms(), c.grep.peak_kib() / 1024.0);
    std::printf("  %-22s %8.2f ms  peak %5.2f MiB\n", "cat", c.cat.median_ms(), c.cat.peak_kib() / 1024.0);
}

// A goal row: the ratio of the medians, then the range of the rounds' own.
void print_goal(const char *row, const std::string &what, const bench::Series &s, const bench::Series &grep,
                std::vector<double> ratios, double goal) {
    bench::goal_line(row, what.c_str(), s.median_ms() / grep.median_ms(), goal);
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    std::printf("     round by round %.2f to %.2f (%zu rounds)\n", ratios.front(), ratios.back(), ratios.size());
}

void print_toolkit_goal(const Contenders &c, const Options &o, int messages) {
    print_contenders(c, o);
    if (c.toolkit.empty()) return;
    print_goal("Z7", "tessaly purge / grep -c -i -F, " + std::to_string(messages) + " messages", c.toolkit, c.grep,
               c.toolkit_ratios, 1.2);
}

// The cost of starting each program, with nothing to do: vesprill with a
// configuration of no areas, grep and cat on an empty file.
void measure_start_up(const std::string &dir, const Options &o) {
    put(dir + "/empty.cfg", "");
    put(dir + "/empty.txt", "");
    bench::Series purge, baseline, grep, cat;
    for (int round = 0; round < 4 * o.rounds; ++round) {
        purge.add(bench::run_program(dir, {VESPRILL_STATIC_PATH, "empty.cfg"}));
        if (!o.baseline.empty()) baseline.add(bench::run_program(dir, {o.baseline, "empty.cfg"}));
        grep.add(bench::run_program(dir, {"grep", "-c", "-i", "-F", kPattern, "empty.txt"}));
        cat.add(bench::run_program(dir, {"cat", "empty.txt"}, "/dev/null"));
    }
    std::printf("start-up, nothing to do:\n  vesprill %.2f ms", purge.median_ms());
    if (!o.baseline.empty()) std::printf(", baseline vesprill %.2f ms", baseline.median_ms());
    std::printf(", grep %.2f ms, cat %.2f ms\n", grep.median_ms(), cat.median_ms());
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            o->rounds = std::atoi(argv[++i]);
        } else if (a == "--baseline" && i + 1 < argc) {
            o->baseline = std::filesystem::absolute(argv[++i]).string();
        } else if (a == "--baseline-toolkit" && i + 1 < argc) {
            o->baseline_toolkit = std::filesystem::absolute(argv[++i]).string();
        } else {
            return false;
        }
    }
    return o->rounds > 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--raised-limit") == 0) return purge_with_raised_limit(argv[2]);
    self_path = std::filesystem::canonical("/proc/self/exe").string();
    // bench_base_purge DIR N: only write a base of N messages into DIR.
    if (argc == 3 && argv[1][0] != '-') {
        prepare(argv[1], std::atoi(argv[2]));
        restore(argv[1]);
        put(std::string(argv[1]) + "/vesprill.cfg", std::string("area $base\nb ") + kPattern + "\n");
        return 0;
    }
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: bench_base_purge [--rounds N] [--baseline VESPRILL] [--baseline-toolkit TESSALY] | DIR N\n");
        return 2;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    put(dir + "/vesprill.cfg", std::string("area $base\nb ") + kPattern + "\n");
    std::printf("medians of %d rounds, page cache warm, data in %s\n", o.rounds, dir.c_str());

    prepare(dir, 5000);
    const auto data_size = std::filesystem::file_size(dir + "/pristine.fbd");
    std::printf("base of 5000 messages, %ju bytes of data, 500 matching:\n", static_cast<std::uintmax_t>(data_size));
    const Contenders small = measure(dir, o, false);
    print_contenders(small, o);
    print_goal("Z6", "vesprill / grep -c -i -F, 5,000 messages", small.purge, small.grep, small.purge_ratios, 1.0);

    std::printf("growth of the purge:\n");
    for (int n = 1000; n <= 5000; n += 1000) {
        prepare(dir, n);
        bench::Series s;
        for (int round = 0; round < o.rounds; ++round) {
            restore(dir);
            s.add(bench::run_program(dir, {VESPRILL_STATIC_PATH}));
        }
        std::printf("  %5d messages: %8.2f ms  %6.2f us per message\n", n, s.median_ms(), 1000 * s.median_ms() / n);
    }

    prepare(dir, 20000);
    std::printf("base of 20000 messages, 2000 matching (vesprill cannot hold the index: it walks the base\n"
                "unlocked and deletes nothing; with the limit raised the purge deletes them):\n");
    print_toolkit_goal(measure(dir, o, true), o, 20000);
    // The toolkit's purge of 100,000 messages (a base of about 230 MB), and
    // with BENCH_LARGE=1 of 1,000,000 too (2.3 GB; BENCH_LARGE=N: of N), in
    // three rounds.
    {
        Options large = o;
        large.rounds = std::min(o.rounds, 3);
        std::vector<int> sizes = {100000};
        for (int n : bench::large_sizes())
            if (n != 100000) sizes.push_back(n);
        for (int n : sizes) {
            prepare(dir, n);
            std::printf("base of %d messages, %d matching:\n", n, n / 10);
            print_toolkit_goal(measure(dir, large, true), large, n);
        }
    }

    measure_start_up(dir, o);
    std::filesystem::remove_all(dir);
    return 0;
}
