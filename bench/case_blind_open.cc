// What matching names without regard to case costs: opening each of 1000
// message files stored as N.MSG by its exact name and by the name the
// directory store builds (N.msg), and listing "*.msg".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace pf = tessaly::platform;

namespace {

// Fills a new temporary directory with empty files 1.MSG to 1000.MSG, then times opening them all
// under each spelling and listing them once. Both opening passes go through open_all and differ
// only in the format, so the gap between their times is the cost of the other case.
constexpr int kFiles = 1000;

template <typename F> double milliseconds(F &&work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The format takes one int, and the name must fit in 31 characters.
double open_all(const std::string &dir, const char *format) {
    return milliseconds([&] {
        for (int n = 1; n <= kFiles; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, format, n);
            pf::File f = pf::open_file((dir + '/' + name).c_str(), pf::kRead);
            // A missed file would make the pass look faster than it is, so the run stops.
            if (f == pf::kNoFile) std::abort();
            pf::close_file(f);
        }
    });
}

} // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
    // mkdtemp writes the final name into dir itself.
    if (mkdtemp(dir.data()) == nullptr) return 1;
    for (int n = 1; n <= kFiles; ++n) {
        pf::File f = pf::open_file((dir + '/' + std::to_string(n) + ".MSG").c_str(), pf::kReadWrite | pf::kCreate);
        pf::close_file(f);
    }

    std::printf("open %d files by exact name:          %8.2f ms\n", kFiles, open_all(dir, "%d.MSG"));
    std::printf("open %d files by name in other case:  %8.2f ms\n", kFiles, open_all(dir, "%d.msg"));
    int listed = 0;
    double list_ms = milliseconds([&] {
        pf::FindEntry e;
        pf::FindState *s = pf::find_first((dir + "/*.msg").c_str(), 0, &e);
        // find_first already delivers an entry, so it is counted before find_next is asked for
        // another; a null state skips the loop.
        for (int more = s != nullptr ? 0 : 1; more == 0; more = pf::find_next(s, &e)) ++listed;
        pf::find_close(s);
    });
    std::printf("list *.msg (%d entries):            %8.2f ms\n", listed, list_ms);

    std::filesystem::remove_all(dir);
    return 0;
}
