// An indexed base on real files, in a directory of this process's own
// (AREA/), with what an attacker or a dead process may have left beside it.
// The input is
//
//   echo byte, two bytes of placements, journal byte (source in bits 0-1,
//   bit 2 a byte changed afterwards, nth - 1 in bits 3-7), the change's
//   offset (two bytes) and value, eight operation bytes, the data file, "<<fbi>>", the
//   index file, "<<fbj>>", the journal's bytes.
//
// Each of the names base.fbd, base.fbi, base.fbj, base.fbj.damaged and
// base.fbj.foreign gets, by three bits of the placements: nothing (the data
// and index files from the input), a symbolic link to a sentinel file in
// OUTSIDE/, a hard link to it, a FIFO, a directory, a link to a file of
// OUTSIDE/ that does not exist, a plain file (for the set-aside names: an
// earlier set-aside journal; for the base's files: none), or a link to the
// directory OUTSIDE/. The journal byte chooses no journal, the input's
// bytes, or the journal a batch (a write and a kill) leaves when its process
// is killed before the nth change of a file, or when every write from the
// nth on fails; perhaps with one byte changed afterwards. Then two handles
// open (an existing area, one made if missing, one made anew, or read-only),
// lock, walk, kill, write, unlock and close in the order the operation bytes
// give.
//
// Oracles besides the sanitizers and libFuzzer's timeout (no call may block,
// on a FIFO least of all): nothing under OUTSIDE/ is changed, created or
// removed; a set-aside journal (base.fbj.damaged..., base.fbj.foreign...)
// once there stays, with its bytes; no memory block or file descriptor is
// kept after the areas are closed; then a read-only open of the base fails,
// saying why, or gives a walk whose reads report no more than asked and whose
// relative steps move and end; and a base that was sound, its two files
// plain, is sound again once an open has recovered whatever journal it
// finds, unless a byte of that journal was changed (a damaged journal is set
// aside and the files left as the dead batch left them).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/common/test_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "tessaly/tessaly.h"

namespace {

namespace fs = std::filesystem;
using fuzzing::Input;

constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
const char *const kNames[] = {"base.fbd", "base.fbi", "base.fbj", "base.fbj.damaged", "base.fbj.foreign"};
constexpr int kNameCount = 5;

enum class Placement {
    kNothing,
    kSymlink,
    kHardLink,
    kFifo,
    kDirectory,
    kDanglingLink,
    kPlainFile,
    kDirectoryLink,
};

enum class JournalSource { kNone, kInput, kKilledBatch, kFailingBatch };

// The process's directory, made on the first input and removed at exit
// (never freed: the handler at exit still needs it).
struct Places {
    std::string root, area, outside, base;
};

const Places &places() {
    static const Places *const p = [] {
        char pattern[] = "/tmp/fuzz_base_files.XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        const std::string root = pattern;
        auto *made = new Places{root, root + "/AREA", root + "/OUTSIDE", root + "/AREA/base"};
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(places().root, ec);
        });
        return made;
    }();
    return *p;
}

void put_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good(), "fixture %s not written", path.c_str());
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything under dir, by name: its type, and for a plain file its bytes,
// inode and time of last change.
std::map<std::string, std::string> tree_state(const std::string &dir) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        const std::string path = it->path().string();
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string s = std::to_string(st.st_mode) + "/" + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode))
            s += "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + "/" + file_bytes(path);
        if (S_ISLNK(st.st_mode)) s += "/" + fs::read_symlink(it->path(), ec).string();
        state[fs::relative(it->path(), dir).string()] = s;
    }
    return state;
}

// The set-aside journals in the area, with their bytes.
std::map<std::string, std::string> set_aside_now() {
    std::map<std::string, std::string> found;
    for (const auto &e : fs::directory_iterator(places().area)) {
        const std::string name = e.path().filename().string();
        if ((name.starts_with("base.fbj.damaged") || name.starts_with("base.fbj.foreign")) &&
            e.is_regular_file() && !e.is_symlink())
            found[name] = file_bytes(e.path().string());
    }
    return found;
}

