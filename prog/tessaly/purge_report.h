// What `tessaly purge` says as it goes: vesprill's console lines (made safe
// for a terminal) or, with --json, one JSON object per area; beside either a
// progress line on standard error and, once per area, why a deletion failed.
#pragma once

#include <optional>
#include <string>

#include "prog/purge/console_report.h"
#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/progress.h"

namespace toolkit {

// The console lines, escaped on a terminal.
class PurgeLines final : public purge::ConsoleReport {
public:
    using ConsoleReport::ConsoleReport;

private:
    std::string shown(const std::string &text) const override;
};

// A JSON array on standard output, one object per area written as the area
// ends: {"area", "kind", "opened", "dry_run", "kept", "deleted", "failed",
// "messages": [{"number", "from", "to", "subject", "found", "deleted"}]},
// "deleted" true for a message deleted (in a dry run: one that would be),
// false for one whose deletion failed.
class PurgeJson final : public purge::Report {
public:
    explicit PurgeJson(bool dry_run) : dry_run_(dry_run) {}
    ~PurgeJson() override; // closes the array
    PurgeJson(const PurgeJson &) = delete;
    PurgeJson &operator=(const PurgeJson &) = delete;

    void cannot_open(const purge::AreaSpec &spec) override;
    void area_start(const purge::AreaSpec &spec, const AreaHandle &area) override;
    void deleted(std::uint32_t n, const purge::Finding &finding) override;
    void not_deleted(std::uint32_t n, const purge::Finding &finding) override;
    void area_end(const purge::AreaSpec &spec, const purge::AreaCounts &counts) override;

private:
    void add_entry(std::uint32_t n, const purge::Finding &finding, bool deleted);
    void print_area(const purge::AreaSpec &spec, const purge::AreaCounts *counts);

    bool dry_run_;
    // The area's message objects as JSON text, comma between, until it ends:
    // the counts come before them in the area's object.
    std::string entries_;
    const char *separator_ = "[\n  ";
};

// The events passed on to the lines or the JSON, with the progress line and
// the reason a deletion failed beside them.
class PurgeReport final : public purge::Report {
public:
    // console: out prints the console lines, which --quiet leaves out
    // (all but the failures); each event is logged as its line reads.
    PurgeReport(purge::Report &out, bool console, bool dry_run) : out_(out), console_(console), dry_run_(dry_run) {}

    // The area the next events are of: why its kills fail is asked of it.
    void next_area(const AreaArg &arg);

    void cannot_open(const purge::AreaSpec &spec) override;
    void area_start(const purge::AreaSpec &spec, const AreaHandle &area) override;
    void reached(std::uint32_t n) override { progress_->update(n); }
    void deleted(std::uint32_t n, const purge::Finding &finding) override;
    void not_deleted(std::uint32_t n, const purge::Finding &finding) override;
    void area_end(const purge::AreaSpec &spec, const purge::AreaCounts &counts) override;

private:
    bool quiet_lines() const;

    purge::Report &out_;
    bool console_, dry_run_;
    std::string area_; // as the configuration names it, for the log
    const AreaArg *arg_ = nullptr;
    bool explained_ = false;
    std::optional<Progress> progress_;
};

} // namespace toolkit
