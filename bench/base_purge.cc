// A full purge of an indexed base by vesprill against one sequential scan
// of the same data file by grep: 5,000 messages of about 2 KB, one in ten
// matching. Also the growth of the purge time from 1,000 to 5,000 messages,
// and a base of 20,000 messages, beyond the size whose index can be held
// (nothing there can be deleted).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/records.h"
#include "lib/header_codec.h"

namespace base = tessaly::base;

namespace {

constexpr const char *kPattern = "xyzzy-offer";
constexpr int kRuns = 9;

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

struct Run {
    double ms;
    long max_rss_kib;
    int status;
};

Run run(const std::string &dir, std::vector<std::string> args) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        // A real file, not /dev/null: grep stops at its first match when it
        // sees its output go nowhere.
        int out = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {ms, usage.ru_maxrss, status};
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

// The best of several runs, each on a fresh copy of the base.
Run best_purge(const std::string &dir) {
    Run best{1e300, 0, 0};
    for (int i = 0; i < kRuns; ++i) {
        restore(dir);
        Run r = run(dir, {VESPRILL_STATIC_PATH});
        best.max_rss_kib = std::max(best.max_rss_kib, r.max_rss_kib);
        best.ms = std::min(best.ms, r.ms);
    }
    return best;
}

Run best_grep(const std::string &dir) {
    restore(dir);
    Run best{1e300, 0, 0};
    for (int i = 0; i < kRuns; ++i) best.ms = std::min(best.ms, run(dir, {"grep", "-c", "-i", "-F", kPattern, "base.fbd"}).ms);
    return best;
}

} // namespace

int main(int argc, char **argv) {
    // bench_base_purge DIR N: only write a base of N messages into DIR.
    if (argc == 3) {
        prepare(argv[1], std::atoi(argv[2]));
        restore(argv[1]);
        put(std::string(argv[1]) + "/vesprill.cfg", std::string("area $base\nb ") + kPattern + "\n");
        return 0;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    put(dir + "/vesprill.cfg", std::string("area $base\nb ") + kPattern + "\n");

    prepare(dir, 5000);
    const auto data_size = std::filesystem::file_size(dir + "/pristine.fbd");
    Run purge = best_purge(dir);
    Run grep = best_grep(dir);
    std::printf("base of 5000 messages, %ju bytes of data, 500 matching\n", static_cast<std::uintmax_t>(data_size));
    std::printf("purge:  %8.2f ms  %8.0f msgs/s  peak memory %ld KiB\n", purge.ms, 5000 / (purge.ms / 1000),
                purge.max_rss_kib);
    std::printf("grep:   %8.2f ms\n", grep.ms);
    std::printf("ratio purge / grep: %.2f (target at most 1.5)\n", purge.ms / grep.ms);

    std::printf("growth:\n");
    for (int n = 1000; n <= 5000; n += 1000) {
        prepare(dir, n);
        Run r = best_purge(dir);
        std::printf("  %5d messages: %8.2f ms  %8.2f us per message\n", n, r.ms, 1000 * r.ms / n);
    }

    prepare(dir, 20000);
    Run scan = best_purge(dir);
    Run big_grep = best_grep(dir);
    std::printf("base of 20000 messages (index not lockable, nothing deleted):\n");
    std::printf("  purge %8.2f ms  peak memory %ld KiB; grep %8.2f ms; ratio %.2f\n", scan.ms, scan.max_rss_kib,
                big_grep.ms, scan.ms / big_grep.ms);

    std::filesystem::remove_all(dir);
    return 0;
}
