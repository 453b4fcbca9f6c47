// Writing 5,000 messages of about 2 KB into a new indexed base, once with
// the area locked around the whole batch, once more so with durability on
// (set_base_durability: synced at unlock_area) and once letting every write
// take the region lock itself; and, for comparison:
// - the floor of "every acknowledged write survives a kill of the process":
//   one pwrite per message (header and text) at the end of a plain file;
// - SQLite inserting the same rows (from, to, subject, text) into a new
//   database in one transaction, with synchronous=OFF (no sync at all, as
//   the locked batch; a kill loses the whole transaction) and with its
//   default synchronous=FULL (a sync at commit), the journal as by default;
// - SQLite in autocommit with WAL, one transaction per row, with
//   synchronous=OFF (each row survives a kill of the process, as with the
//   journal) and NORMAL (also consistent after a power loss).
// The same messages written in pieces of 256 bytes (the first with the
// header and the whole length, the rest with the append flag: each piece a
// change of its own), locked and not, show what a change in place costs.
// Each contender runs in a child process of its own, so that its peak
// memory (printed beside its time) is its own; the rows it writes, made
// before in the parent and shared with the child, count in every one alike. Each round writes every contender once,
// in turn, into new files; the figures are medians.
//
//   bench_base_write [messages] [rounds] [contender]
//
// messages: 5,000 by default; BENCH_LARGE=1 runs 100,000 and 1,000,000 too
// (BENCH_LARGE=N: N too)
// (after the default size, three rounds; the unlocked contenders, which
// take the lock for every write, only up to 20,000). The third argument runs that
// contender alone (for strace -c or perf): locked, durable, unlocked,
// pieces, pieces-unlocked, floor, floor-notes, floor-mapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#ifdef TESSALY_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "bench/child_runs.h"
#include "tessaly/tessaly.h"

