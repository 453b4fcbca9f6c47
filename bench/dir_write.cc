// Writing new messages into a directory area through the library, against
// plain open/write/close of the same bytes under the same names.
//
// For each size (1,000, 5,000, 20,000 and 32,000 messages) and each file
// system (tmpfs under /dev/shm, and the disk under the temporary
// directory), a fresh area is filled through open_msg(MODE_CREATE, 0),
// write_msg and close_msg; the plain run then writes the very bytes the
// library wrote (read back beforehand, so both make identical files) into
// a fresh directory. Median of interleaved rounds; prints the time per
// message, the ratio and how the cost per message grows with the size.
//
//   bench_dir_write [rounds [largest size]]
#include <fcntl.h>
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

#include "bench/mount_info.h"
#include "tessaly/tessaly.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const std::string kText = [] {
    std::string t = "\x01MSGID: 1:123/4 1234abcd\r";
    while (t.size() < 1900) t += "The quick brown fox jumps over the lazy dog while the sysop reads the logs.\r";
    return t + '\0';
}();

// Fills a fresh area with count messages through the library; the time.
double write_library(const fs::path &dir, int count) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto start = Clock::now();
    AreaHandle *area = open_area(dir.c_str(), AREA_MODE_EXISTING, AREA_DIRECTORY);
    if (area == nullptr) std::abort();
    for (int n = 1; n <= count; ++n) {
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, 0);
        if (msg == nullptr) std::abort();
        MessageHeader h{};
        std::snprintf(h.from, sizeof h.from, "Sender %d", n % 97);
        std::strcpy(h.to, "All");
        std::snprintf(h.subject, sizeof h.subject, "Discussion thread %d", n);
        h.origin = NetAddress{1, 123, 4, 0};
        h.destination = NetAddress{1, 280, 1, 0};
        h.date_written = h.date_arrived = DateStamp{(11 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 15};
        const auto size = static_cast<std::uint32_t>(kText.size());
        if (area->operations->write_msg(msg, 0, &h, kText.data(), size, size, 0, nullptr) != 0) std::abort();
        area->operations->close_msg(msg);
    }
    area->operations->close_area(area);
    return ms_since(start);
}

std::vector<std::string> read_back(const fs::path &dir, int count) {
    std::vector<std::string> files;
    for (int n = 1; n <= count; ++n) {
        std::ifstream in(dir / (std::to_string(n) + ".msg"), std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// The same files with open/write/close; the time.
double write_plain(const fs::path &dir, const std::vector<std::string> &files) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto start = Clock::now();
    char name[64];
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::snprintf(name, sizeof name, "%s/%zu.msg", dir.c_str(), i + 1);
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || write(fd, files[i].data(), files[i].size()) != static_cast<ssize_t>(files[i].size()))
            std::abort();
        close(fd);
    }
    return ms_since(start);
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int largest = argc > 2 ? std::atoi(argv[2]) : 32000;
    LibrarySetup setup{};
    setup.version = 1;
    setup.default_zone = 1;
    if (open_api(&setup) != 0) return 1;

    const std::vector<fs::path> roots = {"/dev/shm", fs::temp_directory_path()};
    const int sizes[] = {1000, 5000, 20000, 32000};
    std::printf("directory write: new messages of about 2 KB through the library against open/write/close\n"
                "of the same bytes; median of %d interleaved rounds\n", rounds);
    for (const fs::path &base : roots) {
        if (!fs::is_directory(base)) continue;
        const fs::path root = base / ("bench-dir-write-" + std::to_string(getpid()));
        std::printf("\n%s\n", bench::mount_of(fs::absolute(base).string()).c_str());
        std::printf("  %8s  %12s  %12s  %7s\n", "messages", "library us", "plain us", "ratio");
        double first_per_message = 0;
        for (int count : sizes) {
            if (count > largest) break;
            std::vector<double> library, plain;
            for (int r = 0; r < rounds; ++r) {
                library.push_back(write_library(root / "library", count));
                const std::vector<std::string> files = read_back(root / "library", count);
                plain.push_back(write_plain(root / "plain", files));
                if (read_back(root / "plain", count) != files) {
                    std::fprintf(stderr, "the plain files differ from the library's\n");
                    return 1;
                }
            }
            const double lib_us = median(library) * 1000 / count;
            const double plain_us = median(plain) * 1000 / count;
            if (first_per_message == 0) first_per_message = lib_us;
            std::printf("  %8d  %12.2f  %12.2f  %7.2f   (per-message cost %.2fx the 1,000-message run)\n", count,
                        lib_us, plain_us, lib_us / plain_us, lib_us / first_per_message);
        }
        fs::remove_all(root);
    }
    close_api();
    return 0;
}
