/*
 * Runs check, repair and pack from opening the files to the finished report. Both changing
 * operations share one course: open for writing, read, judge the present state, plan the change in
 * memory, check the planned result, and only then write. A failed step fills the report's outcome
 * and lines and ends the operation there, so a report that reaches the end keeps its initial
 * kDone. Check opens without asking for write access and puts what it finds into the report's
 * findings.
 */
#include "prog/tessaly/maint/maintenance.h"

#include "prog/tessaly/maint/base_check.h"
#include "prog/tessaly/maint/base_files.h"
#include "prog/tessaly/maint/base_pack.h"
#include "prog/tessaly/maint/base_repair.h"
#include "prog/tessaly/maint/dir_check.h"
#include "prog/tessaly/maint/file_reason.h"
#include "platform/platform.h"
#include "prog/tessaly/maint/progress.h"

namespace tessaly::maint {
namespace {

// Turns a failed open into one line for the report. The files are probed again for a more exact
// reason, and the fixed texts of the switch serve when the probe has none. A locked base skips the
// probes, as its status already says why.
std::string open_error(OpenStatus status, const std::string &path, bool for_writing) {
    // The system's reason, where it gives one: the data file, then (it is
    // made when missing) the index and the journal.
    if (status == OpenStatus::kMissing) {
        // Probes with the access the caller needed, so that the reason fits the open that failed.
        if (auto why = file_refusal(path + ".fbd", for_writing ? Access::kWrite : Access::kRead)) return *why;
    } else if (status == OpenStatus::kFailed) {
        // The first reason found wins, the index before the journal. When neither gives one, the
        // default text below names the index.
        for (const char *extension : {".fbi", ".fbj"})
            if (auto why = made_file_refusal(path + extension)) return *why;
    }
    switch (status) {
    case OpenStatus::kMissing: return path + ".fbd: cannot be opened";
    case OpenStatus::kLocked: return path + ": another process holds the base's lock; try again when it is done";
    default: return path + ".fbi: cannot be opened";
    }
}

// Opens and reads a base for changing it; false with the report filled.
bool load_locked(const std::string &path, BaseFiles *files, BaseImage *image, ChangeReport *report) {
    OpenStatus status = files->open(path, true);
    if (status != OpenStatus::kOk) {
        // A lock held elsewhere counts as refused, because trying again later can help; other open
        // errors count as failed.
        report->outcome = status == OpenStatus::kLocked ? Outcome::kRefused : Outcome::kFailed;
        report->lines.push_back(open_error(status, path, true));
        return false;
    }
    if (!files->load(image)) {
        report->outcome = Outcome::kFailed;
        report->lines.push_back(path + ": the base's files cannot be read");
        return false;
    }
    return true;
}

// A change is written only when the base it makes passes the check.
bool write_checked(BaseFiles *files, const BaseSummary &result, const BaseChange &change, ChangeReport *report) {
    // Only damage stops the write. Once it does, the warnings are listed along with it, so the
    // report shows all that the check found in the planned result.
    Findings left = check_base(result);
    if (has_damage(left)) {
        report->outcome = Outcome::kFailed;
        report->lines.push_back("not written: the result would still be damaged:");
        for (const Finding &f : left) report->lines.push_back("  " + finding_line(f));
        return false;
    }
    if (!files->apply_change(change)) {
        report->outcome = Outcome::kFailed;
        report->lines.push_back("writing the base failed; it is left as it was (when the failure came part way, the "
                                "next program to lock the base rolls the change back)");
        return false;
    }
    return true;
}

} // namespace

// Damage in the area does not alter the outcome: kFailed means here that the check could not be
// made, and a caller must look into findings to learn the state of the area.
CheckReport check_area(const std::string &path, bool indexed) {
    CheckReport report;
    if (!indexed) {
        // Asked first, so that a refused directory becomes an error of the whole check instead of
        // a finding.
        if (auto why = directory_refusal(path, Access::kRead)) {
            report.outcome = Outcome::kFailed;
            report.error = *why;
            return report;
        }
        report.findings = check_dir_area(path);
        return report;
    }
    BaseFiles files;
    OpenStatus status = files.open(path, false);
    BaseSummary summary;
    Progress progress("checking");
    // The order matters: summarize runs only after a successful open, and the error text below
    // tells the two failures apart by status.
    if (status != OpenStatus::kOk || !files.summarize(&summary, &progress)) {
        report.outcome = Outcome::kFailed;
        report.error = status != OpenStatus::kOk ? open_error(status, path, false) : path + ": cannot be read";
        return report;
    }
    report.findings = check_base(summary);
    // A journal that is not empty holds a change its process did not finish
    // (or one being made right now): what the check saw may be half of it.
    platform::File journal = platform::open_file((path + ".fbj").c_str(), platform::kRead);
    // A journal that cannot be opened, for instance because there is none, adds no warning, and
    // neither does one of length 0.
    if (journal != platform::kNoFile) {
        if (platform::file_length(journal) > 0)
            report.findings.push_back({Severity::kWarning, std::nullopt, std::nullopt,
                                       path + ".fbj holds a change that was not finished; the next program to lock "
                                              "the base rolls it back (repair and pack do so first)"});
        platform::close_file(journal);
    }
    return report;
}

// Decides by the check alone whether there is work: a base with warnings but no damage counts as
// healthy and is not written.
ChangeReport repair_base(const std::string &path) {
    ChangeReport report;
    BaseFiles files;
    BaseImage image;
    if (!load_locked(path, &files, &image, &report)) return report;
    if (!has_damage(check_base_image(image))) {
        report.lines.push_back("the base is healthy; nothing changed");
        return report;
    }
    RepairPlan plan = plan_repair(image);
    if (!plan.possible) {
        report.outcome = Outcome::kFailed;
        for (const std::string &line : plan.report) report.lines.push_back("cannot repair: " + line);
        return report;
    }
    // The plan is tried on a copy, so that the result can be summarized and checked before the
    // files on disk are touched.
    BaseImage result = image;
    apply_to_image(plan.change, &result);
    if (!write_checked(&files, summarize(result), plan.change, &report)) return report;
    // Taken over only after the write succeeded, so the plan's lines never claim a repair that was
    // not made. Nothing is lost by the assignment, as the report has no lines up to here.
    report.lines = plan.report;
    report.lines.push_back("repaired: " + std::to_string(plan.kept) + " messages kept (" +
                           std::to_string(plan.renamed) + " with new unique ids), " +
                           std::to_string(plan.freed) + " free frames");
    return report;
}

// Works from a summary and a window on the data file, where repair loads a whole image.
ChangeReport pack_base(const std::string &path) {
    ChangeReport report;
    BaseFiles files;
    OpenStatus status = files.open(path, true);
    BaseSummary summary;
    Progress progress("packing");
    if (status != OpenStatus::kOk || !files.summarize(&summary, &progress)) {
        // Also reached with status kOk when summarize failed, which then counts as kFailed.
        report.outcome = status == OpenStatus::kLocked ? Outcome::kRefused : Outcome::kFailed;
        report.lines.push_back(status != OpenStatus::kOk ? open_error(status, path, true)
                                                         : path + ": the base's files cannot be read");
        return report;
    }
    // Warnings alone do not keep a base from being packed.
    if (has_damage(check_base(summary))) {
        report.outcome = Outcome::kRefused;
        report.lines.push_back(path + ": the base is damaged; run repair first");
        return report;
    }
    DataWindow data = files.data_window();
    // The one progress line serves both the summary and the reading done for the plan.
    data.set_progress(&progress);
    PackPlan plan = plan_pack(summary, data);
    auto sizes = [](std::uint32_t data_size, std::uint32_t index_size) {
        return std::to_string(data_size) + " + " + std::to_string(index_size) + " bytes";
    };
    // Must come before the test for an empty change, or a plan that failed with nothing to write
    // would be reported as already packed.
    if (plan.failed) {
        report.outcome = Outcome::kFailed;
        report.lines.push_back(path + ".fbd: cannot be read");
        return report;
    }
    if (plan.change.data.empty() && plan.change.index.empty()) {
        report.lines.push_back("already packed: " + sizes(plan.data_before, plan.index_before));
        return report;
    }
    // The new files are whole in the change: checked where they lie.
    const std::vector<std::uint8_t> &bytes = plan.change.data.writes.front().bytes;
    DataWindow result(bytes.data(), bytes.size());
    if (!write_checked(&files, summarize(result, plan.change.index.writes.front().bytes), plan.change, &report))
        return report;
    // Each size pair is data first, then index, as in "5000 + 120 bytes before, 4200 + 120 bytes
    // after".
    report.lines.push_back("packed: data and index " + sizes(plan.data_before, plan.index_before) + " before, " +
                           sizes(plan.data_after, plan.index_after) + " after");
    return report;
}

} // namespace tessaly::maint