void check_set_aside_kept(std::map<std::string, std::string> *known) {
    for (const auto &[name, bytes] : *known) {
        const std::string path = places().area + "/" + name;
        FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(path)), "set-aside journal %s removed", name.c_str());
        FUZZ_CHECK(file_bytes(path) == bytes, "set-aside journal %s changed", name.c_str());
    }
    for (const auto &[name, bytes] : set_aside_now()) known->emplace(name, bytes);
}

int open_descriptors() {
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

void place(const std::string &name, Placement how, const std::string &sentinel_bytes) {
    const Places &p = places();
    const std::string path = p.area + "/" + name;
    const std::string sentinel = p.outside + "/" + name;
    int result = 0;
    switch (how) {
    case Placement::kNothing:
        return;
    case Placement::kSymlink:
    case Placement::kHardLink:
        put_file(sentinel, sentinel_bytes);
        fs::remove(path);
        result = how == Placement::kSymlink ? symlink(sentinel.c_str(), path.c_str())
                                            : link(sentinel.c_str(), path.c_str());
        break;
    case Placement::kFifo:
        fs::remove(path);
        result = mkfifo(path.c_str(), 0666);
        break;
    case Placement::kDirectory:
        fs::remove(path);
        result = mkdir(path.c_str(), 0777);
        break;
    case Placement::kDanglingLink:
        fs::remove(path);
        result = symlink((p.outside + "/missing-" + name).c_str(), path.c_str());
        break;
    case Placement::kPlainFile:
        // An earlier set-aside journal; the base's own files: none at all.
        if (name.find(".fbj.") != std::string::npos) put_file(path, sentinel_bytes);
        else fs::remove(path);
        return;
    case Placement::kDirectoryLink:
        fs::remove(path);
        result = symlink(p.outside.c_str(), path.c_str());
        break;
    }
    FUZZ_CHECK(result == 0, "placing %s: %s", name.c_str(), std::strerror(errno));
}

// A message written into the area: number 0 a new one.
void write_message(AreaHandle *area, std::uint32_t number) {
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_CREATE, number);
    if (msg == nullptr) return;
    MessageHeader header{};
    std::strcpy(header.from, "Fuzz Writer");
    std::strcpy(header.to, "Reader");
    std::strcpy(header.subject, "Written");
    const char text[] = "A written message.\r";
    const char control[] = "\x01MSGID: 1:2/3 4";
    ops->write_msg(msg, 0, &header, text, sizeof text - 1, sizeof text - 1, sizeof control, control);
    ops->close_msg(msg);
}

// The most messages a walk looks at: enough for every message the files
// could hold (each takes a frame and a message header in the data file).
std::uint32_t most_messages() {
    std::error_code ec;
    const auto size = fs::file_size(places().base + ".fbd", ec);
    return ec ? 64u : static_cast<std::uint32_t>(size / 266 + 2);
}

// Reads every message by number and then steps forward and back by
// relative numbers: reads report no more than asked, steps move and end.
void walk(AreaHandle *area) {
    const AreaOperations *ops = area->operations;
    const std::uint32_t most = most_messages();
    for (std::uint32_t n = 1; n <= area->highest_msg && n <= most; ++n) {
        MessageHandle *msg = ops->open_msg(area, MODE_READ, n);
        if (msg == nullptr) continue;
        const std::uint32_t length = ops->get_text_length(msg);
        const std::uint32_t room = length < 4096 ? length : 4096;
        auto text = std::make_unique<char[]>(room + 1);
        char control[256];
        MessageHeader header{};
        const std::uint32_t got = ops->read_msg(msg, &header, 0, room, text.get(), sizeof control, control);
        FUZZ_CHECK(got == kFailed || got <= room, "read of %u reported %u", room, got);
        ops->close_msg(msg);
    }
    fuzzing::check_relative_walk(area, most);
}

std::uint16_t area_type(bool echo) { return static_cast<std::uint16_t>(AREA_INDEXED | (echo ? AREA_ECHO : 0)); }

