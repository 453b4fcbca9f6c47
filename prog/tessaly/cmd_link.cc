// tessaly link AREA... [--dry-run]: rebuilds the reply fields of every
// message from its MSGID and REPLY kludges.
//
// The fields each store keeps: a base's header holds reply_to and ten
// replies; a message file holds reply_to and one next-reply word (read as
// replies[0]). A message whose REPLY names another's MSGID gets that
// message's number as its reply-to; the parent lists its replies in number
// order, as many as its store keeps (ten in a base, the first one in a
// message file): the header has no field that chains replies to one another.
// The fields are rebuilt, not added to: a link no kludge backs (one left
// stale by a purge renumbering a base) is cleared.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/lock_wait.h"
#include "prog/tessaly/report.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/progress.h"
#include "prog/tessaly/terminal_text.h"
#include "tessaly/maintenance.hpp"

namespace toolkit {

namespace {

constexpr std::size_t kBaseReplies = 10;
constexpr std::size_t kFileReplies = 1;

struct LinkOptions {
    std::vector<std::string> areas;
    bool dry_run = false;
};

// The reply fields of one message.
struct Links {
    std::uint32_t reply_to = 0;
    std::uint32_t replies[kBaseReplies] = {};
    friend bool operator==(const Links &, const Links &) = default;
};

struct Entry {
    std::uint32_t number;
    std::string msgid, reply; // normalised; empty when absent
    Links stored, wanted;
};

// A kludge's value as compared: the text after "NAME:", its runs of blanks
// made one space, without blanks at either end, in lower case (tossers
// differ in the case of a serial number's hex digits).
std::string kludge_value(const std::string &control, const char *name) {
    char *field = get_control_field(control.c_str(), name);
    if (field == nullptr) return {};
    std::string value;
    bool blank = false;
    for (const char *p = field + std::strlen(name); *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= ' ') {
            blank = !value.empty();
            continue;
        }
        if (blank) value += ' ';
        blank = false;
        value += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    free_control_info(field);
    return value;
}

Links links_of(const MessageHeader &h, std::size_t kept) {
    Links l;
    l.reply_to = h.reply_to;
    std::copy_n(h.replies, kept, l.replies);
    return l;
}

std::string describe(const Links &l) {
    std::string s = "reply to ";
    s += l.reply_to != 0 ? "#" + std::to_string(l.reply_to) : std::string("-");
    s += ", replies";
    bool any = false;
    for (std::uint32_t r : l.replies) {
        if (r == 0) continue;
        s += " #" + std::to_string(r);
        any = true;
    }
    if (!any) s += " -";
    return s;
}

// Sets the reply words of a message file in place, leaving every other byte
// as it is: the library's header writer would also rewrite the dates and
// names in its own form. The library refuses a link, a file that is not a
// plain file or has a second name, and words that are no longer those read.
std::optional<std::string> patch_message_file(const std::string &directory, std::uint32_t number, const Links &stored,
                                              const Links &wanted) {
    const auto word = [](std::uint32_t value) { return static_cast<std::uint16_t>(value); };
    return tessaly::set_reply_words(directory, number, word(stored.reply_to), word(stored.replies[0]),
                                    word(wanted.reply_to), word(wanted.replies[0]));
}

// Rewrites the header of a base's message with the wanted reply fields, in
// place, under the lock the caller holds.
bool rewrite_base_header(tessaly::Area &area, std::uint32_t number, const Links &wanted) {
    tessaly::Message m = area.try_open_message(number, tessaly::MessageMode::read_write);
    if (!m) return false;
    MessageHeader h{};
    try {
        h = m.header();
    } catch (const tessaly::Error &) {
        return false;
    }
    h.reply_to = wanted.reply_to;
    std::copy_n(wanted.replies, kBaseReplies, h.replies);
    return m.handle()->area->operations->write_msg(m.handle(), 1, &h, nullptr, 0, 0, 0, nullptr) == 0;
}

class Link {
public:
    explicit Link(bool dry_run) : dry_run_(dry_run) {}
    int status() const { return status_; }

