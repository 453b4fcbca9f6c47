// Writing 5,000 messages of about 2 KB into a new indexed base, once with
// the area locked around the whole batch, once more so with durability on
// (set_base_durability: synced at unlock_area) and once letting every write
// take the region lock itself; and, for comparison, SQLite inserting the same
// rows (from, to, subject, text) in one transaction into a new database,
// with synchronous=OFF (no sync at all, as the locked batch) and with its
// default synchronous=FULL (a sync at commit), the journal as by default.
// The same messages written in pieces of 256 bytes (the first with the
// header and the whole length, the rest with the append flag: each piece a
// change of its own), locked and not, show what a change in place costs.
// Each round writes every contender once, in turn, into new files; the
// figures are medians.
//
//   bench_base_write [messages] [rounds] [locked|durable|unlocked|pieces|pieces-unlocked]
//
// The third argument runs that contender alone (for strace -c or perf).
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

#include "tessaly/tessaly.h"

namespace {

struct Row {
    std::string from, to, subject, text;
};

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

#ifdef TESSALY_HAVE_SQLITE3
double write_sqlite(const std::string &file, const std::vector<Row> &rows, bool synchronous) {
    const Clock::time_point start = Clock::now();
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return -1;
    sqlite3_stmt *insert = nullptr;
    bool ok = (synchronous || sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) == SQLITE_OK) &&
              sqlite3_exec(db,
                           "CREATE TABLE messages (id INTEGER PRIMARY KEY, sender TEXT, "
                           "recipient TEXT, subject TEXT, body TEXT)",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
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
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    return ok ? seconds_since(start) : -1;
}
#endif

// The times of one contender across the rounds; a failed round counts as failed.
struct Times {
    std::vector<double> seconds;
    bool failed = false;

    void add(double s) {
        if (s < 0) failed = true;
        else seconds.push_back(s);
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
    if (seconds < 0) {
        std::printf("%-36s failed\n", what);
        return;
    }
    std::printf("%-36s %8.1f ms  %10.0f msgs/s  %7.1f MB/s\n", what, seconds * 1e3,
                static_cast<double>(messages) / seconds, static_cast<double>(bytes) / seconds / 1e6);
}

void ratio(const char *what, const Times &a, const Times &b) {
    if (a.median() > 0 && b.median() > 0) std::printf("  %-44s %.2f\n", what, a.median() / b.median());
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    const std::string only = argc > 3 ? argv[3] : "";
    auto runs = [&only](const char *name) { return only.empty() || only == name; };
    if (count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_base_write [messages] [rounds]\n");
        return 2;
    }
    const std::vector<Row> rows = make_rows(count);
    std::size_t bytes = 0;
    for (const Row &r : rows) bytes += r.text.size() + MESSAGE_HEADER_SIZE;

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("bench_base_write." + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);

    LibrarySetup setup{};
    setup.version = 1;
    setup.default_zone = 1;
    if (open_api(&setup) != 0) return 1;

    Times locked, durable, unlocked, pieces, pieces_unlocked, sqlite_off, sqlite_full;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (runs("locked")) locked.add(write_base((dir / "locked").string(), rows, true));
        if (runs("durable")) durable.add(write_base((dir / "durable").string(), rows, true, true));
        if (runs("unlocked")) unlocked.add(write_base((dir / "unlocked").string(), rows, false));
        if (runs("pieces")) pieces.add(write_base((dir / "pieces").string(), rows, true, false, true));
        if (runs("pieces-unlocked"))
            pieces_unlocked.add(write_base((dir / "pieces_unlocked").string(), rows, false, false, true));
#ifdef TESSALY_HAVE_SQLITE3
        if (only.empty()) {
            sqlite_off.add(write_sqlite((dir / "off.db").string(), rows, false));
            sqlite_full.add(write_sqlite((dir / "full.db").string(), rows, true));
        }
#endif
    }
    std::printf("%d messages, %.1f MB of header and text, medians of %d rounds, files in %s\n", count,
                static_cast<double>(bytes) / 1e6, rounds, dir.parent_path().c_str());
    report("indexed base, area locked", locked, rows.size(), bytes);
    report("indexed base, locked, durable", durable, rows.size(), bytes);
    report("indexed base, not locked", unlocked, rows.size(), bytes);
    report("locked, in 256-byte pieces", pieces, rows.size(), bytes);
    report("not locked, in 256-byte pieces", pieces_unlocked, rows.size(), bytes);
#ifdef TESSALY_HAVE_SQLITE3
    report("SQLite, one transaction, sync off", sqlite_off, rows.size(), bytes);
    report("SQLite, one transaction, sync full", sqlite_full, rows.size(), bytes);
    std::printf("ratios:\n");
    ratio("locked batch / SQLite synchronous=OFF", locked, sqlite_off);
    ratio("locked batch / SQLite synchronous=FULL", locked, sqlite_full);
    ratio("durable locked batch / SQLite synchronous=FULL", durable, sqlite_full);
#else
    std::printf("SQLite comparison skipped: SQLite was not found when this was built\n");
#endif
    close_api();
    std::filesystem::remove_all(dir);
    return 0;
}
