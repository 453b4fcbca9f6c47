// The toolkit's check and pack of indexed bases of 5,000, 50,000 and
// 100,000 messages (1,000,000 too with BENCH_LARGE=1) against one
// sequential read of the same two files by cat. The bases hold texts of 60
// to 600 bytes and every third message killed (so pack has free frames to
// drop). Check and pack run through the library's maintenance calls, each
// in a child process of its own so that its peak memory is its own; cat
// and the toolkit run as programs. Medians of runs on files in the page
// cache, the largest peak memory of the runs beside each. Pack's time
// includes its journal: each step saves and syncs what it overwrites or
// cuts off to NAME.fbj before the base is touched, and the base is synced
// after it.
#include <fcntl.h>
#include <malloc.h>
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

#include "bench/child_runs.h"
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

// A call of the library in a child process: its time from fork to exit,
// its peak memory, and 0 as its exit status when it went as expected.
template <typename Call> bench::Run run_call(Call call) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(call() ? 0 : 1);
    return bench::wait_for_run(pid, start);
}

std::string row(const char *what, const bench::Series &s, double against) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %8.2f ms (%5.2fx) %7.1f MiB%s", what, s.median_ms(), s.median_ms() / against,
                  static_cast<double>(s.peak_kib()) / 1024, s.failed() ? " FAILED" : "");
    return line;
}

void fresh_copy(const std::string &pristine, const std::string &work) {
    for (const char *ext : {".fbd", ".fbi"})
        fs::copy_file(pristine + ext, work + ext, fs::copy_options::overwrite_existing);
}

void measure(const std::string &dir, int n) {
    std::string pristine = dir + "/pristine", work = dir + "/work";
    build_base(pristine, n);
    malloc_trim(0); // the children start from this process's memory
    bench::Series cat, check, pack;
    std::uintmax_t size = fs::file_size(pristine + ".fbd") + fs::file_size(pristine + ".fbi");
    for (int run = 0; run < kRuns; ++run) {
        fresh_copy(pristine, work);
        cat.add(bench::run_program(dir, {"cat", work + ".fbd", work + ".fbi"}, "/dev/null"));
        check.add(run_call([&work] {
            tessaly::Checked report = tessaly::check_area(work, tessaly::Kind::indexed);
            return report.result == MAINT_DONE && report.findings.empty();
        }));
        pack.add(run_call([&work] { return tessaly::pack_area(work, tessaly::Kind::indexed).result == MAINT_DONE; }));
    }
    const double c = cat.median_ms();
    std::printf("%7d messages (%8.1f KB, %d killed): cat %8.2f ms %5.1f MiB | %s | %s\n", n,
                static_cast<double>(size) / 1024.0, n / 3, c, static_cast<double>(cat.peak_kib()) / 1024,
                row("check", check, c).c_str(), row("pack", pack, c).c_str());
#ifdef TESSALY_TOOLKIT_PATH
    // The same through the program, start-up included.
    bench::Series tool_check, tool_pack;
    for (int run = 0; run < kRuns; ++run) {
        fresh_copy(pristine, work);
        tool_check.add(bench::run_program(dir, {TESSALY_TOOLKIT_PATH, "check", "$" + work}, "/dev/null"));
        tool_pack.add(bench::run_program(dir, {TESSALY_TOOLKIT_PATH, "pack", "$" + work}, "/dev/null"));
    }
    std::printf("%7s %s | %s\n", "", row("tessaly check", tool_check, c).c_str(),
                row("tessaly pack", tool_pack, c).c_str());
#endif
}

} // namespace

int main() {
    std::string dir = (fs::temp_directory_path() / ("tessaly-bench-maint-" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    std::printf("check and pack of an indexed base against cat of its two files (medians of %d runs)\n", kRuns);
    std::vector<int> sizes = {5000, 50000, 100000};
    for (int n : bench::large_sizes())
        if (std::find(sizes.begin(), sizes.end(), n) == sizes.end()) sizes.push_back(n);
    for (int n : sizes) measure(dir, n);
    if (!std::getenv("KEEP")) fs::remove_all(dir); else std::printf("%s\n", dir.c_str());
    return 0;
}