// A batch in one area: a write and a kill.
void batch(bool echo) {
    AreaHandle *area = open_area(places().base.c_str(), AREA_MODE_EXISTING, area_type(echo));
    if (area == nullptr) return;
    area->operations->lock_area(area);
    write_message(area, 0);
    area->operations->kill_msg(area, 1);
    area->operations->unlock_area(area);
    area->operations->close_area(area);
}

// A batch killed before the nth change of a file: it leaves its journal.
void killed_batch(long nth, bool echo) {
    const pid_t child = fork();
    FUZZ_CHECK(child >= 0, "fork: %s", std::strerror(errno));
    if (child == 0) {
        fuzzing::start_library();
        tessaly::platform::inject_fault(tessaly::platform::FaultKind::kCrash, nth, false);
        batch(echo);
        _exit(0);
    }
    int status = 0;
    pid_t waited = -1;
    do waited = waitpid(child, &status, 0); // libFuzzer's timer interrupts it
    while (waited < 0 && errno == EINTR);
    FUZZ_CHECK(waited == child, "waitpid: %s", std::strerror(errno));
    FUZZ_CHECK(WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                     WEXITSTATUS(status) == tessaly::platform::kCrashExitStatus),
               "the killed batch's process ended with status %d", status);
}

// A batch whose writes all fail from the nth on (a disk gone full or away):
// its own undo fails too and leaves the journal.
void failing_batch(long nth, bool echo) {
    fuzzing::start_library();
    tessaly::platform::inject_fault(tessaly::platform::FaultKind::kWrite, nth, true);
    batch(echo);
    tessaly::platform::clear_faults();
    FUZZ_CHECK(fuzzing::library_blocks() == 0, "%ld blocks kept after a failed batch", fuzzing::library_blocks());
    fuzzing::stop_library();
}