namespace {

// The rows are built once and handed unchanged to write_base and write_sqlite in every round, so
// the contenders store the same payload. Both writers time themselves from before the open until
// after the close and return -1 on failure, which Times keeps as a lasting flag. From the medians,
// report prints a line for each contender and ratio compares two of them. The library must be
// opened with open_api before the first write_base, and close_api comes after the last.
struct Row {
    std::string from, to, subject, text;
};

// The fixed seed gives the same rows in every run, so figures from separate runs can be compared.
// A text has 1800 to 2199 bytes of lower-case letters with a carriage return at 70, 141, 212 and
// so on, which makes lines of 70 letters.
std::vector<Row> make_rows(int count) {
    std::mt19937 rng(42);
    std::vector<Row> rows(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Row &r = rows[static_cast<std::size_t>(i)];
        r.from = "Sender " + std::to_string(i % 97);
        r.to = "Receiver " + std::to_string(i % 89);
        r.subject = "Message number " + std::to_string(i);
        r.text.resize(1800 + rng() % 400);
        for (char &c : r.text) c = static_cast<char>('a' + rng() % 26);
        for (std::size_t k = 70; k < r.text.size(); k += 71) r.text[k] = '\r';
    }
    return rows;
}

// Fills a fixed-size header field and keeps it NUL-terminated: at most size - 1 bytes are copied
// over the zeroed field, so a 40-byte string in a 36-byte field keeps its first 35. The size must
// not be 0, because size - 1 would wrap.
void put(char *field, std::size_t size, const std::string &s) {
    std::memset(field, 0, size);
    std::memcpy(field, s.data(), s.size() < size ? s.size() : size - 1);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pieces of a text written in pieces.
constexpr std::uint32_t kPiece = 256;

// Returns the seconds taken, or a negative value on failure. in_pieces:
// each text in pieces of kPiece bytes.
double write_base(const std::string &path, const std::vector<Row> &rows, bool lock,
                  bool durable = false, bool in_pieces = false) {
    const Clock::time_point start = Clock::now();
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
    if (area == nullptr) return -1;
    if (durable && set_base_durability(area, 1) != 0) return -1;
    const AreaOperations *ops = area->operations;
    if (lock && ops->lock_area(area) != 0) return -1;
    for (const Row &r : rows) {
        MessageHeader h{};
        put(h.from, sizeof h.from, r.from);
        put(h.to, sizeof h.to, r.to);
        put(h.subject, sizeof h.subject, r.subject);
        MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
        if (msg == nullptr) return -1;
        const auto size = static_cast<std::uint32_t>(r.text.size());
        const std::uint32_t first = in_pieces ? kPiece : size;
        if (ops->write_msg(msg, 0, &h, r.text.data(), first, size, 0, nullptr) != 0) return -1;
        for (std::uint32_t at = first; at < size; at += kPiece) {
            const std::uint32_t n = size - at < kPiece ? size - at : kPiece;
            if (ops->write_msg(msg, 1, nullptr, r.text.data() + at, n, 0, 0, nullptr) != 0) return -1;
        }
        if (ops->close_msg(msg) != 0) return -1;
    }
    if (lock && ops->unlock_area(area) != 0) return -1;
    if (ops->close_area(area) != 0) return -1;
    return seconds_since(start);
}

// The one-pwrite-per-message floor: each message's header and text in one
// positioned write at the end of a new file.
double write_floor(const std::string &path, const std::vector<Row> &rows) {
    const Clock::time_point start = Clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::string record;
    off_t at = 0;
    for (const Row &r : rows) {
        record.assign(MESSAGE_HEADER_SIZE, '\0');
        std::memcpy(record.data(), r.from.data(), std::min<std::size_t>(r.from.size(), 35));
        std::memcpy(record.data() + 36, r.to.data(), std::min<std::size_t>(r.to.size(), 35));
        std::memcpy(record.data() + 72, r.subject.data(), std::min<std::size_t>(r.subject.size(), 71));
        record += r.text;
        if (pwrite(fd, record.data(), record.size(), at) != static_cast<ssize_t>(record.size())) {
            close(fd);
            return -1;
        }
        at += static_cast<off_t>(record.size());
    }
    return close(fd) == 0 ? seconds_since(start) : -1;
}

// What a journal note per message would cost on top of the floor: the same
// pwrite per message, and a 300-byte record (the size of a locked batch's
// commit segment) per message either written to a second file with a
// pwrite of its own (as the journal is now) or copied into a shared mapping
// of a second file made long enough beforehand (a journal kept in a
// mapping: the pages are the file's in the page cache, so they survive a
// kill of the process as a pwrite's do).
double write_floor_with_notes(const std::string &path, const std::vector<Row> &rows, bool mapped) {
    const Clock::time_point start = Clock::now();
    constexpr std::size_t kNote = 300;
    const std::string notes_path = path + ".notes";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nd = open(notes_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || nd < 0) return -1;
    const std::size_t notes_size = kNote * rows.size();
    void *map = MAP_FAILED;
    if (mapped && (ftruncate(nd, static_cast<off_t>(notes_size)) != 0 ||
                   (map = mmap(nullptr, notes_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, nd, 0)) == MAP_FAILED))
        return -1;
    std::string record;
    char note[kNote] = {};
    off_t at = 0;
    bool ok = true;
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
        const Row &r = rows[i];
        record.assign(MESSAGE_HEADER_SIZE, '\0');
        record += r.text;
        ok = pwrite(fd, record.data(), record.size(), at) == static_cast<ssize_t>(record.size());
        at += static_cast<off_t>(record.size());
        std::memcpy(note, &i, sizeof i);
        if (mapped)
            std::memcpy(static_cast<char *>(map) + i * kNote, note, kNote);
        else
            ok = ok && pwrite(nd, note, kNote, static_cast<off_t>(i * kNote)) == static_cast<ssize_t>(kNote);
    }
    if (map != MAP_FAILED) munmap(map, notes_size);
    ok = close(nd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    return ok ? seconds_since(start) : -1;
}

#ifdef TESSALY_HAVE_SQLITE3
// How SQLite is asked to keep the rows.
struct SqliteMode {
    const char *pragmas; // run before the table is made
    bool one_transaction; // else autocommit: one transaction per row
};

double write_sqlite(const std::string &file, const std::vector<Row> &rows, const SqliteMode &mode) {
    const Clock::time_point start = Clock::now();
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return -1;
    sqlite3_stmt *insert = nullptr;
    bool ok = sqlite3_exec(db, mode.pragmas, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db,
                           "CREATE TABLE messages (id INTEGER PRIMARY KEY, sender TEXT, "
                           "recipient TEXT, subject TEXT, body TEXT)",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
              (!mode.one_transaction || sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO messages (sender, recipient, subject, body) "
                                 "VALUES (?, ?, ?, ?)",
                                 -1, &insert, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
        const Row &r = rows[i];
        sqlite3_bind_text(insert, 1, r.from.data(), static_cast<int>(r.from.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, r.to.data(), static_cast<int>(r.to.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, r.subject.data(), static_cast<int>(r.subject.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, r.text.data(), static_cast<int>(r.text.size()), SQLITE_STATIC);
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && (!mode.one_transaction || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    return ok ? seconds_since(start) : -1;
}
#endif

// A contender run in a child process: its seconds (negative on failure)
// and the child's peak memory.
struct Outcome {
    double seconds = -1;
    long peak_kib = 0;
};

template <typename Write>
Outcome in_child(Write write) {
    Outcome out;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return out;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        LibrarySetup setup{};
        setup.version = 1;
        setup.default_zone = 1;
        double s = open_api(&setup) == 0 ? write() : -1;
        close_api();
        const bool sent = ::write(pipe_ends[1], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
        _exit(sent ? 0 : 1);
    }
    close(pipe_ends[1]);
    double s = -1;
    const bool got = pid > 0 && read(pipe_ends[0], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
    close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got)
        return out;
    out.seconds = s;
    out.peak_kib = usage.ru_maxrss;
    return out;
}

// The times of one contender across the rounds; a failed round counts as failed.
struct Times {
    std::vector<double> seconds;
    long peak_kib = 0;
    bool failed = false;

    void add(const Outcome &o) {
        peak_kib = std::max(peak_kib, o.peak_kib);
        if (o.seconds < 0) failed = true;
        else seconds.push_back(o.seconds);
    }
    double median() const {
        if (failed || seconds.empty()) return -1;
        std::vector<double> t = seconds;
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }
};

void report(const char *what, const Times &times, std::size_t messages, std::size_t bytes) {
    const double seconds = times.median();
    if (times.seconds.empty() && !times.failed) return; // not run
    if (seconds < 0) {
        std::printf("%-40s failed\n", what);
        return;
    }
    std::printf("%-40s %9.1f ms  %9.0f msgs/s  %7.1f MB/s  peak %6.1f MiB\n", what, seconds * 1e3,
                static_cast<double>(messages) / seconds, static_cast<double>(bytes) / seconds / 1e6,
                static_cast<double>(times.peak_kib) / 1024);
}

// A ratio of two medians, with the goal it is held to (0: none).
void ratio(const char *what, const Times &a, const Times &b, double goal = 0) {
    if (a.median() <= 0 || b.median() <= 0) return;
    const double r = a.median() / b.median();
    std::printf("  %-62s %5.2f", what, r);
    if (goal > 0) std::printf("  (goal at most %.2f: %s)", goal, r <= goal ? "met" : "missed");
    std::printf("\n");
}

struct Contenders {
    Times locked, durable, unlocked, pieces, pieces_unlocked, floor, floor_notes, floor_mapped;
    Times sqlite_off, sqlite_full, wal_off, wal_normal;
};

void run_round(const std::filesystem::path &dir, const std::vector<Row> &rows, const std::string &only,
               Contenders &c) {
    auto runs = [&only](const char *name) { return only.empty() || only == name; };
    auto base = [&](const char *name, bool lock, bool durable, bool in_pieces) {
        const std::string path = (dir / name).string();
        return in_child([&] { return write_base(path, rows, lock, durable, in_pieces); });
    };
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (runs("locked")) c.locked.add(base("locked", true, false, false));
    if (runs("durable")) c.durable.add(base("durable", true, true, false));
    if (runs("unlocked") && rows.size() <= 20000) c.unlocked.add(base("unlocked", false, false, false));
    if (runs("pieces")) c.pieces.add(base("pieces", true, false, true));
    if (runs("pieces-unlocked") && rows.size() <= 20000) c.pieces_unlocked.add(base("pieces_unlocked", false, false, true));
    // Each into files of its own: cutting a file written before to 0 (as
    // O_TRUNC would) has ext4 flush the new bytes at close, a cost the
    // floor does not pay.
    const std::string floor_file = (dir / "floor").string();
    const std::string notes_file = (dir / "floor_notes").string();
    const std::string mapped_file = (dir / "floor_mapped").string();
    if (runs("floor")) c.floor.add(in_child([&] { return write_floor(floor_file, rows); }));
    if (runs("floor-notes")) c.floor_notes.add(in_child([&] { return write_floor_with_notes(notes_file, rows, false); }));
    if (runs("floor-mapped")) c.floor_mapped.add(in_child([&] { return write_floor_with_notes(mapped_file, rows, true); }));
#ifdef TESSALY_HAVE_SQLITE3
    auto sqlite = [&](const char *name, SqliteMode mode) {
        const std::string file = (dir / name).string();
        return in_child([&] { return write_sqlite(file, rows, mode); });
    };
    if (only.empty()) {
        c.sqlite_off.add(sqlite("off.db", {"PRAGMA synchronous=OFF", true}));
        c.sqlite_full.add(sqlite("full.db", {"PRAGMA synchronous=FULL", true}));
        c.wal_off.add(sqlite("wal_off.db", {"PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF", false}));
        c.wal_normal.add(sqlite("wal_normal.db", {"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", false}));
    }
#endif
}

void print_results(const Contenders &c, const std::vector<Row> &rows, std::size_t bytes, int rounds,
                   const std::filesystem::path &dir) {
    std::printf("\n%zu messages, %.1f MB of header and text, medians of %d rounds, files in %s\n", rows.size(),
                static_cast<double>(bytes) / 1e6, rounds, dir.parent_path().c_str());
    report("indexed base, area locked", c.locked, rows.size(), bytes);
    report("indexed base, locked, durable", c.durable, rows.size(), bytes);
    report("indexed base, not locked", c.unlocked, rows.size(), bytes);
    report("locked, in 256-byte pieces", c.pieces, rows.size(), bytes);
    report("not locked, in 256-byte pieces", c.pieces_unlocked, rows.size(), bytes);
    report("one pwrite per message (floor)", c.floor, rows.size(), bytes);
    report("floor, and a note pwritten to a 2nd file", c.floor_notes, rows.size(), bytes);
    report("floor, and a note copied to a mapping", c.floor_mapped, rows.size(), bytes);
#ifdef TESSALY_HAVE_SQLITE3
    report("SQLite, one transaction, sync off", c.sqlite_off, rows.size(), bytes);
    report("SQLite, one transaction, sync full", c.sqlite_full, rows.size(), bytes);
    report("SQLite autocommit, WAL, sync off", c.wal_off, rows.size(), bytes);
    report("SQLite autocommit, WAL, sync normal", c.wal_normal, rows.size(), bytes);
#else
    std::printf("SQLite comparison skipped: SQLite was not found when this was built\n");
#endif
    std::printf("ratios:\n");
    ratio("Z8 locked batch / one pwrite per message", c.locked, c.floor, 1.25);
    ratio("floor with notes pwritten / floor", c.floor_notes, c.floor);
    ratio("floor with notes in a mapping / floor", c.floor_mapped, c.floor);
#ifdef TESSALY_HAVE_SQLITE3
    ratio("Z8 locked batch / SQLite one transaction, sync off", c.locked, c.sqlite_off, 1.0);
    ratio("Z8 locked batch / SQLite autocommit WAL, sync off", c.locked, c.wal_off);
    ratio("Z8 locked batch / SQLite autocommit WAL, sync normal", c.locked, c.wal_normal);
    ratio("locked batch / SQLite one transaction, sync full", c.locked, c.sqlite_full);
    ratio("Z9 durable locked batch / SQLite one transaction, sync full", c.durable, c.sqlite_full, 1.0);
#endif
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    const std::string only = argc > 3 ? argv[3] : "";
    if (count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_base_write [messages] [rounds] [contender]\n");
        return 2;
    }
    std::vector<int> sizes{count};
    for (int large : bench::large_sizes())
        if (large > count) sizes.push_back(large);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("bench_base_write." + std::to_string(std::random_device{}()));
    for (int size : sizes) {
        const std::vector<Row> rows = make_rows(size);
        std::size_t bytes = 0;
        for (const Row &r : rows) bytes += r.text.size() + MESSAGE_HEADER_SIZE;
        // The large sizes take seconds a round: three rounds.
        const int these_rounds = size == count ? rounds : std::min(rounds, 3);
        Contenders c;
        for (int round = 0; round < these_rounds; ++round) run_round(dir, rows, only, c);
        print_results(c, rows, bytes, these_rounds, dir);
        std::filesystem::remove_all(dir);
    }
    return 0;
}
