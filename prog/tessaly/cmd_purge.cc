// tessaly purge CONFIG [--dry-run] [--charset NAME]: the purge program's
// run (same configuration file, walk and console lines) with a dry run, no
// limit on the size of a base or a directory area, and patterns compared by characters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "prog/vesprill/config.h"
#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/area_limits.h"
#include "prog/tessaly/char_match.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/input_file.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/progress.h"
#include "prog/tessaly/report.h"
#include "prog/tessaly/terminal_text.h"
#include "tessaly/tessaly.hpp"

namespace toolkit {

namespace {

struct PurgeOptions {
    std::string config;
    bool dry_run = false;
    bool raw = false;
    std::string charset = "auto";
};

// The reader's lists, allocated with malloc.
void free_config(ConfigArea *areas) {
    while (areas != nullptr) {
        ConfigArea *next_area = areas->next;
        for (KillPattern *p = areas->patterns; p != nullptr;) {
            KillPattern *next = p->next;
            std::free(p->text);
            std::free(p);
            p = next;
        }
        std::free(areas->spec);
        std::free(areas);
        areas = next_area;
    }
}

long printed(std::uint32_t n) { return static_cast<long>(static_cast<std::int32_t>(n)); }

class PurgeRun {
public:
    PurgeRun(const PurgeOptions &o, Charset pattern_cs, std::optional<Charset> message_default)
        : dry_run_(o.dry_run), raw_(o.raw), pattern_cs_(pattern_cs), message_default_(message_default) {}

    int status() const { return status_; }

    void area(const ConfigArea &config) {
        const char *name = config.spec;
        tessaly::Kind kind = tessaly::Kind::directory;
        if (name[0] == '$') {
            ++name;
            kind = tessaly::Kind::indexed;
        }
        const AreaArg arg{name, kind};
        tessaly::Area area;
        try {
            // A dry run reads the area as it is and writes no byte of it.
            area = dry_run_ ? open_area_to_read(arg) : open_area_arg(arg);
        } catch (const AwaitsRecovery &e) {
            print_line(stderr, std::string("tessaly: ") + e.what());
            status_ = STATUS_FAILED;
            return;
        } catch (const tessaly::Error &e) {
            std::printf("Can't open message area `%s'!\n", shown(stdout, name).c_str());
            // The purge program's line, and beside it what the limit is for an
            // area beyond it, or the system's reason where it gave one.
            if (dynamic_cast<const AreaTooLarge *>(&e) != nullptr || dynamic_cast<const FileError *>(&e) != nullptr) {
                std::fflush(stdout);
                print_line(stderr, std::string("tessaly: ") + e.what());
            }
            status_ = STATUS_FAILED;
            return;
        }
        if (!report().quiet()) std::printf("Scanning %s:\n", shown(stdout, name).c_str());
        // A dry run takes no lock: locking changes the base.
        if (!dry_run_) area.try_lock(); // the walk runs unlocked if this fails
        walk(config, arg, area);
        if (!dry_run_ && !finish_changes(area, name)) status_ = STATUS_FAILED;
    }

private:
    // Number by number from 1 to the highest, which deletions may lower.
    void walk(const ConfigArea &config, const AreaArg &arg, tessaly::Area &area) {
        CharMatcher matcher(config, pattern_cs_);
        Progress progress("Scanning", area.highest());
        std::uint32_t would_delete = 0;
        bool explained = false; // why a deletion failed, said once
        for (std::uint32_t n = 1; n != 0 && n <= area.highest();) {
            progress.update(n);
            const std::optional<std::string> match = test(matcher, area, n);
            if (!match) {
                ++n;
                continue;
            }
            const std::string found = shown(stdout, *match);
            if (dry_run_) {
                // Numbered as a real run would print them: in a base the
                // later messages move down onto a deleted one's number.
                std::uint32_t number = area.indexed() ? n - would_delete : n;
                if (!report().quiet()) std::printf("Would delete #%ld - Found `%s'\n", printed(number), found.c_str());
                ++would_delete;
                ++n;
            } else if (area.try_kill(n)) {
                if (!report().quiet()) std::printf("Nuked #%ld - Found `%s'\n", printed(n), found.c_str());
            } else {
                std::printf("Can't delete #%ld - Found `%s'!\n", printed(n), found.c_str());
                if (!std::exchange(explained, true))
                    if (auto why = change_refusal(arg)) print_line(stderr, "tessaly: " + *why);
                status_ = STATUS_FAILED;
                ++n;
            }
        }
    }

