// tessaly purge CONFIG [--dry-run] [--charset NAME]: the purge program's
// run (same configuration file, walk and console lines) with a dry run, no
// limit on the size of a base or a directory area, and patterns compared by characters.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "prog/purge/config.h"
#include "prog/purge/console_report.h"
#include "prog/purge/walk.h"
#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/area_limits.h"
#include "prog/tessaly/char_match.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/input_file.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/progress.h"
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

// The toolkit's test of one message: by characters, in the code pages of
// the message and of the configuration.
class CharTest final : public purge::MessageTest {
public:
    CharTest(const ConfigArea &config, tessaly::Area &area, Charset pattern_cs, std::optional<Charset> message_default,
             bool raw)
        : matcher_(config, pattern_cs), area_(area), pattern_cs_(pattern_cs), message_default_(message_default),
          raw_(raw) {}

    // A message that cannot be opened is absent; one that cannot be read
    // holds no pattern, nor does a directory area's high-water mark in 1.msg.
    purge::Tested test(AreaHandle *, std::uint32_t n, purge::Finding &finding) override {
        tessaly::Message msg = area_.try_open_message(n);
        if (!msg) return purge::Tested::absent;
        try {
            MessageHeader &header = finding.header;
            header = msg.header();
            if (n == 1 && !area_.indexed() && is_high_water_message(header)) return purge::Tested::kept;
            Charset cs = message_default_ ? message_charset(msg.control(), *message_default_) : pattern_cs_;
            text_.resize(msg.text_length());
            text_.resize(msg.read_text(0, text_));
            const char *found = matcher_.match(header, text_, cs);
            if (found == nullptr) return purge::Tested::kept;
            finding.text = reported(header, found, cs);
            return purge::Tested::matches;
        } catch (const tessaly::Error &) {
            return purge::Tested::kept;
        }
    }

private:
    // What the purge found, in UTF-8 (as stored with --raw): a header field
    // is in the message's code page, a pattern's text in the configuration's.
    std::string reported(const MessageHeader &header, const char *found, Charset message_cs) const {
        for (const auto &[field, size] : {std::pair{header.to, sizeof header.to},
                                          std::pair{header.from, sizeof header.from},
                                          std::pair{header.subject, sizeof header.subject}})
            if (found == field) {
                std::string_view bytes(field, strnlen(field, size));
                return raw_ ? std::string(bytes) : to_utf8(bytes, message_cs);
            }
        return raw_ ? std::string(found) : to_utf8(found, pattern_cs_);
    }

    CharMatcher matcher_;
    tessaly::Area &area_; // the area walked
    Charset pattern_cs_;
    std::optional<Charset> message_default_;
    bool raw_;
    std::string text_; // the message's text, its storage reused
};
// The console lines made safe for a terminal, a progress line on standard
// error, and why a deletion failed, said once per area.
class ToolkitReport final : public purge::ConsoleReport {
public:
    explicit ToolkitReport(bool dry_run) : ConsoleReport(dry_run) {}

    // Why the kills of the next area may fail, told when one does.
    void next_area(const AreaArg &arg) {
        arg_ = &arg;
        explained_ = false;
    }

    void area_start(const char *name, const AreaHandle &area) override {
        ConsoleReport::area_start(name, area);
        progress_.emplace("Scanning", area.highest_msg);
    }
    void reached(std::uint32_t n) override { progress_->update(n); }
    void not_deleted(std::uint32_t n, const purge::Finding &finding) override {
        ConsoleReport::not_deleted(n, finding);
        if (!std::exchange(explained_, true))
            if (auto why = change_refusal(*arg_)) print_line(stderr, "tessaly: " + *why);
    }
    void area_end(const char *, const purge::AreaCounts &) override { progress_.reset(); }

private:
    std::string shown(const std::string &text) const override { return toolkit::shown(stdout, text); }

    const AreaArg *arg_ = nullptr;
    bool explained_ = false;
    std::optional<Progress> progress_;
};

class PurgeRun {
public:
    PurgeRun(const PurgeOptions &o, Charset pattern_cs, std::optional<Charset> message_default)
        : dry_run_(o.dry_run), raw_(o.raw), pattern_cs_(pattern_cs), message_default_(message_default),
          report_(o.dry_run) {}

    int status() const { return status_; }

    void area(const ConfigArea &config) {
        const purge::AreaSpec spec = purge::parse_area_spec(config.spec);
        const AreaArg arg{spec.name, spec.type == AREA_INDEXED ? tessaly::Kind::indexed : tessaly::Kind::directory};
        tessaly::Area area = open(arg);
        if (!area) return;
        report_.next_area(arg);
        report_.area_start(spec.name, *area.handle());
        // A dry run takes no lock: locking changes the base.
        if (!dry_run_) area.try_lock(); // the walk runs unlocked if this fails
        CharTest test(config, area, pattern_cs_, message_default_, raw_);
        const purge::AreaCounts counts = purge::walk_area(area.handle(), test, report_, {dry_run_});
        report_.area_end(spec.name, counts);
        if (counts.failed != 0) status_ = STATUS_FAILED;
        if (!dry_run_ && !finish_changes(area, arg.path)) status_ = STATUS_FAILED;
    }

private:
    // The area to walk, or none when it cannot be opened (said why).
    tessaly::Area open(const AreaArg &arg) {
        try {
            // A dry run reads the area as it is and writes no byte of it.
            return dry_run_ ? open_area_to_read(arg) : open_area_arg(arg);
        } catch (const AwaitsRecovery &e) {
            print_line(stderr, std::string("tessaly: ") + e.what());
        } catch (const tessaly::Error &e) {
            report_.cannot_open(arg.path.c_str());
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

    bool dry_run_, raw_;
    Charset pattern_cs_;
    std::optional<Charset> message_default_;
    ToolkitReport report_;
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
    ConfigErrors errors(o.config);
    read_config_text(bytes, &areas, errors);
    // A configuration with an error purges nothing: what it was meant to say is unknown.
    int status = STATUS_USAGE;
    if (!errors.any()) {
        PurgeRun run(o, pattern_cs, message_default);
        for (const ConfigArea *a = areas; a != nullptr; a = a->next) run.area(*a);
        status = run.status();
    }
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
