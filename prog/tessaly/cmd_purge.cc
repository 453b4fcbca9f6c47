// tessaly purge CONFIG [--dry-run] [--charset NAME] [--raw] [--json]: the
// purge program's run (its configuration reader, walk and console lines,
// prog/purge) with a dry run, no limit on the size of a base or a directory
// area, patterns compared by characters, and a configuration with an error
// named by line and purging nothing.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "prog/purge/config.h"
#include "prog/purge/walk.h"
#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/area_limits.h"
#include "prog/tessaly/char_match.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/input_file.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/purge_report.h"
#include "prog/tessaly/terminal_text.h"
#include "tessaly/tessaly.hpp"

namespace toolkit {

namespace {

struct PurgeOptions {
    std::string config;
    bool dry_run = false;
    bool raw = false;
    bool json = false;
    std::string charset = "auto";
};

// The toolkit's test of one message: by characters, in the code pages of
// the message and of the configuration.
class CharTest final : public purge::MessageTest {
public:
    // header_fields: the finding's from, to and subject are wanted (JSON).
    CharTest(const ConfigArea &config, tessaly::Area &area, Charset pattern_cs, std::optional<Charset> message_default,
             bool raw, bool header_fields)
        : matcher_(config, pattern_cs), area_(area), pattern_cs_(pattern_cs), message_default_(message_default),
          raw_(raw), header_fields_(header_fields) {}

    // A message that cannot be opened is absent; one that cannot be read
    // holds no pattern, nor does a directory area's high-water mark in 1.msg.
    purge::Tested test(AreaHandle *, std::uint32_t n, purge::Finding &finding) override {
        tessaly::Message msg = area_.try_open_message(n);
        if (!msg) return purge::Tested::absent;
        try {
            header_ = msg.header();
            if (n == 1 && is_directory(area_) && is_high_water_message(header_)) return purge::Tested::kept;
            Charset cs = message_default_ ? message_charset(msg.control(), *message_default_) : pattern_cs_;
            text_.resize(msg.text_length());
            text_.resize(msg.read_text(0, text_));
            const char *found = matcher_.match(header_, text_, cs);
            if (found == nullptr) return purge::Tested::kept;
            // The header fields are reported only in JSON: the console
            // line converts just the field the pattern was found in.
            auto field = [&](const char *f, std::size_t size, std::string &out) {
                if (header_fields_ || f == found) out = field_text(f, size, cs);
            };
            field(header_.from, sizeof header_.from, finding.from);
            field(header_.to, sizeof header_.to, finding.to);
            field(header_.subject, sizeof header_.subject, finding.subject);
            finding.text = found == header_.to        ? finding.to
                           : found == header_.from    ? finding.from
                           : found == header_.subject ? finding.subject
                           : raw_                     ? std::string(found)
                                                      : to_utf8(found, pattern_cs_);
            return purge::Tested::matches;
        } catch (const tessaly::Error &) {
            return purge::Tested::kept;
        }
    }

private:
    // A header field in UTF-8 from the message's code page (as stored with
    // --raw); a pattern's text is in the configuration's.
    std::string field_text(const char *field, std::size_t size, Charset message_cs) const {
        std::string_view bytes(field, strnlen(field, size));
        return raw_ ? std::string(bytes) : to_utf8(bytes, message_cs);
    }

    CharMatcher matcher_;
    tessaly::Area &area_; // the area walked
    Charset pattern_cs_;
    std::optional<Charset> message_default_;
    bool raw_, header_fields_;
    MessageHeader header_{};
    std::string text_; // the message's text, its storage reused
};

// Each configured area opened, walked and closed, its failures counted.
class PurgeRun {
public:
    PurgeRun(const PurgeOptions &o, Charset pattern_cs, std::optional<Charset> message_default, purge::Report &out)
        : dry_run_(o.dry_run), raw_(o.raw), json_(o.json), pattern_cs_(pattern_cs),
          message_default_(message_default), report_(out, !o.json, o.dry_run) {}

    int status() const { return status_; }

    void area(const ConfigArea &config) {
        const purge::AreaSpec spec = purge::parse_area_spec(config);
        const AreaArg arg{spec.name, static_cast<tessaly::Kind>(spec.type)};
        tessaly::Area area = open(spec, arg);
        if (!area) return;
        report_.next_area(arg);
        report_.area_start(spec, *area.handle());
        // A dry run takes no lock: locking changes the base.
        if (!dry_run_) area.try_lock(); // the walk runs unlocked if this fails
        CharTest test(config, area, pattern_cs_, message_default_, raw_, json_);
        const purge::AreaCounts counts = purge::walk_area(area.handle(), test, report_, {dry_run_});
        report_.area_end(spec, counts);
        if (counts.failed != 0) status_ = STATUS_FAILED;
        if (!dry_run_ && !finish_changes(area, arg.path)) status_ = STATUS_FAILED;
    }

private:
    // The area to walk, or none when it cannot be opened (said why).
    tessaly::Area open(const purge::AreaSpec &spec, const AreaArg &arg) {
        try {
            // A dry run reads the area as it is and writes no byte of it.
            return dry_run_ ? open_area_to_read(arg) : open_area_arg(arg);
        } catch (const AwaitsRecovery &e) {
            // No console line (the reason says it all), but an object in the JSON.
            if (json_) report_.cannot_open(spec);
            print_line(stderr, std::string("tessaly: ") + e.what());
        } catch (const tessaly::Error &e) {
            report_.cannot_open(spec);
            // The purge program's line, and beside it what the limit is for an
            // area beyond it, or the system's reason where it gave one.
            if (dynamic_cast<const AreaTooLarge *>(&e) != nullptr || dynamic_cast<const FileError *>(&e) != nullptr) {
                std::fflush(stdout);
                print_line(stderr, std::string("tessaly: ") + e.what());
            }
        }
        status_ = STATUS_FAILED;
        return tessaly::Area();
    }

