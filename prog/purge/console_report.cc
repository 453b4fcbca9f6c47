/*
 * Turns the events of a purge walk into lines on standard output. Area names and found texts pass
 * through shown first, so a subclass can alter them before printing.
 */
#include "prog/purge/console_report.h"

#include <cstdio>

namespace purge {

namespace {

// Message numbers are printed as signed 32-bit numbers.
long printed(std::uint32_t n) { return static_cast<long>(static_cast<std::int32_t>(n)); }

} // namespace

void ConsoleReport::cannot_open(const AreaSpec &spec) {
    std::printf("Can't open message area `%s'!\n", shown(spec.name).c_str());
}

void ConsoleReport::area_start(const AreaSpec &spec, const AreaHandle &) {
    std::printf("Scanning %s:\n", shown(spec.name).c_str());
}

void ConsoleReport::deleted(std::uint32_t n, const Finding &finding) {
    // The flag picks the wording alone. A number above 2147483647 comes out negative: 4294967295
    // prints as #-1.
    std::printf(dry_run_ ? "Would delete #%ld - Found `%s'\n" : "Nuked #%ld - Found `%s'\n", printed(n),
                shown(finding.text).c_str());
}

void ConsoleReport::not_deleted(std::uint32_t n, const Finding &finding) {
    std::printf("Can't delete #%ld - Found `%s'!\n", printed(n), shown(finding.text).c_str());
}

} // namespace purge
