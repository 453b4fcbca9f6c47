// The toolkit's check and pack of indexed bases of 5,000 and 50,000
// messages against one sequential read of the same two files by cat. The
// bases hold texts of 60 to 600 bytes and every third message killed (so
// pack has free frames to drop). Check and pack run in this process
// through the library's maintenance calls; cat runs as a program. Medians of runs on
// files in the page cache. Pack's time includes its journal: every byte it
// overwrites or cuts off is saved and synced to NAME.fbj before the base is
// touched, and the base is synced after.
#include <fcntl.h>
#include <spawn.h>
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
#include "tessaly/maintenance.hpp"

namespace base = tessaly::base;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// n messages on the message chain with every third frame free instead.
void build_base(const std::string &path, int n) {
    std::string data(256, '\0'), index;
    std::vector<std::uint32_t> messages, frees;
    std::vector<std::uint32_t> uids;
    for (int k = 1; k <= n; ++k) {
        MessageHeader h{};
        std::snprintf(h.from, sizeof h.from, "Writer %d", k % 37);
        std::snprintf(h.to, sizeof h.to, "All");
        std::snprintf(h.subject, sizeof h.subject, "Topic number %d", k);
        std::string text(60 + (k * 37) % 540, static_cast<char>('a' + k % 26));
        text += '\0';
        auto offset = static_cast<std::uint32_t>(data.size());
        auto used = static_cast<std::uint32_t>(MESSAGE_HEADER_SIZE + text.size());
        data.resize(offset + 28 + used);
        auto *p = reinterpret_cast<std::uint8_t *>(data.data()) + offset;
        tessaly::encode_message_header(h, p + 28);
        std::memcpy(p + 28 + MESSAGE_HEADER_SIZE, text.data(), text.size());
        base::FrameHeader fh{base::kFrameId, 0, 0, used, used, 0, base::FRAME_IN_USE};
        if (k % 3 == 0) {
            fh.frame_kind = base::FRAME_ON_FREE_CHAIN;
            frees.push_back(offset);
        } else {
            messages.push_back(offset);
            uids.push_back(static_cast<std::uint32_t>(k));
        }
        base::encode_frame_header(fh, p);
    }
    auto link = [&data](const std::vector<std::uint32_t> &chain) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            auto *p = reinterpret_cast<std::uint8_t *>(data.data()) + chain[i];
            base::FrameHeader fh;
            base::decode_frame_header(p, &fh);
            fh.prev_link = i > 0 ? chain[i - 1] : 0;
            fh.next_link = i + 1 < chain.size() ? chain[i + 1] : 0;
            base::encode_frame_header(fh, p);
        }
    };
    link(messages);
    link(frees);
    index.resize(12 * messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        base::IndexEntry e{messages[i], uids[i], base::index_to_hash("All", 0)};
        base::encode_index_entry(e, reinterpret_cast<std::uint8_t *>(index.data()) + 12 * i);
    }
    base::BaseHeader h = base::new_base_header(path.c_str());
    h.message_count = h.highest_number = static_cast<std::uint32_t>(messages.size());
    h.next_uid = static_cast<std::uint32_t>(n + 1);
    h.message_chain_head = messages.front();
    h.message_chain_tail = messages.back();
    h.free_chain_head = frees.front();
    h.free_chain_tail = frees.back();
    h.data_end = static_cast<std::uint32_t>(data.size());
    base::encode_base_header(h, reinterpret_cast<std::uint8_t *>(data.data()));
    put(path + ".fbd", data);
    put(path + ".fbi", index);
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A program's run with its output discarded; posix_spawn, so that the cost
// of copying this process (which holds the bases' bytes) is not counted.
double run_ms(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        std::printf("  %s did not start\n", argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = elapsed_ms(start);
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

double cat_ms(const std::string &path) { return run_ms({"cat", path + ".fbd", path + ".fbi"}); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void measure(const std::string &dir, int n) {
    std::string pristine = dir + "/pristine", work = dir + "/work";
    build_base(pristine, n);
    std::vector<double> cat, check, pack;
    std::uintmax_t size = fs::file_size(pristine + ".fbd") + fs::file_size(pristine + ".fbi");
    for (int run = 0; run < kRuns; ++run) {
        for (const char *ext : {".fbd", ".fbi"})
            fs::copy_file(pristine + ext, work + ext, fs::copy_options::overwrite_existing);
        cat.push_back(cat_ms(work));
        auto start = std::chrono::steady_clock::now();
        tessaly::Checked report = tessaly::check_area(work, tessaly::Kind::indexed);
        check.push_back(elapsed_ms(start));
        if (report.result != MAINT_DONE || !report.findings.empty())
            std::printf("  check found something: the benchmark's base is wrong\n");
        start = std::chrono::steady_clock::now();
        tessaly::Changed packed = tessaly::pack_area(work, tessaly::Kind::indexed);
        pack.push_back(elapsed_ms(start));
        if (packed.result != MAINT_DONE) std::printf("  pack failed\n");
    }
    double c = median(cat);
    std::printf("%6d messages (%7.1f KB, %d killed): cat %7.2f ms | check %7.2f ms (%.2fx) | pack %7.2f ms (%.2fx)\n",
                n, static_cast<double>(size) / 1024.0, n / 3, c, median(check), median(check) / c, median(pack),
                median(pack) / c);
#ifdef TESSALY_TOOLKIT_PATH
    // The same through the program, start-up included.
    check.clear();
    pack.clear();
    for (int run = 0; run < kRuns; ++run) {
        for (const char *ext : {".fbd", ".fbi"})
            fs::copy_file(pristine + ext, work + ext, fs::copy_options::overwrite_existing);
        check.push_back(run_ms({TESSALY_TOOLKIT_PATH, "check", "$" + work}));
        pack.push_back(run_ms({TESSALY_TOOLKIT_PATH, "pack", "$" + work}));
    }
    std::printf("%6s tessaly check %7.2f ms (%.2fx) | tessaly pack %7.2f ms (%.2fx)\n", "", median(check),
                median(check) / c, median(pack), median(pack) / c);
#endif
}

} // namespace

int main() {
    std::string dir = (fs::temp_directory_path() / ("tessaly-bench-maint-" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    std::printf("check and pack of an indexed base against cat of its two files (medians of %d runs)\n", kRuns);
    for (int n : {5000, 50000}) measure(dir, n);
    if (!std::getenv("KEEP")) fs::remove_all(dir); else std::printf("%s\n", dir.c_str());
    return 0;
}
