// Check, repair and pack of an indexed base: its files opened and locked
// through BaseFiles, each change written only when the base it makes passes
// the check.
#include "lib/maintenance/maintenance.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/maintenance/base_check.h"
#include "lib/maintenance/base_files.h"
#include "lib/maintenance/base_pack.h"
#include "lib/maintenance/base_repair.h"
#include "lib/set_aside.h"
#include "platform/file_reason.h"
#include "platform/platform.h"

namespace tessaly::maint {
namespace {

using platform::Access;
using platform::file_refusal;
using platform::made_file_refusal;

// Turns a failed open into one line for the user. A reason from the system, when one is found,
// replaces the general wording of the switch; the callers ask only when the status is not kOk.
std::string open_error(OpenStatus status, const std::string &path, bool for_writing) {
    // The system's reason, where it gives one: the data file, then (it is
    // made when missing) the index and the journal.
    if (status == OpenStatus::kMissing) {
        if (auto why = file_refusal(path + ".fbd", for_writing ? Access::kWrite : Access::kRead)) return *why;
    } else if (status == OpenStatus::kFailed) {
        // The first file with a reason wins, the index before the journal.
        for (const char *extension : {".fbi", ".fbj"})
            if (auto why = made_file_refusal(path + extension)) return *why;
    }
    switch (status) {
    case OpenStatus::kMissing: return path + ".fbd: cannot be opened";
    case OpenStatus::kLocked: return path + ": another process holds the base's lock; try again when it is done";
    case OpenStatus::kLinked:
        return path + ": a file of the base has another name (a hard link), so a change would reach that file "
                      "too; nothing written (copy the base to files of its own)";
    case OpenStatus::kNotABase:
        return path + ".fbd does not start with an indexed base's header; nothing written (`tessaly repair "
                      "--force` writes into it all the same)";
    // In practice kFailed, when the system named no reason for the index or the journal.
    default: return path + ".fbi: cannot be opened";
    }
}

// Opens a base for changing it; what was done about a journal that could
// not be used goes to the report.
[[nodiscard]] OpenStatus open_locked(const std::string &path, BaseFiles *files, ChangeReport *report,
                                     base::HeaderCheck header = base::HeaderCheck::kAsk) {
    const OpenStatus status = files->open(path, true, header);
    // Added whatever the status is, so when the open fails the note about the journal stands
    // before the line with the error.
    if (!files->journal_note().empty()) report->lines.push_back(files->journal_note());
    return status;
}

// A change is written only when the base it makes passes the check.
[[nodiscard]] bool write_checked(BaseFiles *files, const BaseSummary &result, const BaseChange &change,
                                 ChangeReport *report) {
    // result describes the base as it would be after the change, so a plan that does not mend
    // everything is caught before a byte is written. On success the report is left alone and the
    // caller adds its own lines.
    Findings left = check_base(result);
    if (has_damage(left)) {
        report->outcome = Outcome::kFailed;
        report->lines.push_back("not written: the result would still be damaged:");
        for (const Finding &f : left) report->lines.push_back("  " + finding_line(f));
        return false;
    }
    // Reached only with a result free of damage; a false here comes from the writing itself.
    if (!files->apply_change(change)) {
        report->outcome = Outcome::kFailed;
        report->lines.push_back("writing the base failed; it is left as it was (when the failure came part way, the "
                                "next program to lock the base rolls the change back)");
        return false;
    }
    return true;
}

// The journal beside the base, as the next program to lock it would find
// it, and every journal set aside beside it.
void journal_findings(const std::string &path, BaseFiles *files, Findings *out) {
    // Works on a base opened for reading and changes nothing: it looks at the live journal first,
    // then searches the base's folder for journals set aside earlier.
    const std::string journal = base::journal_path(path);
    std::string why;
    // A pending journal is a warning, since the next lock taker puts it right by itself. One that
    // cannot be used is damage, because the base may then stay as an unfinished change left it.
    switch (files->examine_journal(&why)) {
    case base::JournalVerdict::kNone: break;
    case base::JournalVerdict::kPending:
        // A change its process did not finish (or one being made right
        // now): what the check saw may be half of it.
        out->push_back({Severity::kWarning, std::nullopt, std::nullopt,
                        journal + " holds a change that was not finished; the next program to lock "
                                  "the base rolls it back (repair and pack do so first)"});
        break;
    case base::JournalVerdict::kUnknownFormat:
        out->push_back({Severity::kDamage, std::nullopt, std::nullopt,
                        journal + " is of a later format than this program reads: " + why +
                            "; no change is made to the base until a program that reads it takes the lock"});
        break;
    case base::JournalVerdict::kForeign:
    case base::JournalVerdict::kDamaged:
        out->push_back({Severity::kDamage, std::nullopt, std::nullopt,
                        journal + " cannot be applied: " + why +
                            "; the next program to lock the base sets it aside and leaves the base as it is"});
        break;
    }
    namespace fs = std::filesystem;
    // Errors go to ec instead of being thrown: a folder that cannot be listed ends the search
    // early and adds no finding.
    std::error_code ec;
    const fs::path base_path(path);
    // A path without a folder, such as "mail", has an empty parent, which would not name the
    // current folder; "areas/mail" gives "areas".
    const fs::path dir = base_path.has_parent_path() ? base_path.parent_path() : fs::path(".");
    const std::string name = fs::path(journal).filename().string();
    std::vector<std::string> aside;
    for (const char *reason : {kForeignReason, kDamagedReason}) {
        // The name without a number; further copies are matched as this name, a dot and more.
        const std::string prefix = set_aside_name(name, reason, 0);
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            // For a prefix P, the entries P and P.1 match, while P1 and a bare "P." do not: the
            // length test asks for at least one character after the dot.
            if (entry == prefix || (entry.size() > prefix.size() + 1 && entry.compare(0, prefix.size() + 1, prefix + ".") == 0))
                aside.push_back(entry);
        }
    }
    // A folder is listed in no fixed order; sorting makes repeated checks of the same folder
    // report alike.
    std::sort(aside.begin(), aside.end());
    for (const std::string &entry : aside)
        out->push_back({Severity::kWarning, std::nullopt, std::nullopt,
                        (dir / entry).string() + " is a journal set aside: it did not belong to the base or was "
                                                 "damaged, and the base was left as it was; remove it once looked at"});
}

} // namespace

