// tessaly purge CONFIG [--dry-run] [--charset NAME]: the purge program's
// run (same configuration file, walk and console lines) with a dry run, no
// limit on the size of a base, and patterns compared by characters.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "prog/vesprill/config.h"
#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/char_match.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/progress.h"
#include "prog/tessaly/terminal_text.h"
#include "tessaly/tessaly.hpp"

namespace toolkit {

namespace {

struct PurgeOptions {
    std::string config;
    bool dry_run = false;
    std::string charset = "auto";
};

// The whole file, or nullopt when it cannot be read as a file.
std::optional<std::string> read_whole(const std::string &path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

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
        : dry_run_(o.dry_run), pattern_cs_(pattern_cs), message_default_(message_default) {}

    int status() const { return status_; }

    void area(const ConfigArea &config) {
        const char *name = config.spec;
        tessaly::Kind kind = tessaly::Kind::directory;
        if (name[0] == '$') {
            ++name;
            kind = tessaly::Kind::indexed;
        }
        tessaly::Area area;
        try {
            // A dry run reads the area as it is and writes no byte of it.
            area = dry_run_ ? open_area_to_read({name, kind}) : tessaly::Area::open(name, kind);
        } catch (const AwaitsRecovery &e) {
            print_line(stderr, std::string("tessaly: ") + e.what());
            status_ = STATUS_FAILED;
            return;
        } catch (const tessaly::Error &) {
            std::printf("Can't open message area `%s'!\n", shown(stdout, name).c_str());
            status_ = STATUS_FAILED;
            return;
        }
        std::printf("Scanning %s:\n", shown(stdout, name).c_str());
        // A dry run takes no lock: locking changes the base.
        if (!dry_run_) area.try_lock(); // the walk runs unlocked if this fails
        walk(config, area);
        if (!dry_run_ && !finish_changes(area, name)) status_ = STATUS_FAILED;
    }

private:
    // Number by number from 1 to the highest, which deletions may lower.
    void walk(const ConfigArea &config, tessaly::Area &area) {
        CharMatcher matcher(config, pattern_cs_);
        Progress progress("Scanning", area.highest());
        std::uint32_t would_delete = 0;
        for (std::uint32_t n = 1; n != 0 && n <= area.highest();) {
            progress.update(n);
            const char *match = test(matcher, area, n);
            if (match == nullptr) {
                ++n;
                continue;
            }
            // Bytes of the configuration or of the message, escaped on a terminal.
            const std::string found = shown(stdout, match);
            if (dry_run_) {
                // Numbered as a real run would print them: in a base the
                // later messages move down onto a deleted one's number.
                std::uint32_t number = area.indexed() ? n - would_delete : n;
                std::printf("Would delete #%ld - Found `%s'\n", printed(number), found.c_str());
                ++would_delete;
                ++n;
            } else if (area.try_kill(n)) {
                std::printf("Nuked #%ld - Found `%s'\n", printed(n), found.c_str());
            } else {
                std::printf("Can't delete #%ld - Found `%s'!\n", printed(n), found.c_str());
                status_ = STATUS_FAILED;
                ++n;
            }
        }
    }

    // The report of the first pattern the message holds, or null; a message
    // that cannot be opened or read holds none, nor does a directory area's
    // high-water mark in 1.msg. The result points into header_ or the
    // configuration.
    const char *test(CharMatcher &matcher, tessaly::Area &area, std::uint32_t n) {
        tessaly::Message msg = area.try_open_message(n);
        if (!msg) return nullptr;
        try {
            header_ = msg.header();
            if (n == 1 && !area.indexed() && is_high_water_message(header_)) return nullptr;
            Charset cs = message_default_ ? message_charset(msg.control(), *message_default_) : pattern_cs_;
            text_.resize(msg.text_length());
            text_.resize(msg.read_text(0, text_));
            return matcher.match(header_, text_, cs);
        } catch (const tessaly::Error &) {
            return nullptr;
        }
    }

    bool dry_run_;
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
    auto bytes = read_whole(o.config);
    if (!bytes) {
        print_line(stderr, "tessaly: cannot read the configuration file " + o.config);
        return STATUS_USAGE;
    }
    // auto: a configuration in valid UTF-8 is UTF-8, any other CP437; each
    // message is read in the code page its kludges name, CP437 without.
    // A named code page is the patterns' and that of messages naming none.
    Charset pattern_cs = named ? *named : is_valid_utf8(*bytes) ? Charset::utf8 : Charset::cp437;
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
        "the letter case of Latin, Greek and Cyrillic letters folded.",
        [] { return run_purge(o); });
    cmd->add_option("CONFIG", o.config, "the configuration file, as vesprill reads it")->required();
    cmd->add_flag("--dry-run", o.dry_run,
                  "delete nothing and change no file; print \"Would delete #N - Found `TEXT'\" for each message "
                  "a real run would delete, numbered as the real run would number it");
    cmd->add_option("--charset", o.charset,
                    "code page of the patterns: cp437, cp850, cp866, latin-1, utf-8, or auto (the default: "
                    "UTF-8 when the file is valid UTF-8, else CP437). Messages are read in the code page their "
                    "CHRS or CODEPAGE kludge names; without one, in the named code page (CP437 for auto)");
}

} // namespace toolkit
