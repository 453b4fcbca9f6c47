// tessaly copy FROM TO [--kind KIND] [--dry-run] [--json]: every message of
// one area appended to another, of any kind, each read back from the target
// and compared with what was meant to be stored, so that every field the
// target kind cannot hold is named.
//
// Numbers: the copies take the target's next numbers in the source's order
// (a directory area never gives number 1, which tossers keep for their
// high-water mark). Reply links are given the target's numbers of the
// messages they name; a link to a message that is not copied (absent,
// deleted, unreadable) is cleared and counted. The numbers are worked out
// before the first write, so that a link may name a later message; the
// target is locked for the whole copy, and a number found taken by another
// program all the same is reported.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/copy_fields.h"
#include "prog/tessaly/copy_target.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/lock_wait.h"
#include "prog/tessaly/progress.h"
#include "prog/tessaly/report.h"
#include "tessaly/maintenance.hpp"

namespace toolkit {

namespace {

struct CopyOptions {
    std::string from, to, kind;
    bool dry_run = false, json = false;
};

std::string messages(std::size_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

const char *kind_text(tessaly::Kind kind) {
    switch (kind) {
    case tessaly::Kind::indexed: return "an indexed base";
    case tessaly::Kind::jam: return "a JAM base";
    case tessaly::Kind::directory: break;
    }
    return "a directory area";
}

// TO as named, of the kind --kind gives where the name leaves it open.
AreaArg target_arg(const CopyOptions &o) {
    AreaArg to = parse_area_arg(o.to);
    if (o.kind.empty()) return to;
    const auto kind = kind_by_name(o.kind);
    if (!kind) throw UsageError("unknown --kind " + o.kind + " (directory, indexed or jam)");
    if (*kind == to.kind) return to;
    const bool named = o.to.starts_with('$') || o.to.ends_with(".jhr");
    if (named || area_exists(to))
        throw UsageError(o.to + " is " + kind_text(to.kind) + (named ? " by its name" : "") + ", not what --kind " +
                         o.kind + " asks for");
    return {o.to, *kind};
}

// The source's messages that are copied: every number that opens, but a
// directory area's high-water-mark message 1. A number that fails for any
// reason but its absence is said and left out.
struct SourceList {
    std::vector<std::uint32_t> numbers;
    std::uint32_t unreadable = 0;
};

SourceList list_source(tessaly::Area &source, const std::string &name) {
    SourceList list;
    Progress progress("Reading", source.highest());
    for (std::uint32_t n = 1; n != 0 && n <= source.highest(); ++n) {
        progress.update(n);
        lib_error = LIB_OK;
        tessaly::Message m = source.try_open_message(n);
        if (!m) {
            if (lib_error != LIB_NOT_FOUND) {
                report().error({name, n}, "cannot read #" + std::to_string(n) + ": " + tessaly::error_text(lib_error) +
                                              "; it is not copied");
                ++list.unreadable;
            }
            continue;
        }
        try {
            if (is_directory(source) && n == 1 && is_high_water_message(m.header())) continue;
        } catch (const tessaly::Error &e) {
            report().error({name, n}, "cannot read #" + std::to_string(n) + ": " + e.what() + "; it is not copied");
            ++list.unreadable;
            continue;
        }
        list.numbers.push_back(n);
    }
    return list;
}

// The message files of a directory area that its listing passed over (a
// file shorter than a message header, a link, a name out of range): not
// messages to the library, so not copied, but never passed over in
// silence. How many were said.
std::uint32_t passed_over_files(const std::string &directory, const std::vector<std::uint32_t> &listed,
                                const std::string &name) {
    namespace fs = std::filesystem;
    std::uint32_t said = 0;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const std::size_t dot = file.find('.');
        if (dot == 0 || dot == std::string::npos || dot > 9 || file.size() != dot + 4) continue;
        std::string ending = file.substr(dot + 1);
        std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ending != "msg" || !std::all_of(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(dot),
                                            [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        const auto number = static_cast<std::uint32_t>(std::stoul(file.substr(0, dot)));
        if (number == 1 || std::binary_search(listed.begin(), listed.end(), number)) continue;
        report().error({name, number}, "cannot read " + file + ": the area does not take it as a message (`tessaly "
                                                               "check` says why); it is not copied");
        ++said;
    }
    return said;
}

// The number the target gives the next new message.
std::uint32_t next_number(const tessaly::Area &target) {
    if (target.indexed()) return target.count() + 1;
    if (is_directory(target)) return std::max<std::uint32_t>(target.highest() + 1, 2);
    return target.highest() + 1;
}

// The number the last write gave (as post finds it).
std::uint32_t written_number(const tessaly::Area &target) {
    if (target.indexed()) return target.count();
    return is_directory(target) ? target.current() : target.highest();
}

// The source's high-water mark as a message number, 0 for none.
std::uint32_t source_mark(tessaly::Area &source, tessaly::Kind kind) {
    if (kind == tessaly::Kind::jam) return 0; // kept by none
    const std::uint32_t mark = source.high_water();
    if (mark == 0 || mark == 0xFFFFFFFFu) return 0;
    if (kind == tessaly::Kind::directory) return mark;
    const std::uint32_t number = source.number_of(mark, tessaly::Lookup::previous);
    return number == 0xFFFFFFFFu ? 0 : number;
}

class Copy {
public:
    Copy(const CopyOptions &o, const AreaArg &from, const AreaArg &to) : o_(o), from_(from), to_(to) {}

    int run() {
        if (auto why = target_name_refusal(to_)) {
            report().error({o_.to, {}}, *why + "; nothing copied");
            return STATUS_FAILED;
        }
        tessaly::Area source = open_source();
        if (!source) return STATUS_FAILED;
        const SourceList list = list_source(source, o_.from);
        failed_ = list.unreadable != 0;
        if (is_directory(source) && passed_over_files(from_.path, list.numbers, o_.from) != 0) failed_ = true;

        std::optional<ScratchDirectory> scratch;
        AreaArg into = to_;
        bool made = false;
        if (o_.dry_run) {
            // The copy is made in a scratch area of the target's kind, read
            // back and thrown away: what it loses is what the target's
            // store loses. TO itself is only read.
            if (area_exists(to_)) open_area_to_read(to_);
            scratch.emplace();
            into = {scratch->path() + "/area", to_.kind};
            create(into);
        } else if (!area_exists(to_)) {
            create(to_);
            made = true;
            report().say({o_.to, {}}, "Created " + std::string(kind_text(to_.kind)) + " " + to_.path);
        }
        tessaly::Area target = open_area_arg(into, /*echo=*/true);
        if (!lock_waiting(target)) {
            report().error({o_.to, {}}, lock_failure(into.path) + "; nothing copied");
            return STATUS_FAILED;
        }
        // A mark left above a directory area's highest message would hide
        // the copies from the tosser's scan (as post settles it).
        if (!o_.dry_run && is_directory(target))
            if (auto failure = settle_high_water(target, into.path)) {
                report().error({o_.to, {}}, *failure + "; nothing copied");
                return STATUS_FAILED;
            }
        const bool target_was_empty = target.count() == 0;
        std::map<std::uint32_t, std::uint32_t> numbers;
        std::uint32_t next = next_number(target);
        for (std::uint32_t n : list.numbers) numbers[n] = next++;

        const bool whole = copy_all(source, target, list.numbers, numbers);
        if (whole) copy_mark(source, target, numbers, target_was_empty);
        if (source.locked()) source.unlock();
        source.close();
        if (!finish_changes(target, o_.to)) failed_ = true;
        summarise(whole);
        if (!whole && made)
            report().error({o_.to, {}}, to_.path + " was made by this copy and holds only the messages copied before "
                                                   "the failure: remove it before copying again");
        if (!o_.dry_run) check_target();
        return failed_ ? STATUS_FAILED : STATUS_OK;
    }

private:
    // FROM under its lock where its store has one, opened as every command
    // that locks it opens it (an indexed base stores in its header the path
    // it was opened by). A dry run, and an area the user may only read
    // (which is said), read it as it is, writing no byte.
    tessaly::Area open_source() {
        if (from_.kind == tessaly::Kind::directory || o_.dry_run) return open_area_to_read(from_);
        if (auto why = change_refusal(from_)) {
            report().error({o_.from, {}}, *why + ": read without its lock");
            return open_area_to_read(from_);
        }
        refuse_non_base(from_);
        tessaly::Area source = open_area_arg(from_);
        if (!lock_waiting(source)) {
            report().error({o_.from, {}}, lock_failure(from_.path) + "; nothing copied");
            return {};
        }
        return source;
    }

    static void create(const AreaArg &area) {
        const tessaly::Changed made = tessaly::create_area(area.path, area.kind);
        if (made.result != MAINT_DONE) throw std::runtime_error(made.lines.at(0));
    }

    // False when a write failed: the copy stops there.
    bool copy_all(tessaly::Area &source, tessaly::Area &target, const std::vector<std::uint32_t> &list,
                  const std::map<std::uint32_t, std::uint32_t> &numbers) {
        Progress progress(o_.dry_run ? "Trying" : "Copying", list.size());
        for (std::uint32_t n : list) {
            progress.update(copied_ + 1);
            tessaly::MessageContents wanted;
            try {
                wanted = source.open_message(n).read();
            } catch (const tessaly::Error &e) {
                report().error({o_.from, n}, "cannot read #" + std::to_string(n) + ": " + e.what() + "; it is not copied");
                failed_ = true;
                continue;
            }
            cleared_ += remap_links(&wanted.header, numbers);
            const std::uint32_t meant = numbers.at(n);
            std::uint32_t number = 0;
            std::vector<std::string> lost;
            try {
                tessaly::Message m = target.try_open_message(0, tessaly::MessageMode::create);
                if (!m) tessaly::fail("making a message");
                m.write(wanted.header, wanted.text, wanted.control);
                number = written_number(target);
                m.close();
                lost = lost_fields(wanted, target.open_message(number).read());
            } catch (const tessaly::Error &e) {
                MessageEvent event{{o_.from, n}, "failed", "Can't copy #" + std::to_string(n) + "!", true};
                event.fields["to_number"] = nullptr;
                report().message(event);
                std::string why = e.what();
                if (auto refusal = change_refusal(to_)) why = *refusal;
                report().error({o_.to, {}}, "cannot write #" + std::to_string(n) + " into " + to_.path + ": " + why +
                                                "; copied before it: " + messages(copied_) + ", not copied after it: " +
                                                messages(list.size() - copied_ - 1));
                failed_ = true;
                return false;
            }
            if (number != meant && !renumbered_) {
                renumbered_ = true;
                failed_ = true;
                report().error({o_.to, number},
                               "another program took number " + std::to_string(meant) + " of " + to_.path +
                                   " during the copy: the reply links of the messages copied from #" +
                                   std::to_string(n) + " on may name the wrong messages");
            }
            ++copied_;
            for (const std::string &field : lost) ++lost_counts_[field];
            announce(n, number, lost);
        }
        return true;
    }

    void announce(std::uint32_t n, std::uint32_t number, const std::vector<std::string> &lost) {
        std::string list;
        for (const std::string &field : lost) list += (list.empty() ? "" : ", ") + field;
        MessageEvent event{{o_.from, n}, o_.dry_run ? "would copy" : "copied", ""};
        if (o_.dry_run)
            event.line = "Would copy #" + std::to_string(n) + (lost.empty() ? "" : "; would lose " + list);
        else
            event.line = "Copied #" + std::to_string(n) + " as #" + std::to_string(number) +
                         (lost.empty() ? "" : "; lost " + list);
        event.fields["to_number"] = o_.dry_run ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(number);
        event.fields["lost"] = lost;
        report().message(event);
    }

    // The source's high-water mark on the copy of the message it names (or
    // of the last copied below it), where the target was empty before:
    // appended messages leave a target's own mark as it is.
    void copy_mark(tessaly::Area &source, tessaly::Area &target, const std::map<std::uint32_t, std::uint32_t> &numbers,
                   bool target_was_empty) {
        const std::uint32_t mark = source_mark(source, from_.kind);
        if (mark == 0) return;
        auto below = numbers.upper_bound(mark);
        if (below == numbers.begin()) return;
        const std::uint32_t number = std::prev(below)->second;
        const std::string at = "#" + std::to_string(mark);
        if (to_.kind == tessaly::Kind::jam) {
            mark_line_ = "the high-water mark (at " + at + ") is lost: a JAM base keeps none";
            return;
        }
        if (!target_was_empty) {
            mark_line_ = "the high-water mark (at " + at + ") is not copied: " + to_.path + " keeps its own";
            return;
        }
        try {
            target.set_high_water(target.indexed() ? target.uid(number) : number);
            mark_line_ = "the high-water mark (at " + at + ") is kept at #" + std::to_string(number);
        } catch (const tessaly::Error &e) {
            report().error({o_.to, {}}, std::string("cannot set the high-water mark: ") + e.what());
            failed_ = true;
        }
    }

    void summarise(bool whole) {
        const Where where{o_.from, {}};
        const std::string done = o_.dry_run ? "Would copy " : whole ? "Copied " : "Copied only ";
        report().say(where, done + messages(copied_) + " from " + from_.path + " to " + to_.path);
        std::string lost;
        for (const auto &[field, count] : lost_counts_)
            lost += (lost.empty() ? "" : ", ") + field + " (" + std::to_string(count) + ")";
        if (!lost.empty())
            report().say(where, std::string(o_.dry_run ? "Would lose" : "Lost") + ", in how many messages: " + lost);
        if (cleared_ != 0)
            report().say(where, "Reply links to messages not copied " + std::string(o_.dry_run ? "would be" : "were") +
                                    " cleared: " + std::to_string(cleared_));
        if (from_.kind != tessaly::Kind::directory && copied_ != 0)
            report().say(where, to_.kind == tessaly::Kind::directory
                                    ? "Unique ids are not kept: a directory area has none"
                                    : "Unique ids are not kept: " + to_.path + " gives its own");
        if (!mark_line_.empty()) report().say(where, "Note: " + mark_line_);
    }

    // The target as the maintenance check finds it: damage fails the copy.
    void check_target() {
        const tessaly::Checked checked = tessaly::check_area(to_.path, to_.kind);
        if (checked.result != MAINT_DONE && checked.result != MAINT_DAMAGED) {
            for (const std::string &line : checked.lines) report().error({o_.to, {}}, "check: " + line);
            failed_ = true;
            return;
        }
        std::size_t damage = 0;
        for (const tessaly::Finding &f : checked.findings) {
            const Where where{o_.to, f.message};
            const std::string line = std::string(f.damage ? "damage" : "warning") +
                                     (f.message ? " at #" + std::to_string(*f.message) : "") + ": " + f.text;
            if (f.damage) {
                ++damage;
                report().error(where, "check of " + to_.path + ": " + line);
            } else {
                report().say(where, "Check of " + to_.path + ": " + line);
            }
        }
        report().say({o_.to, {}}, "Checked " + to_.path + ": " + std::to_string(damage) + " damage, " +
                                      std::to_string(checked.findings.size() - damage) + " warnings");
        if (damage != 0) failed_ = true;
    }

    const CopyOptions &o_;
    AreaArg from_, to_;
    bool failed_ = false, renumbered_ = false;
    std::uint32_t copied_ = 0, cleared_ = 0;
    std::map<std::string, std::uint32_t> lost_counts_;
    std::string mark_line_;
};

int run_copy(const CopyOptions &o) {
    const AreaArg from = parse_area_arg(o.from);
    const AreaArg to = target_arg(o);
    if (same_area(from, to)) throw UsageError(o.from + " and " + o.to + " are the same area: nothing copied");
    if (o.json) report().gather_json();
    report().working_on(o.from);
    return Copy(o, from, to).run();
}

} // namespace

void register_copy(CLI::App &app) {
    static CopyOptions o;
    CLI::App *cmd = add_command(
        app, "copy",
        "Copy every message of FROM to the end of TO, areas of any kinds: header, control information and "
        "text, reply links given TO's numbers. TO is made as `create` makes it when it does not exist, of the "
        "kind its name or --kind gives. Each copy is read back and compared with its original: \"Copied #N as "
        "#M; lost FIELD, ...\" names what TO's kind could not hold, and a summary counts each field. TO is "
        "checked afterwards; damage, a message that could not be read or written, or a link misnumbered gives "
        "exit status 1. The messages of FROM are only read, under its lock (an indexed base stores the path it was "
        "opened by in its header, as every command that locks it does).",
        [] { return run_copy(o); });
    cmd->add_option("FROM", o.from, "the area copied: a directory, $NAME for an indexed base or NAME.jhr for a JAM base")
        ->required();
    cmd->add_option("TO", o.to, "the area copied into, existing or new, named as FROM")->required();
    cmd->add_option("--kind", o.kind, "the kind of a new TO named neither $NAME nor NAME.jhr: directory, indexed or jam")
        ->type_name("KIND");
    cmd->add_flag("--dry-run", o.dry_run,
                  "change nothing: copy into a scratch area of TO's kind under the temporary directory, print "
                  "\"Would copy #N; would lose FIELD, ...\" and remove it");
    cmd->add_flag("--json", o.json,
                  "print one JSON array instead, an object for each message, with the keys area (FROM as given), "
                  "number (in FROM), result (\"copied\", \"would copy\" or \"failed\"), to_number (or null) and "
                  "lost (the names of the fields TO lost)");
}

} // namespace toolkit
