// Crashes of a process that changes an indexed base in place: a long text
// written in pieces (the append flag), messages rewritten through handles
// opened for reading and writing, set_high_water, and the header merges of
// lock_area and close_area, each with the area locked by the caller or not.
// The child is ended before its k-th file change (the platform's crash
// fault), for every k the scenario makes. The parent then opens the base as
// the next user would, which mends it, and checks: the invariant checker
// finds nothing, no message other than the ones changed is lost or changed
// (judged from the files before and after), every change reported done is
// there, and the one change in flight is as it was before the call or as the
// call left it. A message written after the crash must then be stored.
// The same changes, run to the end under strace, write the base's files
// only inside the region lock and after a journal write of their batch.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/common/test_hooks.h"
#include "support/alloc_hooks.h"
#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_soundness.h"
#include "support/base_writer.h"
#include "support/file_size.h"
#include "support/temp_dir.h"

using namespace testing_support;
namespace pf = tessaly::platform;

namespace {

constexpr int kExisting = 4;
constexpr std::uint32_t kPiece = 40;
constexpr std::uint32_t kPieces = 3;

std::string original_text(int k) { return "message " + std::to_string(k) + " as it was first written, long enough\r"; }
std::string rewritten_text(int k) { return "message " + std::to_string(k) + " again\r"; }
// A text of three pieces, the last ending in CR.
std::string long_text(int k) {
    std::string t = "message " + std::to_string(k) + " in pieces ";
    t.resize(kPiece * kPieces - 1, 'x');
    return t + "\r";
}

// What the child did, one line per change that returned 0.
using Say = std::function<void(const std::string &)>;

struct Scenario {
    const char *name;
    bool locked;
    // The path the child opens the base by: another spelling of it makes the
    // header merges publish the base name.
    bool other_spelling;
    void (*body)(AreaHandle *area, const Say &say);
    // "" when the base after the crash follows from what was said and from
    // before, in flight being true when the child was ended.
    std::string (*judge)(const BaseView &before, const BaseView &after, const std::set<std::string> &said,
                         bool crashed);
};

// ---- the changes ----

void append_long_texts(AreaHandle *area, const Say &say) {
    const AreaOperations *ops = area->operations;
    for (int k = kExisting + 1; k <= kExisting + 2; ++k) {
        const std::string text = long_text(k);
        const MessageHeader h = make_header("Writer", "Reader", "s" + std::to_string(k));
        MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
        if (msg == nullptr) _exit(2);
        bool ok = ops->write_msg(msg, 0, &h, text.data(), kPiece, kPiece * kPieces, 0, nullptr) == 0;
        for (std::uint32_t p = 1; ok && p < kPieces; ++p)
            ok = ops->write_msg(msg, 1, nullptr, text.data() + p * kPiece, kPiece, 0, 0, nullptr) == 0;
        if (ops->close_msg(msg) != 0 || !ok) _exit(2);
        say("w " + std::to_string(k));
    }
    // A text stopped short of its total: close_msg ends it with a zero.
    MessageHandle *msg = ops->open_msg(area, MODE_CREATE, 0);
    const MessageHeader h = make_header("Writer", "Reader", "short");
    if (msg == nullptr || ops->write_msg(msg, 0, &h, "message 99 cut", 14, 60, 0, nullptr) != 0 ||
        ops->write_msg(msg, 1, nullptr, " short", 6, 30, 0, nullptr) != 0 || ops->close_msg(msg) != 0)
        _exit(2);
    say("w 99");
}

void rewrite_messages(AreaHandle *area, const Say &say) {
    const AreaOperations *ops = area->operations;
    for (int k = 1; k <= kExisting; ++k) {
        MessageHandle *msg = ops->open_msg(area, MODE_READ_WRITE, static_cast<std::uint32_t>(k));
        if (msg == nullptr) _exit(2);
        const MessageHeader h = make_header("Writer", "Rewritten", "r" + std::to_string(k));
        const std::string text = rewritten_text(k);
        const auto n = static_cast<std::uint32_t>(text.size());
        const bool ok = ops->write_msg(msg, 0, &h, text.data(), n, n, 0, nullptr) == 0;
        if (ops->close_msg(msg) != 0 || !ok) _exit(2);
        say("r " + std::to_string(k));
    }
}

void set_marks(AreaHandle *area, const Say &say) {
    for (std::uint32_t n = 1; n <= kExisting; ++n) {
        if (area->operations->set_high_water(area, n) != 0) _exit(2);
        say("h " + std::to_string(n));
    }
}

void read_only(AreaHandle *area, const Say &) {
    if (!read_message(area, 1).ok) _exit(2);
}

// ---- the judgements ----

// The message texts the index names, in order.
std::vector<std::string> texts_of(const BaseView &v) {
    std::vector<std::string> texts;
    for (std::uint32_t n = 0; n < v.header.message_count && n < v.entries.size(); ++n)
        texts.push_back(v.text_of(v.entries[n].frame_offset));
    return texts;
}

std::string judge_appends(const BaseView &before, const BaseView &after, const std::set<std::string> &said,
                          bool crashed) {
    if (std::string j = judge_change(before, after, false, 3); !j.empty()) return j;
    const std::vector<std::string> texts = texts_of(after);
    int partial = 0;
    for (std::size_t n = kExisting; n < texts.size(); ++n) {
        const std::string &t = texts[n];
        const int k = std::atoi(t.c_str() + 8);
        const std::string full = k == 99 ? std::string("message 99 cut short") + std::string(40, '\0') : long_text(k);
        if (t == full) continue;
        if (said.count("w " + std::to_string(k))) return "message " + std::to_string(k) + " reported whole is not";
        // As the calls before the one in flight left it: whole pieces, the
        // rest zero, the last byte zero.
        bool before_or_after = false;
        for (std::uint32_t pieces = 1; pieces < kPieces && k != 99; ++pieces) {
            std::string expected = full.substr(0, pieces * kPiece);
            expected.resize(full.size(), '\0');
            before_or_after = before_or_after || t == expected;
        }
        if (k == 99) before_or_after = t == std::string("message 99 cut") + std::string(46, '\0');
        if (!before_or_after) return "message " + std::to_string(k) + " is half written: " + t;
        ++partial;
    }
    if (partial > (crashed ? 1 : 0)) return std::to_string(partial) + " messages in the middle of their text";
    return {};
}

std::string judge_rewrites(const BaseView &before, const BaseView &after, const std::set<std::string> &said,
                           bool crashed) {
    if (after.header.message_count != before.header.message_count) return "the count changed";
    const std::vector<std::string> texts = texts_of(after);
    int between = 0;
    for (int k = 1; k <= kExisting; ++k) {
        const std::uint32_t frame = after.entries[static_cast<std::size_t>(k - 1)].frame_offset;
        const std::string &t = texts[static_cast<std::size_t>(k - 1)];
        const bool to_new = after.to_of(frame) == "Rewritten";
        const bool done = said.count("r " + std::to_string(k)) != 0;
        if (to_new && t == rewritten_text(k)) continue; // as the rewrite left it
        if (done) return "message " + std::to_string(k) + " reported rewritten is not";
        if (!to_new && t == original_text(k)) continue; // as it was
        // The write made, close_msg's new length not yet: the new text
        // over the old one, read at the old length.
        std::string mid = original_text(k);
        mid.replace(0, rewritten_text(k).size(), rewritten_text(k));
        if (!(to_new && t == mid)) return "message " + std::to_string(k) + " half rewritten: " + t;
        ++between;
    }
    if (between > (crashed ? 1 : 0)) return std::to_string(between) + " messages between two calls";
    return {};
}

std::string judge_marks(const BaseView &before, const BaseView &after, const std::set<std::string> &said,
                        bool crashed) {
    if (std::string j = judge_change(before, after, false, 0); !j.empty()) return j;
    std::uint32_t last = 0;
    for (std::uint32_t n = 1; n <= kExisting; ++n)
        if (said.count("h " + std::to_string(n))) last = n;
    const auto uid_of = [&](std::uint32_t n) { return n == 0 ? 0 : after.entries[n - 1].uid; };
    const std::uint32_t mark = after.header.high_water_uid;
    if (mark == uid_of(last) || (crashed && last < kExisting && mark == uid_of(last + 1))) return {};
    return "high-water uid " + std::to_string(mark) + " after mark " + std::to_string(last) + " was set";
}

std::string judge_merge(const BaseView &before, const BaseView &after, const std::set<std::string> &,
                        bool crashed) {
    if (std::string j = judge_change(before, after, false, 0); !j.empty()) return j;
    const bool renamed = after.header.base_name != before.header.base_name;
    if (!crashed && !renamed) return "the base name was not published";
    std::string now = after.data.substr(0, 256), was = before.data.substr(0, 256);
    now.replace(base_layout::kBaseName, 80, 80, '\0');
    was.replace(base_layout::kBaseName, 80, 80, '\0');
    if (now != was) return "the header changed beyond its name";
    return {};
}

const Scenario kScenarios[] = {
    {"long texts appended", false, false, append_long_texts, judge_appends},
    {"long texts appended in a locked batch", true, false, append_long_texts, judge_appends},
    {"messages rewritten in place", false, false, rewrite_messages, judge_rewrites},
    {"messages rewritten in place in a locked batch", true, false, rewrite_messages, judge_rewrites},
    {"high-water marks set", false, false, set_marks, judge_marks},
    {"high-water marks set in a locked batch", true, false, set_marks, judge_marks},
    {"close_area's merge", false, true, read_only, judge_merge},
    {"lock_area's merge", true, true, read_only, judge_merge},
};

void make_base(const std::string &path) {
    BaseFixture fx(path);
    for (int k = 1; k <= kExisting; ++k) {
        FixtureMessage m;
        m.subject = "s" + std::to_string(k);
        m.text = original_text(k);
        fx.add_message(m);
    }
    fx.write(path);
}

// The path the base is opened by: with another spelling, the directory,
// "." and the name.
std::string name_for(const std::string &path, const Scenario &s) {
    const std::size_t slash = path.rfind('/');
    return s.other_spelling ? path.substr(0, slash) + "/." + path.substr(slash) : path;
}

// The child: the scenario's changes, reported on the pipe report; ended
// before file change crash_at (0: never).
[[noreturn]] void child(const std::string &path, const Scenario &s, int report, long crash_at) {
    const Say say = [report](const std::string &line) {
        const std::string l = line + "\n";
        if (::write(report, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
    };
    start_default_library();
    AreaHandle *area = open_area(name_for(path, s).c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) _exit(2);
    if (crash_at > 0) pf::inject_fault(pf::FaultKind::kCrash, crash_at, false);
    if (s.locked && area->operations->lock_area(area) != 0) _exit(2);
    s.body(area, say);
    if (s.locked && area->operations->unlock_area(area) != 0) _exit(2);
    if (area->operations->close_area(area) != 0) _exit(2);
    _exit(0);
}

// The child ended before file change crash_at: true when it was; the
// changes it reported in *said.
bool run_child(const std::string &path, const Scenario &s, long crash_at, std::set<std::string> *said,
               std::string *failure) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(path, s, fds[1], crash_at);
    }
    ::close(fds[1]);
    std::string all;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        said->insert(all.substr(at, end - at));
    int status = 0;
    waitpid(pid, &status, 0);
    const bool crashed = WIFEXITED(status) && WEXITSTATUS(status) == pf::kCrashExitStatus;
    if (!crashed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        *failure = "the child failed without a crash, status " + std::to_string(status);
    return crashed;
}

// "" when the base, mended by the next user, is sound, follows from before
// and takes a new message.
std::string audit(const std::string &path, const Scenario &s, const BaseView &before,
                  const std::set<std::string> &said, bool crashed) {
    start_default_library();
    AreaHandle *area = open_area(name_for(path, s).c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == nullptr) return "the base does not open";
    if (area->operations->close_area(area) != 0) return "the base does not close";
    if (std::string c = check_base(path); !c.empty()) return "inconsistent: " + c;
    const BaseView after = read_base(path);
    if (std::string j = s.judge(before, after, said, crashed); !j.empty()) return j;
    area = open_area(name_for(path, s).c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
    NewMessage m;
    m.text = "message 100 after the crash\r";
    const int written = write_message(area, m);
    area->operations->close_area(area);
    if (written != 0) return "a later write fails, lib_error " + std::to_string(lib_error);
    if (std::string c = check_base(path); !c.empty()) return "inconsistent after a later write: " + c;
    return {};
}

TEST(BaseInPlaceCrash, EndedBeforeEveryFileChange) {
    TempDir dir;
    const std::string path = dir.file("base");
    for (const Scenario &s : kScenarios) {
        long k = 1;
        std::string problem;
        for (;; ++k) {
            SCOPED_TRACE(std::string(s.name) + ", ended before file change " + std::to_string(k));
            make_base(path);
            const BaseView before = read_base(path);
            std::set<std::string> said;
            std::string failure;
            const bool crashed = run_child(path, s, k, &said, &failure);
            // A scenario that fails ends; the others still run.
            problem = failure.empty() ? audit(path, s, before, said, crashed) : failure;
            EXPECT_EQ("", problem);
            if (!crashed || !problem.empty()) break;
        }
        if (problem.empty()) std::printf("%s: %ld crash points, all recovered\n", s.name, k - 1);
        EXPECT_GT(k, 2) << s.name;
    }
}

// ---- the order of the file calls ----

// "" when, in an strace -y log of one process, every write to the base's
// two files lies inside a held region lock and after a journal write of the
// same batch; growth of the data file past its length when the batch began
// needs none (those bytes are no part of the base until the batch says so).
// Otherwise the first call that breaks it.
// One traced call on a file: name(fd<file>, args) = result.
struct TracedCall {
    std::string name, file, args;
    long result = 0;
};

// False for a line that is no call on a file descriptor with a path.
bool parse_call(const std::string &line, TracedCall *c) {
    std::size_t at = line.find_first_not_of("0123456789 "); // an optional pid
    const std::size_t open = line.find('(', at);
    const std::size_t lt = line.find('<', open);
    const std::size_t gt = line.find(">, ", lt);
    const std::size_t equals = line.rfind(") = ");
    if (at == std::string::npos || open == std::string::npos || lt == std::string::npos ||
        gt == std::string::npos || equals == std::string::npos || equals < gt ||
        line.find_first_not_of("0123456789", open + 1) != lt)
        return false;
    c->name = line.substr(at, open - at);
    c->file = line.substr(lt + 1, gt - lt - 1);
    c->args = line.substr(gt + 3, equals - gt - 3);
    c->result = std::strtol(line.c_str() + equals + 4, nullptr, 10);
    return true;
}

std::string check_trace(const std::string &log, std::uint64_t data_length) {
    std::istringstream lines(log);
    bool held = false, journaled = false;
    std::uint64_t batch_length = 0;
    int writes = 0;
    for (std::string line; std::getline(lines, line);) {
        TracedCall c;
        if (!parse_call(line, &c)) continue;
        const std::string &name = c.name, &file = c.file, &args = c.args;
        const long result = c.result;
        const auto is = [&](const char *suffix) {
            return file.size() > 4 && file.compare(file.size() - 4, 4, suffix) == 0;
        };
        if (name == "fcntl" && is(".fbd") && args.find("F_OFD_SETLK") != std::string::npos &&
            args.find("l_start=0, l_len=1") != std::string::npos && result == 0) {
            held = args.find("F_UNLCK") == std::string::npos;
            journaled = false;
            batch_length = data_length;
            continue;
        }
        const bool writes_bytes = name == "pwrite64" || name == "pwritev" || name == "pwritev2" || name == "write";
        if (!writes_bytes && name != "ftruncate") continue;
        if (is(".fbj") && writes_bytes) journaled = true;
        if (!is(".fbd") && !is(".fbi")) continue;
        ++writes;
        // The offset is the last argument of a positioned write.
        const bool positioned = name != "write" && name != "ftruncate";
        const std::uint64_t at = positioned ? std::strtoull(args.c_str() + args.rfind(", ") + 2, nullptr, 10) : 0;
        const bool growth = positioned && is(".fbd") && at >= batch_length;
        if (is(".fbd") && positioned && result > 0) data_length = std::max<std::uint64_t>(data_length, at + static_cast<std::uint64_t>(result));
        if (is(".fbd") && name == "ftruncate") data_length = std::strtoull(args.c_str(), nullptr, 10);
        if (!held) return "without the lock: " + line;
        if (!journaled && !growth) return "before any journal write of its batch: " + line;
    }
    return writes == 0 ? "no write of the base traced" : "";
}

// Runs the scenario's child, without a crash, under strace; its log in
// *log. False when strace cannot trace it here.
bool trace_child(const std::string &path, const Scenario &s, const std::string &log_path, std::string *log) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        raise(SIGSTOP); // until strace holds it
        child(path, s, fds[1], 0);
    }
    ::close(fds[1]);
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    const std::string id = std::to_string(pid);
    const pid_t tracer = fork();
    if (tracer == 0) {
        execlp("strace", "strace", "-y", "-qq", "-s", "0", "-e", "trace=fcntl,pwrite64,pwritev,pwritev2,write,ftruncate",
               "-e", "signal=none", "-o", log_path.c_str(), "-p", id.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Attached once the child's status names a tracer.
    bool attached = false;
    for (int i = 0; i < 500 && !attached; ++i) {
        std::ifstream st("/proc/" + id + "/status");
        for (std::string l; std::getline(st, l);)
            if (l.rfind("TracerPid:", 0) == 0) attached = std::atoi(l.c_str() + 10) != 0;
        if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, attached ? SIGCONT : SIGKILL);
    if (!attached) kill(pid, SIGCONT);
    char buf[512];
    while (::read(fds[0], buf, sizeof buf) > 0) {}
    ::close(fds[0]);
    waitpid(pid, &status, 0);
    int traced = 0;
    waitpid(tracer, &traced, 0);
    if (!attached) return false;
    std::ifstream in(log_path);
    log->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BaseInPlaceCrash, EveryWriteOfTheBaseIsLockedAndJournaledFirst) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const std::string path = dir.file("base");
    for (const Scenario &s : kScenarios) {
        SCOPED_TRACE(s.name);
        make_base(path);
        const std::uint64_t data_length = file_size((path + ".fbd").c_str());
        std::string log;
        if (!trace_child(path, s, dir.file("trace"), &log)) GTEST_SKIP() << "strace cannot trace a child here";
        EXPECT_EQ("", check_trace(log, data_length));
    }
}

} // namespace