// Opened for reading, so no lock is taken and another program may be changing the base meanwhile;
// journal_findings then reports its journal as pending.
CheckReport check_base_area(const std::string &path, const Progress &progress) {
    CheckReport report;
    BaseFiles files;
    OpenStatus status = files.open(path, false);
    BaseSummary summary;
    // summarize runs only after a good open, so the status alone tells below which of the two
    // failed.
    if (status != OpenStatus::kOk || !files.summarize(&summary, &progress)) {
        report.outcome = Outcome::kFailed;
        report.error = status != OpenStatus::kOk ? open_error(status, path, false) : path + ": cannot be read";
        return report;
    }
    report.findings = check_base(summary);
    journal_findings(path, &files, &report.findings);
    return report;
}

namespace {

// The data file through the window, the index whole: nothing else is
// read, so a repair's memory is its walk's records, not the data.
ChangeReport repair(const std::string &path, base::HeaderCheck header) {
    // Goes from the cheapest refusal to the write: open and lock, size, check, plan, check of the
    // planned result, write. Each return before write_checked leaves the repair unwritten, and the
    // lock is held until files goes out of scope, so no other lock taker can change the base
    // between the check and the write.
    ChangeReport report;
    BaseFiles files;
    const OpenStatus status = open_locked(path, &files, &report, header);
    if (status != OpenStatus::kOk) {
        // A held lock is a refusal, to be tried again later; the other statuses are failures.
        report.outcome = status == OpenStatus::kLocked ? Outcome::kRefused : Outcome::kFailed;
        report.lines.push_back(open_error(status, path, true));
        return report;
    }
    // Offsets are 32 bits: no frame can lie past the 4 GiB they reach.
    if (const std::uint64_t size = files.data_window().size(); size > 0xFFFFFFFFu) {
        report.outcome = Outcome::kFailed;
        report.lines.push_back(path + ".fbd is " + std::to_string(size) +
                               " bytes, more than the 4 GiB an indexed base's offsets reach; nothing written");
        return report;
    }
    BaseSummary summary;
    if (!files.summarize(&summary)) {
        report.outcome = Outcome::kFailed;
        report.lines.push_back(path + ": the base's files cannot be read");
        return report;
    }
    // A base without damage is not rewritten, so repairing twice in a row changes nothing the
    // second time.
    if (!has_damage(check_base(summary))) {
        report.lines.push_back("the base is healthy; nothing changed");
        return report;
    }
    // The index is kept for the plan, and the rest of the summary is dropped before plan_repair
    // goes through the data, so the records of two walks need not be in memory together.
    const std::vector<std::uint8_t> index = std::move(summary.index);
    summary = BaseSummary{};
    DataWindow data = files.data_window();
    RepairPlan plan = plan_repair(data, index);
    if (!plan.possible) {
        report.outcome = Outcome::kFailed;
        // A read failure is put down to the data file; other reasons concern what the base holds
        // and are worded as a repair that is not possible.
        for (const std::string &line : plan.report)
            report.lines.push_back(plan.read_failed ? path + ".fbd: " + line : "cannot repair: " + line);
        return report;
    }
    // The repaired base checked as the files will read once it is written.
    DataWindow result = files.data_window();
    // The planned writes are laid over the window, so the walk below sees the repaired data while
    // the file still holds the old bytes.
    result.set_overlay(plan.change.data.writes);
    // No index writes means the old index stays. Otherwise the first write alone is taken for the
    // entire new index, so a plan must put the full index there; anything in a second write would
    // escape the check.
    const std::vector<std::uint8_t> &result_index =
        plan.change.index.writes.empty() ? index : plan.change.index.writes.front().bytes;
    // The plan's own lines are added only after the write succeeded, so a failed repair does not
    // list work that was not done.
    if (!write_checked(&files, summarize(result, result_index), plan.change, &report)) return report;
    report.lines.insert(report.lines.end(), plan.report.begin(), plan.report.end());
    report.lines.push_back("repaired: " + std::to_string(plan.kept) + " messages kept (" +
                           std::to_string(plan.renamed) + " with new unique ids), " +
                           std::to_string(plan.freed) + " free frames");
    return report;
}

} // namespace

