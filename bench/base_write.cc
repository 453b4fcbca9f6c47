// Writing 5,000 messages of about 2 KB into a new indexed base, once with
// the area locked around the whole batch and once letting every write take
// the region lock itself; and, for comparison, SQLite inserting the same
// rows (from, to, subject, text) in one transaction into a new database.
//
//   bench_base_write [messages]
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

// Returns the seconds taken, or a negative value on failure.
double write_base(const std::string &path, const std::vector<Row> &rows, bool lock) {
    const Clock::time_point start = Clock::now();
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_CREATE, AREA_INDEXED);
    if (area == nullptr) return -1;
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
        if (ops->write_msg(msg, 0, &h, r.text.data(), size, size, 0, nullptr) != 0) return -1;
        ops->close_msg(msg);
    }
    if (lock) ops->unlock_area(area);
    if (ops->close_area(area) != 0) return -1;
    return seconds_since(start);
}

#ifdef TESSALY_HAVE_SQLITE3
double write_sqlite(const std::string &file, const std::vector<Row> &rows) {
    const Clock::time_point start = Clock::now();
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return -1;
    sqlite3_stmt *insert = nullptr;
    bool ok = sqlite3_exec(db,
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

void report(const char *what, double seconds, std::size_t messages, std::size_t bytes) {
    if (seconds < 0) {
        std::printf("%-34s failed\n", what);
        return;
    }
    std::printf("%-34s %8.1f ms  %10.0f msgs/s  %7.1f MB/s\n", what, seconds * 1e3,
                static_cast<double>(messages) / seconds,
                static_cast<double>(bytes) / seconds / 1e6);
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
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

    std::printf("%d messages, %.1f MB of header and text\n", count, static_cast<double>(bytes) / 1e6);
    const double locked = write_base((dir / "locked").string(), rows, true);
    report("indexed base, area locked", locked, rows.size(), bytes);
    report("indexed base, not locked", write_base((dir / "unlocked").string(), rows, false),
           rows.size(), bytes);
#ifdef TESSALY_HAVE_SQLITE3
    const double sqlite = write_sqlite((dir / "messages.db").string(), rows);
    report("SQLite, one transaction", sqlite, rows.size(), bytes);
    if (locked > 0 && sqlite > 0)
        std::printf("locked batch / SQLite time: %.2f\n", locked / sqlite);
#else
    std::printf("SQLite comparison skipped: SQLite was not found when this was built\n");
#endif
    close_api();
    std::filesystem::remove_all(dir);
    return 0;
}