    bool dry_run_, raw_, json_;
    Charset pattern_cs_;
    std::optional<Charset> message_default_;
    PurgeReport report_;
    int status_ = STATUS_OK;
};

// What is wrong in the configuration, on standard error as FILE:LINE: ...;
// a field word with letters besides T, F, S and B is read as vesprill reads
// it (the others ignored) and only warned of, anything else is an error.
class ConfigErrors final : public ConfigListener {
public:
    explicit ConfigErrors(std::string file) : file_(std::move(file)) {}

    bool any() const { return errors_ != 0; }

    void problem(ConfigProblem problem, const ConfigLine &line) override {
        // The rest of a long line read as a line of its own is not the user's.
        if (line.number == long_line_) return;
        if (problem == ConfigProblem::long_line) long_line_ = line.number;
        const std::string text(line.text), word(line.word);
        std::string message;
        switch (problem) {
        case ConfigProblem::not_an_area_line:
            message = "expected \"area PATH\", a comment or an empty line, found `" + text + "'";
            break;
        case ConfigProblem::area_without_spec: message = "an area line names no area: `" + text + "'"; break;
        case ConfigProblem::pattern_without_text:
            message = "the field word `" + word_of(text) + "' has no text to look for after it";
            break;
        case ConfigProblem::zero_byte: message = "the line holds a zero byte"; break;
        case ConfigProblem::no_field:
            message = "the field word `" + word + "' selects no field (T To, F From, S Subject, B text)";
            if (word_of(word) == "AREA") message += ": an area line needs an empty line before it";
            break;
        case ConfigProblem::other_letters:
            print(line.number, "warning: the field word `" + word +
                                   "' has letters besides T, F, S and B; they are ignored");
            return;
        case ConfigProblem::long_line:
            message = "the line is longer than " + std::to_string(CONFIG_LINE_MAX - 2) + " characters";
            break;
        }
        ++errors_;
        print(line.number, message);
    }

private:
    // The first word of a line, upper-cased as field words are read.
    static std::string word_of(const std::string &line) {
        const std::size_t start = line.find_first_not_of(DELIMITERS);
        if (start == std::string::npos) return "";
        std::string word = line.substr(start, line.find_first_of(DELIMITERS, start) - start);
        for (char &c : word)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return word;
    }

    void print(int number, const std::string &message) const {
        print_line(stderr, file_ + ":" + std::to_string(number) + ": " + message);
    }

    std::string file_;
    int errors_ = 0;
    int long_line_ = 0; // the last line found too long
};

int purge_areas(const PurgeOptions &o, const ConfigArea *areas, Charset pattern_cs, Charset message_default) {
    std::optional<PurgeJson> json;
    std::optional<PurgeLines> lines;
    purge::Report *out = nullptr;
    if (o.json)
        out = &json.emplace(o.dry_run);
    else
        out = &lines.emplace(o.dry_run);
    PurgeRun run(o, pattern_cs, message_default, *out);
    for (const ConfigArea *a = areas; a != nullptr; a = a->next) run.area(*a);
    return run.status();
}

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
    ConfigErrors errors(o.config);
    read_config_text(bytes, &areas, errors);
    // A configuration with an error purges nothing: what it was meant to say is unknown.
    int status = STATUS_USAGE;
    if (!errors.any()) status = purge_areas(o, areas, pattern_cs, message_default);
    free_config(areas);
    return status;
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
        "header field converted from the message's code page, a pattern from the configuration's. A line of "
        "the configuration that cannot be used is named on standard error as FILE:LINE, and nothing is purged "
        "(exit status 2).",
        [] { return run_purge(o); });
    cmd->add_option("CONFIG", o.config, "the configuration file, as vesprill reads it")->required();
    cmd->add_flag("--dry-run", o.dry_run,
                  "delete nothing and change no file; print \"Would delete #N - Found `TEXT'\" for each message "
                  "a real run would delete, numbered as the real run would number it");
    CLI::Option *raw = cmd->add_flag(
        "--raw", o.raw, "print the text found as stored, in its code page, instead of converted to UTF-8");
    cmd->add_flag("--json", o.json,
                  "write one JSON array of one object per area in place of the console lines: area, kind, opened, "
                  "dry_run, kept, deleted, failed, and messages (number, from, to, subject, found, deleted), "
                  "texts in UTF-8")
        ->excludes(raw);
    cmd->add_option("--charset", o.charset,
                    "code page of the patterns: cp437, cp850, cp866, latin-1, utf-8, or auto (the default: "
                    "UTF-8 when the file is valid UTF-8, else CP437). Messages are read in the code page their "
                    "CHRS or CODEPAGE kludge names; without one, in the named code page (CP437 for auto)");
}

} // namespace toolkit
