// Several processes share one indexed base: writers add messages (some
// locking the area around batches, writing some messages in pieces and
// replacing earlier ones, some relying on the write's own region lock),
// purgers run the purge program's walk again and again, over the locked
// area or (every other purger) without the lock, and readers walk
// every message, locked (checking each) or not. Afterwards the base must be
// valid and hold exactly the messages written and not purged, intact.
//
// The CI size runs in a few seconds. For a longer run:
//   TESSALY_STRESS_SEEDS=50 TESSALY_STRESS_OPS=300 ./base_stress_test
// (TESSALY_STRESS_SEED picks the first seed; TESSALY_STRESS_WRITERS,
// TESSALY_STRESS_PURGERS and TESSALY_STRESS_READERS the number of processes;
// TESSALY_STRESS_LIMIT the message limit of every other seed.)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/base_internal.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"
#include "tessaly/text.h"

using namespace testing_support;

namespace {

long env_or(const char *name, long fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

struct Settings {
    unsigned seed;
    int writers;
    int purgers;
    int readers;
    int messages;        // per writer
    std::uint32_t limit; // the base's message_limit (protected_count 0); 0: none
    long timeout;        // seconds a seed may take
};

// What identifies a message: its writer and its number there.
struct Key {
    int writer;
    int index;
    bool operator<(const Key &o) const {
        return writer != o.writer ? writer < o.writer : index < o.index;
    }
};

std::string subject_of(const Key &k, bool doomed) {
    std::string s = "w"; // appended piece by piece: gcc's -O3 -Wrestrict misfires on "..." + string
    s += std::to_string(k.writer);
    s += " m";
    s += std::to_string(k.index);
    if (doomed) s += " purge";
    return s;
}

bool parse_subject(const char *subject, Key *k) {
    return std::sscanf(subject, "w%d m%d", &k->writer, &k->index) == 2;
}

// The message a writer writes for a key: everything follows from the seed
// and the key, so any reader can tell whether a message is intact. Bodies
// are digits only, so no pattern matches by chance.
struct Planned {
    std::string to, subject, text;
    bool doomed;
};

Planned plan(unsigned seed, const Key &k) {
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(k.writer) * 104729u +
                     static_cast<unsigned>(k.index));
    Planned p;
    const int doom = static_cast<int>(rng() % 10);
    p.doomed = doom < 3;
    p.to = doom == 0 ? "Spammer" : "All";
    p.subject = subject_of(k, doom == 1);
    const std::size_t length = 1 + rng() % 3000;
    p.text.resize(length);
    for (char &c : p.text) c = static_cast<char>('0' + rng() % 10);
    if (doom == 2) p.text.replace(p.text.size() / 2, 0, "KILLME");
    return p;
}

// The purge program's patterns for this area.
const char *purge_match(const MessageHeader &h, const std::string &text) {
    if (text_search(h.to, "spammer") != nullptr) return h.to;
    if (text_search(h.subject, "PURGE") != nullptr) return h.subject;
    if (text_search(text.c_str(), "killme") != nullptr) return "killme";
    return nullptr;
}

// What a locked walk checks of every message it reads: "" or the problem.
std::string verify(unsigned seed, const MessageHeader &h, const std::string &text) {
    Key k{};
    if (!parse_subject(h.subject, &k)) return std::string("unknown subject '") + h.subject + "'";
    const Planned p = plan(seed, k);
    if (p.subject != h.subject || p.to != h.to) return "header of " + subject_of(k, false) + " differs";
    if (p.text != text) return "text of " + subject_of(k, false) + " differs";
    return {};
}

[[noreturn]] void die(const std::string &role, const std::string &why) {
    std::fprintf(stderr, "%s: %s (lib_error %u)\n", role.c_str(), why.c_str(), lib_error);
    _exit(2);
}

void append_line(const std::string &file, const std::string &line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string l = line + "\n";
    if (fd < 0 || ::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(4);
    ::close(fd);
}

void pause_a_little(std::mt19937 &rng) { usleep(static_cast<useconds_t>(rng() % 300)); }

// A lock that is never granted means another process keeps it: a fault.
class Patience {
public:
    bool lasts() const { return std::chrono::steady_clock::now() - start_ < std::chrono::seconds(20); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void lock_retrying(AreaHandle *area, std::mt19937 &rng) {
    Patience patience;
    while (area->operations->lock_area(area) != 0) {
        if (!patience.lasts()) die("process " + std::to_string(getpid()), "lock_area never granted");
        pause_a_little(rng);
    }
}

// One message through MODE_CREATE: in one call, or in pieces with the
// append flag. Retries while another process holds the region lock.
int write_planned(AreaHandle *area, const Planned &p, bool pieces, std::mt19937 &rng,
                  std::uint32_t number = 0) {
    const MessageHeader h = make_header("Writer", p.to, p.subject);
    const auto total = static_cast<std::uint32_t>(p.text.size());
    for (Patience patience; patience.lasts();) {
        MessageHandle *msg = area->operations->open_msg(area, MODE_CREATE, number);
        if (msg == nullptr) return -1;
        const std::uint32_t first = pieces ? total / 3 : total;
        lib_error = 0;
        int rc = area->operations->write_msg(msg, 0, pieces ? nullptr : &h, p.text.data(), first,
                                             total, 0, nullptr);
        if (rc == 0 && pieces) {
            rc = area->operations->write_msg(msg, 1, nullptr, p.text.data() + first, total / 3,
                                             0, 0, nullptr);
            const std::uint32_t done = first + total / 3;
            if (rc == 0)
                rc = area->operations->write_msg(msg, 1, &h, p.text.data() + done, total - done, 0,
                                                 0, nullptr);
        }
        area->operations->close_msg(msg);
        if (rc == 0) return 0;
        if (lib_error != 0) return -1;
        pause_a_little(rng); // the region lock was busy
    }
    return -1;
}

void run_writer(const std::string &path, const Settings &s, int w, const std::string &report) {
    start_default_library();
    std::mt19937 rng(s.seed * 31u + static_cast<unsigned>(w));
    const std::string role = "writer " + std::to_string(w);
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) die(role, "open_area failed");
    const bool batches = w % 2 == 0;
    std::vector<std::uint32_t> uids; // of this writer's messages so far
    int i = 0;
    while (i < s.messages) {
        const int batch = batches ? 1 + static_cast<int>(rng() % 6) : 1;
        if (batches) lock_retrying(area, rng);
        if (batches && !uids.empty() && rng() % 3 == 0) {
            // Replace an earlier message of this writer, if it is still
            // there, by the same content: it moves to another frame and
            // keeps its number and uid.
            const int j = static_cast<int>(rng() % uids.size());
            const std::uint32_t n = area->operations->uid_to_number(area, uids[j], LOOKUP_EXACT);
            if (n != 0) {
                if (write_planned(area, plan(s.seed, Key{w, j}), false, rng, n) != 0)
                    die(role, "replacing message " + std::to_string(n) + " failed");
                if (area->operations->number_to_uid(area, n) != uids[j])
                    die(role, "a replaced message lost its uid");
            }
        }
        std::vector<std::string> lines;
        for (int b = 0; b < batch && i < s.messages; ++b, ++i) {
            const Key k{w, i};
            const Planned p = plan(s.seed, k);
            // Pieces only under the area lock: between the calls of an
            // unlocked writer the purger may already delete the message.
            const bool pieces = batches && rng() % 3 == 0;
            if (write_planned(area, p, pieces, rng) != 0) die(role, "write failed for " + p.subject);
            const std::uint32_t uid = tessaly::base::data_of(area)->header.next_uid - 1;
            uids.push_back(uid);
            lines.push_back(std::to_string(w) + " " + std::to_string(i) + " " + std::to_string(uid));
        }
        if (batches && area->operations->unlock_area(area) != 0) die(role, "unlock failed");
        // Reported only once the messages are published.
        for (const std::string &l : lines) append_line(report, l);
        if (rng() % 4 == 0) pause_a_little(rng);
    }
    area->operations->close_area(area);
    _exit(0);
}

// The purge program's walk, reading each message whole; kills are reported
// with the key of the message killed. Over the locked area every message
// must read and verify and every kill succeed. Without the lock (a purge
// that could not get it) the base changes under the walk: a message that
// does not open or read is passed over, and a kill may be refused, but one
// that succeeds must have removed the very message tested.
void purge_pass(const std::string &path, const Settings &s, const std::string &report,
                std::mt19937 &rng, bool locked) {
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) die("purger", "open_area failed");
    if (locked) lock_retrying(area, rng);
    for (std::uint32_t n = 1; n <= area->highest_msg;) {
        MessageHandle *msg = area->operations->open_msg(area, MODE_READ, n);
        if (msg == nullptr && !locked) {
            ++n;
            continue;
        }
        if (msg == nullptr) die("purger", "message " + std::to_string(n) + " of a locked area did not open");
        const std::uint32_t length = area->operations->get_text_length(msg);
        std::string text(length < 65536 ? length : 0, '\0');
        MessageHeader h{};
        const bool whole = area->operations->read_msg(msg, &h, 0, static_cast<std::uint32_t>(text.size()),
                                                      text.data(), 0, nullptr) == length;
        area->operations->close_msg(msg);
        const std::string problem = whole ? verify(s.seed, h, text) : "did not read whole";
        if (!problem.empty() && locked) die("purger", "message " + std::to_string(n) + ": " + problem);
        if (!problem.empty() || purge_match(h, text) == nullptr) {
            ++n;
            continue;
        }
        Key k{};
        parse_subject(h.subject, &k);
        if (area->operations->kill_msg(area, n) != 0) {
            if (locked) die("purger", "kill failed");
            ++n;
            continue;
        }
        append_line(report, std::to_string(k.writer) + " " + std::to_string(k.index));
    }
    area->operations->close_area(area);
}

void run_purger(const std::string &path, const Settings &s, int k, const std::string &done_flag,
                const std::string &report) {
    start_default_library();
    std::mt19937 rng(s.seed * 13u + 5u + static_cast<unsigned>(k));
    // Every other purger walks without the lock while the writers run.
    const bool locked = k % 2 == 0;
    while (!path_exists(done_flag)) {
        purge_pass(path, s, report, rng, locked);
        pause_a_little(rng);
    }
    purge_pass(path, s, report, rng, true); // everything written is in the base now
    _exit(0);
}

void run_reader(const std::string &path, const Settings &s, int r, const std::string &done_flag) {
    start_default_library();
    std::mt19937 rng(s.seed * 17u + static_cast<unsigned>(r));
    const std::string role = "reader " + std::to_string(r);
    while (!path_exists(done_flag)) {
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        if (area == nullptr) die(role, "open_area failed");
        const bool locked = rng() % 2 == 0;
        if (locked) lock_retrying(area, rng);
        for (std::uint32_t n = 1; n <= area->highest_msg; ++n) {
            MessageHandle *msg = area->operations->open_msg(area, MODE_READ, n);
            if (msg == nullptr) {
                if (locked) die(role, "message " + std::to_string(n) + " of a locked area did not open");
                continue; // unlocked: the base may be changing under the walk
            }
            const std::uint32_t length = area->operations->get_text_length(msg);
            std::string text(length < 65536 ? length : 0, '\0');
            MessageHeader h{};
            const std::uint32_t got =
                area->operations->read_msg(msg, &h, 0, static_cast<std::uint32_t>(text.size()),
                                           text.data(), 0, nullptr);
            area->operations->close_msg(msg);
            if (!locked) continue;
            if (got != length) die(role, "message " + std::to_string(n) + " did not read whole");
            const std::string problem = verify(s.seed, h, text);
            if (!problem.empty()) die(role, "message " + std::to_string(n) + ": " + problem);
        }
        area->operations->close_area(area);
    }
    _exit(0);
}

std::vector<std::vector<long>> read_report(const std::string &file) {
    std::vector<std::vector<long>> rows;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<long> row;
        long v;
        while (ls >> v) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

// Runs one seed; "" when every invariant held, else the first broken one.
std::string run_seed(const Settings &s) {
    TempDir dir;
    const std::string path = dir.file("shared");
    const std::string done_flag = dir.file("writers-done");
    {
        start_default_library();
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
        if (area == nullptr) return "the base could not be created";
        if (s.limit != 0) set_base_limits(area, s.limit, 0, 0xFFFFFFFFu);
        area->operations->close_area(area);
    }
    std::vector<pid_t> writers, others;
    for (int w = 0; w < s.writers; ++w) {
        const pid_t p = fork();
        if (p == 0) run_writer(path, s, w, dir.file("written-" + std::to_string(w)));
        writers.push_back(p);
    }
    for (int k = 0; k < s.purgers; ++k) {
        const pid_t p = fork();
        if (p == 0) run_purger(path, s, k, done_flag, dir.file("kills-" + std::to_string(k)));
        others.push_back(p);
    }
    for (int r = 0; r < s.readers; ++r) {
        const pid_t p = fork();
        if (p == 0) run_reader(path, s, r, done_flag);
        others.push_back(p);
    }
    std::string problem;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.timeout);
    std::set<pid_t> alive(writers.begin(), writers.end());
    alive.insert(others.begin(), others.end());
    // Waits until none of pids is left; a seed that takes too long is a hang.
    auto reap = [&](const std::vector<pid_t> &pids, const char *what) {
        auto any_left = [&] {
            for (pid_t p : pids)
                if (alive.count(p)) return true;
            return false;
        };
        while (any_left()) {
            int status = 0;
            const pid_t p = waitpid(-1, &status, WNOHANG);
            if (p > 0) {
                alive.erase(p);
                if (problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                    problem = "a process failed (see its message above)";
                continue;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                for (pid_t left : alive) kill(left, SIGKILL);
                while (waitpid(-1, nullptr, 0) > 0) {
                }
                alive.clear();
                if (problem.empty()) problem = std::string("a ") + what + " process hung";
                return;
            }
            usleep(2000);
        }
    };
    reap(writers, "writer");
    write_file(done_flag, "");
    reap(others, "purger or reader");
    if (!problem.empty()) return problem;

    if (std::string c = check_base(path); !c.empty()) return "checker: " + c;

    std::map<Key, std::uint32_t> written; // key -> uid
    std::uint32_t highest_uid = 0;
    for (int w = 0; w < s.writers; ++w) {
        for (const auto &row : read_report(dir.file("written-" + std::to_string(w)))) {
            if (row.size() != 3) return "bad writer report line";
            const Key k{static_cast<int>(row[0]), static_cast<int>(row[1])};
            if (!written.emplace(k, static_cast<std::uint32_t>(row[2])).second) return "a key written twice";
            highest_uid = std::max(highest_uid, static_cast<std::uint32_t>(row[2]));
        }
    }
    if (static_cast<int>(written.size()) != s.writers * s.messages)
        return "writers reported " + std::to_string(written.size()) + " messages";
    std::set<std::uint32_t> uids;
    for (const auto &[k, uid] : written)
        if (!uids.insert(uid).second) return "uid " + std::to_string(uid) + " handed out twice";

    std::set<Key> killed;
    std::vector<std::vector<long>> kill_rows;
    for (int k = 0; k < s.purgers; ++k)
        for (const auto &row : read_report(dir.file("kills-" + std::to_string(k)))) kill_rows.push_back(row);
    for (const auto &row : kill_rows) {
        const Key k{static_cast<int>(row[0]), static_cast<int>(row[1])};
        if (!killed.insert(k).second) return "killed twice: " + subject_of(k, false);
        if (!written.count(k)) return "killed a message never reported written: " + subject_of(k, false);
        if (!plan(s.seed, k).doomed) return "killed a message that does not match: " + subject_of(k, false);
    }

    const BaseView v = read_base(path);
    if (v.header.next_uid <= highest_uid) return "next_uid does not exceed every id handed out";
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) return "the base does not open afterwards";
    std::set<Key> present;
    for (std::uint32_t n = 1; n <= area->msg_count; ++n) {
        const ReadBack r = read_message(area, n);
        std::string bad;
        Key k{};
        if (!r.ok) bad = "does not read";
        else if (!parse_subject(r.header.subject, &k)) bad = "has an unknown subject";
        else if (std::string why = verify(s.seed, r.header, r.text); !why.empty()) bad = why;
        else if (!present.insert(k).second) bad = "is present twice";
        else if (killed.count(k)) bad = "was killed but is present";
        else if (plan(s.seed, k).doomed) bad = "matches the purge but is present";
        else if (written.at(k) != v.entries[n - 1].uid) bad = "has another uid than its writer saw";
        if (!bad.empty()) {
            area->operations->close_area(area);
            return "message " + std::to_string(n) + " " + bad;
        }
    }
    const std::uint32_t count = area->msg_count;
    const std::uint32_t oldest = count != 0 ? v.entries[0].uid : 0xFFFFFFFFu;
    area->operations->close_area(area);
    if (s.limit != 0 && count > s.limit) return "more messages than the limit allows";
    // The limit removes the oldest messages first: only those older than
    // every message still present may be missing.
    for (const auto &[k, uid] : written)
        if (!killed.count(k) && !present.count(k) && (s.limit == 0 || uid > oldest))
            return "lost: " + subject_of(k, false);
    return {};
}

TEST(BaseStress, ProcessesWritingReadingAndPurgingOneBase) {
    const long seeds = env_or("TESSALY_STRESS_SEEDS", 2);
    const unsigned first = static_cast<unsigned>(env_or("TESSALY_STRESS_SEED", 1));
    Settings s{};
    s.writers = static_cast<int>(env_or("TESSALY_STRESS_WRITERS", 4));
    s.purgers = static_cast<int>(env_or("TESSALY_STRESS_PURGERS", 3));
    s.readers = static_cast<int>(env_or("TESSALY_STRESS_READERS", 2));
    s.messages = static_cast<int>(env_or("TESSALY_STRESS_OPS", 60));
    const auto limit = static_cast<std::uint32_t>(env_or("TESSALY_STRESS_LIMIT", 40));
    s.timeout = env_or("TESSALY_STRESS_TIMEOUT", 300);
    for (long i = 0; i < seeds; ++i) {
        s.seed = first + static_cast<unsigned>(i);
        // Every other seed with a message limit, enforced by the writes.
        s.limit = i % 2 == 1 ? limit : 0;
        const std::string problem = run_seed(s);
        ASSERT_EQ(problem, "") << "seed " << s.seed << " (" << s.writers << " writers, "
                               << s.purgers << " purgers, " << s.readers << " readers, "
                               << s.messages << " messages each, limit " << s.limit
                               << "): " << problem;
    }
    std::printf("stress: %ld seeds from %u, %d writers x %d messages, %d purgers, %d readers, "
                "limit %u on every other seed\n",
                seeds, first, s.writers, s.messages, s.purgers, s.readers, limit);
}

} // namespace