    // name: the area as the command line gives it.
    void area(const std::string &name, const AreaArg &arg) {
        const bool indexed = arg.kind == tessaly::Kind::indexed;
        const bool base = arg.kind != tessaly::Kind::directory;
        // A dry run writes no byte; a directory area is changed byte by
        // byte outside the library, so the library only reads it. A JAM
        // base, like a message file, keeps one reply of its own.
        tessaly::Area area = dry_run_ || !base ? open_area_to_read(arg) : open_area_arg(arg);
        const bool changes_base = !dry_run_ && base;
        explained_ = false;
        if (changes_base && !lock_waiting(area)) {
            report().error({name, {}}, lock_failure(arg.path));
            status_ = STATUS_FAILED;
            return;
        }
        const std::size_t kept = indexed ? kBaseReplies : kFileReplies;
        std::vector<Entry> entries = read_entries(area, kept);
        plan(entries, kept);
        bool named = false;
        for (const Entry &e : entries) {
            if (e.wanted == e.stored) continue;
            if (!named) report().say({name, {}}, "Linking " + arg.path + ":");
            named = true;
            link_one(area, name, arg, e);
        }
        if (changes_base && !finish_changes(area, arg.path)) status_ = STATUS_FAILED;
    }

private:
    // Sets the links of one message (or says it would), with the line for
    // it; a failure in a message file is explained for each file, one in a
    // base once.
    void link_one(tessaly::Area &area, const std::string &name, const AreaArg &arg, const Entry &e) {
        const std::string what = " #" + std::to_string(e.number) + " - " + describe(e.wanted);
        MessageEvent event{{name, e.number}, "would link", "Would link" + what};
        std::optional<std::string> why;
        if (!dry_run_) {
            bool done = false;
            if (arg.kind != tessaly::Kind::directory) {
                done = rewrite_base_header(area, e.number, e.wanted);
                if (!done && !std::exchange(explained_, true)) why = change_refusal(arg);
            } else {
                why = patch_message_file(arg.path, e.number, e.stored, e.wanted);
                done = !why;
            }
            event.result = done ? "linked" : "failed";
            event.line = (done ? "Linked" : "Can't link") + what + (done ? "" : "!");
            event.failed = !done;
            if (!done) status_ = STATUS_FAILED;
        }
        report().message(event);
        if (why) report().error({name, e.number}, *why);
    }

    static std::vector<Entry> read_entries(tessaly::Area &area, std::size_t kept) {
        std::vector<Entry> entries;
        Progress progress("Reading", area.highest());
        for (auto it = area.messages().begin(); it != std::default_sentinel; ++it) {
            progress.update(it.number());
            Entry e{it.number(), {}, {}, {}, {}};
            std::string control;
            try {
                const MessageHeader &h = it->header();
                if (is_directory(area) && it.number() == 1 && is_high_water_message(h)) continue;
                e.stored = links_of(h, kept);
                control = it->control();
            } catch (const tessaly::Error &) {
                continue; // an unreadable message is left alone
            }
            e.msgid = kludge_value(control, "MSGID:");
            e.reply = kludge_value(control, "REPLY:");
            entries.push_back(std::move(e));
        }
        return entries;
    }

    // The wanted fields. A MSGID that several messages carry (a duplicate
    // tossed twice) stands for the lowest-numbered of them; a REPLY that
    // names no message here, or the message itself, links nothing.
    static void plan(std::vector<Entry> &entries, std::size_t kept) {
        std::map<std::string, std::size_t> by_msgid;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!entries[i].msgid.empty()) by_msgid.emplace(entries[i].msgid, i);
        std::vector<std::size_t> filled(entries.size(), 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry &e = entries[i];
            if (e.reply.empty()) continue;
            auto parent = by_msgid.find(e.reply);
            if (parent == by_msgid.end() || parent->second == i) continue;
            Entry &p = entries[parent->second];
            e.wanted.reply_to = p.number;
            if (filled[parent->second] < kept) p.wanted.replies[filled[parent->second]++] = e.number;
        }
    }

    bool dry_run_;
    bool explained_ = false; // why a change of a base failed, said once
    int status_ = STATUS_OK;
};

int run_link(const LinkOptions &o) {
    std::vector<AreaArg> areas;
    for (const std::string &text : o.areas) areas.push_back(parse_area_arg(text));
    Link link(o.dry_run);
    bool failed = false;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        report().working_on(o.areas[i]);
        try {
            link.area(o.areas[i], areas[i]);
        } catch (const std::runtime_error &e) { // tessaly::Error, AwaitsRecovery
            report().error({o.areas[i], {}}, e.what());
            failed = true;
        }
    }
    return failed ? STATUS_FAILED : link.status();
}

} // namespace

void register_link(CLI::App &app) {
    static LinkOptions o;
    CLI::App *cmd = add_command(
        app, "link",
        "Rebuild the reply fields of every message from its MSGID and REPLY kludges: a message whose REPLY "
        "names another's MSGID gets that message's number as its reply-to, and the parent lists its replies "
        "in number order, ten in an indexed base, the first one in a directory area. A link no kludge backs "
        "is cleared; nothing else of a message changes. Prints \"Linked #N - reply to #M, replies #R...\" for "
        "each message changed.",
        [] { return run_link(o); });
    cmd->add_option("AREA", o.areas, "the message areas: directories, $NAME for indexed bases or NAME.jhr for JAM bases")->required();
    cmd->add_flag("--dry-run", o.dry_run, "change nothing; print \"Would link #N - ...\" instead");
}

} // namespace toolkit
