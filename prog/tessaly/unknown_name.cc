/*
 * Walks the words of a command line against the names a CLI11 app knows and puts the first unknown
 * one into a message. Options are looked up in the current command, then in the program, and an
 * option's separate value is stepped over so that it is not taken for a command. On a failed
 * look-up the names on offer go to nearest_name, which goes by edit distance first and by a shared
 * beginning second.
 */
#include "prog/tessaly/unknown_name.h"

#include <algorithm>
#include <cctype>

namespace toolkit {

namespace {

// Edits between a and b, letter case aside: insertions, deletions,
// substitutions and swaps of neighbours (the optimal string alignment).
std::size_t edit_distance(const std::string &a, const std::string &b) {
    // std::tolower is undefined for a negative char, hence the casts.
    auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    const std::size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i letters of a and the first j of b; row 0 and
    // column 0 stand for the empty beginning.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            // The swap: for "lsit" and "list", d[3][3] becomes d[1][1] + 1 = 1, where
            // substitutions alone would give 2, too far for a four-letter word.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

// "; did you mean 'X'?" or nothing.
std::string suggestion(const std::string &typed, const std::vector<std::string> &candidates) {
    auto near = nearest_name(typed, candidates);
    return near ? "; did you mean '" + *near + "'?" : "";
}

// A lone "-" is too short to be an option and counts as a plain word.
bool is_option(const std::string &arg) {
    // A negative number is a value, as CLI11 takes it.
    return arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

// The option's name as typed: "--name" before any "=VALUE", or "-x".
std::string option_name(const std::string &arg) {
    // Without a "=", find gives npos and substr keeps the whole word. "-n5" gives "-n", which
    // leaves "5" as a value in the same word.
    if (arg.compare(0, 2, "--") == 0) return arg.substr(0, arg.find('='));
    return arg.substr(0, 2);
}

std::vector<std::string> option_names(CLI::App &app) {
    std::vector<std::string> names;
    // CLI11 keeps names without their dashes; they are put back so that the names compare with
    // what was typed.
    for (const CLI::Option *opt : app.get_options()) {
        for (const std::string &l : opt->get_lnames()) names.push_back("--" + l);
        for (const std::string &s : opt->get_snames()) names.push_back("-" + s);
    }
    return names;
}

} // namespace

std::optional<std::string> nearest_name(const std::string &typed, const std::vector<std::string> &candidates) {
    std::optional<std::string> best;
    // With a limit of 0, a name of one or two characters matches only apart from case.
    std::size_t best_distance = typed.size() <= 2 ? 0 : typed.size() <= 5 ? 1 : 2;
    for (const std::string &c : candidates) {
        std::size_t d = edit_distance(typed, c);
        // The first hit may lie at the limit itself; a later one must be strictly nearer, so the
        // earlier of two equals stays.
        if (d <= best_distance && (!best || d < best_distance)) {
            best = c;
            best_distance = d;
        }
    }
    if (best) return best;
    // A beginning of exactly one name.
    std::vector<std::string> starting;
    // This comparison heeds case. "ver" is four edits from "version", past its limit of 1, but is
    // found here; two such names would be ambiguous and give nothing.
    for (const std::string &c : candidates)
        if (typed.size() > 2 && c.size() > typed.size() && c.compare(0, typed.size(), typed) == 0) starting.push_back(c);
    if (starting.size() == 1) return starting[0];
    return std::nullopt;
}

std::optional<std::string> unknown_name(CLI::App &app, int argc, const char *const *argv) {
    CLI::App *current = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break; // only values follow
        if (is_option(arg)) {
            const std::string name = option_name(arg);
            // The program's own options may follow the command's name too.
            const CLI::Option *opt = current->get_option_no_throw(name);
            if (opt == nullptr) opt = app.get_option_no_throw(name);
            if (opt == nullptr) {
                std::vector<std::string> names = option_names(*current);
                if (current != &app) {
                    const std::vector<std::string> program = option_names(app);
                    names.insert(names.end(), program.begin(), program.end());
                }
                return "unknown option '" + name + "'" + (current == &app ? "" : " of " + current->get_name()) +
                       suggestion(name, names);
            }
            // Its value, unless given in the same word.
            bool value_in_word = name.size() < arg.size();
            // A flag has size 0 and takes no further word.
            if (opt->get_type_size_max() > 0 && !value_in_word) ++i;
            continue;
        }
        if (current != &app) continue; // an argument of the command
        // Without a filter CLI11 returns just the subcommands a parse has met; this one asks for
        // all that are defined.
        const std::vector<CLI::App *> commands = app.get_subcommands([](CLI::App *) { return true; });
        auto command = std::find_if(commands.begin(), commands.end(), [&](CLI::App *c) { return c->get_name() == arg; });
        if (command == commands.end()) {
            std::vector<std::string> names;
            for (const CLI::App *c : commands) names.push_back(c->get_name());
            std::string hint = suggestion(arg, names);
            if (hint.empty()) {
                hint = " (the commands:";
                for (const std::string &n : names) hint += " " + n;
                hint += ")";
            }
            return "unknown command '" + arg + "'" + hint;
        }
        current = *command;
    }
    return std::nullopt;
}

} // namespace toolkit
