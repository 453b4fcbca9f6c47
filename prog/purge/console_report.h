// The purge's console lines, as vesprill prints them on standard output:
//
//   Can't open message area `NAME'!
//   Scanning NAME:
//   Nuked #N - Found `TEXT'           (a dry run: Would delete #N - ...)
//   Can't delete #N - Found `TEXT'!
#pragma once

#include <string>

#include "prog/purge/walk.h"

namespace purge {

class ConsoleReport : public Report {
public:
    explicit ConsoleReport(bool dry_run = false) : dry_run_(dry_run) {}

    void cannot_open(const AreaSpec &spec) override;
    void area_start(const AreaSpec &spec, const AreaHandle &area) override;
    void deleted(std::uint32_t n, const Finding &finding) override;
    void not_deleted(std::uint32_t n, const Finding &finding) override;

protected:
    // A name or a text as printed: as it is here, made safe for a terminal
    // by the toolkit.
    virtual std::string shown(const std::string &text) const { return text; }

private:
    bool dry_run_;
};

} // namespace purge