    // The report of the first pattern the message holds, or nullopt; a
    // message that cannot be opened or read holds none, nor does a
    // directory area's high-water mark in 1.msg.
    std::optional<std::string> test(CharMatcher &matcher, tessaly::Area &area, std::uint32_t n) {
        tessaly::Message msg = area.try_open_message(n);
        if (!msg) return std::nullopt;
        try {
            header_ = msg.header();
            if (n == 1 && !area.indexed() && is_high_water_message(header_)) return std::nullopt;
            Charset cs = message_default_ ? message_charset(msg.control(), *message_default_) : pattern_cs_;
            text_.resize(msg.text_length());
            text_.resize(msg.read_text(0, text_));
            const char *found = matcher.match(header_, text_, cs);
            if (found == nullptr) return std::nullopt;
            return reported(found, cs);
        } catch (const tessaly::Error &) {
            return std::nullopt;
        }
    }

    // What the purge found, in UTF-8 (as stored with --raw): a header field
    // of header_ is in the message's code page, a pattern's text in the
    // configuration's.
    std::string reported(const char *found, Charset message_cs) const {
        for (const auto &[field, size] : {std::pair{header_.to, sizeof header_.to},
                                          std::pair{header_.from, sizeof header_.from},
                                          std::pair{header_.subject, sizeof header_.subject}})
            if (found == field) {
                std::string_view bytes(field, strnlen(field, size));
                return raw_ ? std::string(bytes) : to_utf8(bytes, message_cs);
            }
        return raw_ ? std::string(found) : to_utf8(found, pattern_cs_);
    }

    bool dry_run_, raw_;
    Charset pattern_cs_;
    std::optional<Charset> message_default_;
    MessageHeader header_{};
    std::string text_; // the message's text, its storage reused
    int status_ = STATUS_OK;
};

int run_purge(const PurgeOptions &o) {
    std::optional<Charset> named;
    if (o.charset != "auto") {
        named = charset_by_name(o.charset);
        if (!named) throw UsageError("unknown --charset " + o.charset + " (cp437, cp850, cp866, latin-1, utf-8 or auto)");
    }
    const std::string bytes = read_input_file(o.config, "configuration file");
    // auto: a configuration in valid UTF-8 is UTF-8, any other CP437; each
    // message is read in the code page its kludges name, CP437 without.
    // A named code page is the patterns' and that of messages naming none.
    Charset pattern_cs = named ? *named : is_valid_utf8(bytes) ? Charset::utf8 : Charset::cp437;
    Charset message_default = named ? *named : Charset::cp437;

    ConfigArea *areas = nullptr;
    read_config(o.config.c_str(), &areas);
    PurgeRun run(o, pattern_cs, message_default);
    for (const ConfigArea *a = areas; a != nullptr; a = a->next) run.area(*a);
    free_config(areas);
    return run.status();
}

} // namespace

void register_purge(CLI::App &app) {
    static PurgeOptions o;
    CLI::App *cmd = add_command(
        app, "purge",
        "Delete every message of the configured areas whose To, From, Subject or text holds one of the area's "
        "patterns: the configuration file, walk and console lines of vesprill (\"Scanning\", \"Nuked\", "
        "\"Can't delete\"), with no limit on the size of a base. Patterns are compared by characters, with "
        "the letter case of Latin, Greek and Cyrillic letters folded. The text found is printed in UTF-8: a "
        "header field converted from the message's code page, a pattern from the configuration's.",
        [] { return run_purge(o); });
    cmd->add_option("CONFIG", o.config, "the configuration file, as vesprill reads it")->required();
    cmd->add_flag("--dry-run", o.dry_run,
                  "delete nothing and change no file; print \"Would delete #N - Found `TEXT'\" for each message "
                  "a real run would delete, numbered as the real run would number it");
    cmd->add_flag("--raw", o.raw,
                  "print the text found as stored, in its code page, instead of converted to UTF-8");
    cmd->add_option("--charset", o.charset,
                    "code page of the patterns: cp437, cp850, cp866, latin-1, utf-8, or auto (the default: "
                    "UTF-8 when the file is valid UTF-8, else CP437). Messages are read in the code page their "
                    "CHRS or CODEPAGE kludge names; without one, in the named code page (CP437 for auto)");
}

} // namespace toolkit