std::optional<std::string> base_refusal(const std::string &path, Access access) {
    // Returns the first reason found, the data file before the index. The journal is asked about
    // only for writing, since reading makes none.
    for (const char *extension : {".fbd", ".fbi"})
        if (auto why = file_refusal(path + extension, access)) return why;
    return access == Access::kWrite ? made_file_refusal(base::journal_path(path)) : std::nullopt;
}

ChangeReport repair_base(const std::string &path, bool force, const Progress &) {
    // force skips the question whether the data file starts like a base; the lock, the hard link
    // test and the check of the result still apply.
    return repair(path, force ? base::HeaderCheck::kSkip : base::HeaderCheck::kAsk);
}

ChangeReport pack_base(const std::string &path, const Progress &progress) {
    // Packs with the default step settings; pack_base_in_steps lets a caller choose others.
    return pack_base_in_steps(path, progress, PackSteps{});
}

// Unlike repair, the result is not passed through write_checked: pack_in_steps gets the open files
// and makes its changes itself, step by step. What this method adds is the lock, the demand for an
// undamaged base and the wording of the outcome.
ChangeReport pack_base_in_steps(const std::string &path, const Progress &progress, const PackSteps &steps) {
    ChangeReport report;
    BaseFiles files;
    OpenStatus status = open_locked(path, &files, &report);
    BaseSummary summary;
    if (status != OpenStatus::kOk || !files.summarize(&summary, &progress)) {
        report.outcome = status == OpenStatus::kLocked ? Outcome::kRefused : Outcome::kFailed;
        report.lines.push_back(status != OpenStatus::kOk ? open_error(status, path, true)
                                                         : path + ": the base's files cannot be read");
        return report;
    }
    // Checked before the first step, under the lock already taken, so packing starts from chains
    // and an index that agree.
    if (has_damage(check_base(summary))) {
        report.outcome = Outcome::kRefused;
        report.lines.push_back(path + ": the base is damaged; run repair first");
        return report;
    }
    // The summary is moved in and must not be used after this; the sizes reported below come from
    // packed.
    const PackResult packed = pack_in_steps(std::move(summary), &files, steps, &progress);
    // Data first, then index: 5000 and 160 give "5000 + 160 bytes".
    auto sizes = [](std::uint32_t data_size, std::uint32_t index_size) {
        return std::to_string(data_size) + " + " + std::to_string(index_size) + " bytes";
    };
    using Status = PackResult::Status;
    // A step that fails is undone (or left for the next taker of the lock
    // to roll back); the steps before it stay, each a whole base.
    const std::string done_before =
        packed.steps == 0 ? "it is left as it was"
                          : "the " + std::to_string(packed.steps) +
                                " steps made before stay (each leaves a whole base), the rest is as it was";
    // Both failures carry done_before, because earlier steps are not taken back: a failure after 3
    // steps says that those 3 stay. kPacked alone leaves the switch for the line with the sizes
    // before and after.
    switch (packed.status) {
    case Status::kAlready:
        // Only the sizes before are shown, as nothing was changed.
        report.lines.push_back("already packed: " + sizes(packed.data_before, packed.index_before));
        return report;
    case Status::kReadFailed:
        report.outcome = Outcome::kFailed;
        report.lines.push_back(path + ".fbd: cannot be read; " + done_before);
        return report;
    case Status::kWriteFailed:
        report.outcome = Outcome::kFailed;
        report.lines.push_back("writing the base failed; " + done_before +
                               " (when the failure came part way through a step, the next program to lock "
                               "the base rolls that step back)");
        return report;
    case Status::kPacked: break;
    }
    report.lines.push_back("packed: data and index " + sizes(packed.data_before, packed.index_before) + " before, " +
                           sizes(packed.data_after, packed.index_after) + " after");
    return report;
}

} // namespace tessaly::maint
