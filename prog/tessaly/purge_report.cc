/*
 * Carries the events of a purge to the output and the log. PurgeReport receives them, passes them
 * to the console lines or to PurgeJson, and adds logging and the progress line. PurgeJson gathers
 * an area's messages as text and prints them when the area ends. For an area that opens, the order
 * is next_area, area_start, the message events, area_end: not_deleted follows the pointer
 * next_area stores, and reached() needs the progress object area_start creates.
 */
#include "prog/tessaly/purge_report.h"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "prog/tessaly/report.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

// The "kind" of an area in the JSON.
const char *kind_name(std::uint16_t type) {
    if (type == AREA_JAM) return "jam";
    return type == AREA_INDEXED ? "indexed" : "directory";
}

} // namespace

std::string PurgeLines::shown(const std::string &text) const { return toolkit::shown(stdout, text); }

// The separator still begins with '[' if no area was printed, so the whole array is written here
// as "[]"; otherwise only its end is due.
PurgeJson::~PurgeJson() { std::fputs(separator_[0] == '[' ? "[]\n" : "\n]\n", stdout); }

void PurgeJson::cannot_open(const purge::AreaSpec &spec) { print_area(spec, nullptr); }

void PurgeJson::area_start(const purge::AreaSpec &, const AreaHandle &) { entries_.clear(); }

void PurgeJson::deleted(std::uint32_t n, const purge::Finding &finding) { add_entry(n, finding, true); }

void PurgeJson::not_deleted(std::uint32_t n, const purge::Finding &finding) { add_entry(n, finding, false); }

// Each message's object kept as its JSON text, in the order of the array.
void PurgeJson::add_entry(std::uint32_t n, const purge::Finding &finding, bool deleted) {
    const nlohmann::ordered_json object = {{"number", n},
                                           {"from", finding.from},
                                           {"to", finding.to},
                                           {"subject", finding.subject},
                                           {"found", finding.text},
                                           {"deleted", deleted}};
    if (!entries_.empty()) entries_ += ',';
    entries_ += object.dump();
}

void PurgeJson::area_end(const purge::AreaSpec &spec, const purge::AreaCounts &counts) { print_area(spec, &counts); }

// counts: null for an area that could not be opened.
void PurgeJson::print_area(const purge::AreaSpec &spec, const purge::AreaCounts *counts) {
    nlohmann::ordered_json object = {{"area", spec.name},
                                     {"kind", kind_name(spec.type)},
                                     {"opened", counts != nullptr},
                                     {"dry_run", dry_run_}};
    std::string text;
    if (counts != nullptr) {
        object["kept"] = counts->kept;
        object["deleted"] = counts->deleted;
        object["failed"] = counts->failed;
        // "messages", the last key, is the array of the texts kept.
        text = object.dump();
        // The closing brace is taken off so that the gathered texts can be appended without
        // parsing them again: {...,"failed":0} becomes {...,"failed":0,"messages":[...]}.
        text.pop_back();
        text += ",\"messages\":[" + entries_ + "]}";
    } else {
        text = object.dump();
    }
    std::printf("%s%s", separator_, shown_json(stdout, text).c_str());
    std::fflush(stdout);
    // The first area was preceded by the opening bracket; later ones get a comma instead.
    separator_ = ",\n  ";
    entries_.clear();
}

// Only the address is kept, so arg must outlive the events of its area. Clearing explained_ lets
// the new area give its own reason for a failure.
void PurgeReport::next_area(const AreaArg &arg) {
    arg_ = &arg;
    explained_ = false;
}

// JSON output is never held back by --quiet, because console_ is false for it.
bool PurgeReport::quiet_lines() const { return console_ && report().quiet(); }

void PurgeReport::cannot_open(const purge::AreaSpec &spec) {
    out_.cannot_open(spec);
    report().log({spec.name, {}}, std::string("Can't open message area `") + spec.name + "'", true);
}

void PurgeReport::area_start(const purge::AreaSpec &spec, const AreaHandle &area) {
    area_ = spec.name;
    report().working_on(area_);
    if (!quiet_lines()) out_.area_start(spec, area);
    report().log({area_, {}}, "Scanning " + area_, false);
    progress_.emplace("Scanning", area.highest_msg);
}

void PurgeReport::deleted(std::uint32_t n, const purge::Finding &finding) {
    if (!quiet_lines()) out_.deleted(n, finding);
    // Spares building the text for each message when neither log nor syslog would take it.
    if (!report().logs()) return;
    report().log({area_, n}, std::string(dry_run_ ? "Would delete #" : "Nuked #") + std::to_string(n) +
                                 " - Found `" + finding.text + "'",
                 false);
}

void PurgeReport::not_deleted(std::uint32_t n, const purge::Finding &finding) {
    out_.not_deleted(n, finding);
    report().log({area_, n}, "Can't delete #" + std::to_string(n) + " - Found `" + finding.text + "'", true);
    // exchange sets the flag and returns its former value, so only the first failure in an area
    // goes on to ask for the reason.
    if (std::exchange(explained_, true)) return;
    if (auto why = change_refusal(*arg_)) {
        // Standard output is flushed first so that the line about the failed message comes before
        // its reason on standard error.
        std::fflush(stdout);
        print_line(stderr, "tessaly: " + *why);
    }
}

void PurgeReport::area_end(const purge::AreaSpec &spec, const purge::AreaCounts &counts) {
    // Destroying the progress object clears its line before the area's closing output is printed.
    progress_.reset();
    out_.area_end(spec, counts);
}

} // namespace toolkit