// The bytes of a plain journal changed at one place.
void change_journal(std::uint32_t offset, std::uint8_t value) {
    const std::string path = places().base + ".fbj";
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || st.st_nlink != 1) return;
    std::string bytes = file_bytes(path);
    bytes[offset % bytes.size()] ^= static_cast<char>(value != 0 ? value : 0xFF);
    put_file(path, bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    fuzzing::silence_stdout();
    const Places &p = places();
    Input in(bytes, size);
    const bool echo = (in.byte() & 1) != 0;
    const std::uint32_t placements = in.u16();
    const std::uint8_t journal = in.byte();
    const std::uint32_t mutation_offset = in.u16();
    const std::uint8_t mutation_value = in.byte();
    std::uint8_t operations[8];
    for (std::uint8_t &op : operations) op = in.byte();
    const std::string data = in.until("<<fbi>>");
    const std::string index = in.until("<<fbj>>");
    const std::string journal_bytes = in.rest();

    fs::remove_all(p.area);
    fs::remove_all(p.outside);
    fs::create_directories(p.area);
    fs::create_directories(p.outside);
    put_file(p.base + ".fbd", data);
    put_file(p.base + ".fbi", index);
    const bool was_sound = testing_support::check_base(testing_support::view_of(data, index)).empty();
    const std::string natural[kNameCount] = {data, index, journal_bytes, journal_bytes, journal_bytes};
    for (int i = 0; i < kNameCount; ++i)
        place(kNames[i], static_cast<Placement>((placements >> (3 * i)) & 7), natural[i]);
    put_file(p.outside + "/sentinel", "not a base's file\n");
    const auto outside_before = tree_state(p.outside);
    std::map<std::string, std::string> set_aside = set_aside_now();
    const int descriptors = open_descriptors();

    const auto source = static_cast<JournalSource>(journal & 3);
    if (source == JournalSource::kInput && !fs::exists(fs::symlink_status(p.base + ".fbj")))
        put_file(p.base + ".fbj", journal_bytes);
    if (source == JournalSource::kKilledBatch || source == JournalSource::kFailingBatch) {
        const long nth = (journal >> 3) + 1;
        if (source == JournalSource::kKilledBatch) killed_batch(nth, echo);
        else failing_batch(nth, echo);
        if ((journal & 4) != 0) change_journal(mutation_offset, mutation_value);
        check_set_aside_kept(&set_aside);
    }

    fuzzing::start_library();
    AreaHandle *areas[2] = {nullptr, nullptr};
    for (std::uint8_t op : operations) {
        AreaHandle *&area = areas[(op >> 3) & 1];
        const std::uint32_t argument = op >> 4;
        switch (op & 7) {
        case 0:
        case 1:
            if (area == nullptr) {
                const std::uint16_t modes[] = {AREA_MODE_EXISTING, AREA_MODE_EXISTING, AREA_MODE_OPEN_OR_CREATE,
                                               AREA_MODE_CREATE};
                area = open_area(p.base.c_str(), (op & 7) == 0 ? modes[argument & 3] : AREA_MODE_READ_ONLY,
                                 area_type(echo));
            }
            break;
        case 2:
            if (area != nullptr) area->operations->lock_area(area);
            break;
        case 3:
            if (area != nullptr) walk(area);
            break;
        case 4:
            if (area != nullptr) area->operations->kill_msg(area, argument + 1);
            break;
        case 5:
            if (area != nullptr) write_message(area, argument < 8 ? 0 : argument - 7);
            break;
        case 6:
            if (area != nullptr) area->operations->unlock_area(area);
            break;
        case 7:
            if (area != nullptr) area->operations->close_area(area);
            area = nullptr;
            break;
        }
        check_set_aside_kept(&set_aside);
    }
    for (AreaHandle *&area : areas)
        if (area != nullptr) area->operations->close_area(area);
    FUZZ_CHECK(fuzzing::library_blocks() == 0, "%ld blocks kept after close", fuzzing::library_blocks());
    FUZZ_CHECK(open_descriptors() == descriptors, "%d files kept open after close",
               open_descriptors() - descriptors);

    const Placement data_placement = static_cast<Placement>(placements & 7);
    const Placement index_placement = static_cast<Placement>((placements >> 3) & 7);
    const bool journal_changed = (source == JournalSource::kKilledBatch || source == JournalSource::kFailingBatch) &&
                                 (journal & 4) != 0;
    if (was_sound && data_placement == Placement::kNothing && index_placement == Placement::kNothing &&
        !journal_changed) {
        AreaHandle *recovering = open_area(p.base.c_str(), AREA_MODE_EXISTING, area_type(echo));
        if (recovering != nullptr) {
            FUZZ_CHECK(recovering->operations->close_area(recovering) == 0, "close_area: lib_error %u", lib_error);
            const std::string broken = testing_support::check_base(
                testing_support::view_of(file_bytes(p.base + ".fbd"), file_bytes(p.base + ".fbi")));
            FUZZ_CHECK(broken.empty(), "a sound base left unsound: %s", broken.c_str());
        }
    }

    AreaHandle *reader = open_area(p.base.c_str(), AREA_MODE_READ_ONLY, area_type(echo));
    FUZZ_CHECK(reader != nullptr || lib_error != LIB_OK, "a read-only open failed without saying why");
    if (reader != nullptr) {
        walk(reader);
        FUZZ_CHECK(reader->operations->close_area(reader) == 0, "close_area of a read-only area: lib_error %u",
                   lib_error);
    }
    fuzzing::stop_library();
    check_set_aside_kept(&set_aside);
    FUZZ_CHECK(open_descriptors() == descriptors, "%d files kept open after the read-only walk",
               open_descriptors() - descriptors);
    const auto outside_after = tree_state(p.outside);
    for (const auto &[name, state] : outside_before)
        FUZZ_CHECK(outside_after.count(name) != 0 && outside_after.at(name) == state, "OUTSIDE/%s changed or removed",
                   name.c_str());
    for (const auto &[name, state] : outside_after)
        FUZZ_CHECK(outside_before.count(name) != 0, "OUTSIDE/%s created", name.c_str());
    for (const auto &e : fs::directory_iterator(p.root))
        FUZZ_CHECK(e.path() == p.area || e.path() == p.outside, "%s created beside the area",
                   e.path().string().c_str());
    return 0;
}
