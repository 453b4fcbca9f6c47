// tessaly trim AREA... [--older-than DAYS] [--keep N] [--dry-run]: the
// maintenance after tossing, by age and by count.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/lock_wait.h"
#include "prog/tessaly/message_date.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/progress.h"
#include "prog/tessaly/report.h"
#include "prog/tessaly/stored.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

// CLI11 fills this while parsing. An empty older_than or keep means the option wasn't given, which
// is different from a given 0; run_trim turns to the stored limits only when both are empty.
struct TrimOptions {
    std::vector<std::string> areas;
    std::optional<std::uint32_t> older_than, keep;
    bool dry_run = false, json = false;
};

// What applies to one area once the options and the base's stored limits are combined. An empty
// optional switches that rule off.
struct Limits {
    std::optional<std::uint32_t> older_than, keep;
    std::uint32_t protected_count = 0;
};

// The date as a local time; nullopt for none.
std::optional<std::time_t> stamp_time(const std::optional<DateStamp> &date) {
    if (!date) return std::nullopt;
    const DateStamp &s = *date;
    // The date packs the day in bits 0-4, the month in bits 5-8 and the years since 1980 above
    // them, while tm_year counts from 1900 and tm_mon from 0. For example 0x5A21 gives year 45,
    // month 1, day 1: 1 January 2025, with tm_year 125 and tm_mon 0.
    const unsigned month = (s.date >> 5) & 15u;
    std::tm t{};
    t.tm_year = 80 + (s.date >> 9);
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(s.date & 31u);
    // Hours lie above bit 10, minutes in bits 5-10, and seconds are stored halved in bits 0-4. For
    // example 0x63C5 is 12:30:10.
    t.tm_hour = s.time >> 11;
    t.tm_min = (s.time >> 5) & 63;
    t.tm_sec = (s.time & 31) * 2;
    // Lets mktime work out whether daylight saving time held on that date; a fixed 0 would shift
    // summer stamps by an hour.
    t.tm_isdst = -1;
    std::time_t result = std::mktime(&t);
    // A message whose date can't be converted counts as undated: age never dooms it, though the
    // count limit still may.
    if (result == static_cast<std::time_t>(-1)) return std::nullopt;
    return result;
}

// A message that may be deleted. The number is the one it had during the scan, and the date is
// carried along for the report line.
struct Candidate {
    std::uint32_t number;
    std::optional<DateStamp> written;
};

// Trims one area per call of area(). One object serves the whole command, so every area is
// measured against the same now_, and a failure in one area stays in status_ whatever the later
// ones do. Exceptions from an area are left to the caller.
class Trim {
public:
    Trim(bool dry_run, std::time_t now) : dry_run_(dry_run), now_(now) {}
    int status() const { return status_; }

    // name: the area as the command line gives it.
    void area(const std::string &name, const AreaArg &arg, const Limits &limits) {
        // A dry run reads the area as it is and writes no byte of it.
        tessaly::Area area = dry_run_ ? open_area_to_read(arg) : open_area_arg(arg);
        // The lock comes before the scan, because the numbers collected there are the ones deleted
        // later. Without it the area is given up, but the caller goes on to the next one.
        if (!dry_run_ && !lock_waiting(area)) {
            report().error({name, {}}, lock_failure(arg.path));
            status_ = STATUS_FAILED;
            return;
        }
        WrittenDates dates(arg);
        // Both lists fill in the order of the scan. The count limit depends on that, since it
        // takes its messages from the front of kept.
        std::vector<Candidate> kept, doomed;
        Progress progress("Reading", area.highest());
        for (auto it = area.messages().begin(); it != std::default_sentinel; ++it) {
            progress.update(it.number());
            const MessageHeader *h = nullptr;
            try {
                h = &it->header();
            } catch (const tessaly::Error &) {
                continue; // an unreadable message is left alone
            }
            // Protected messages enter neither list, so they don't use up places of the count
            // limit: with 2 protected and a keep of 10, up to 12 messages remain.
            if (it.number() <= limits.protected_count) continue;
            if (is_directory(area) && it.number() == 1 && is_high_water_message(*h)) continue;
            Candidate c{it.number(), dates.of(it.number(), *h)};
            auto t = stamp_time(c.written);
            // The age must exceed the limit: with 30 days, a message exactly 2,592,000 seconds old
            // stays and one a second older goes. An undated message goes to kept. The product is
            // computed in time_t, since a large DAYS times 86400 doesn't fit in 32 bits.
            bool old = limits.older_than && t && now_ - *t > std::time_t{86400} * *limits.older_than;
            (old ? doomed : kept).push_back(c);
        }
        // All but the last N of what is left.
        if (limits.keep && kept.size() > *limits.keep) {
            // With 12 messages in kept and a keep of 10, extra is 2 and the first two go. A keep
            // of 0 dooms them all.
            std::size_t extra = kept.size() - *limits.keep;
            doomed.insert(doomed.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(extra));
            // Age and count pick independently, so the appended numbers may be lower than those
            // already there: 3, 7 followed by 1, 2. delete_all needs ascending numbers to work out
            // how far each message has moved.
            std::sort(doomed.begin(), doomed.end(), [](const Candidate &a, const Candidate &b) { return a.number < b.number; });
        }
        delete_all(area, name, arg, doomed);
        // Needed only where message 1 may hold the high-water mark. A failure here is reported,
        // yet finish_changes below still runs.
        if (!dry_run_ && is_directory(area) && !doomed.empty())
            if (auto failure = settle_high_water(area, arg.path)) {
                report().error({name, {}}, *failure);
                status_ = STATUS_FAILED;
            }
        // Runs for every real trim, even if nothing was doomed or some deletions failed.
        if (!dry_run_ && !finish_changes(area, arg.path)) status_ = STATUS_FAILED;
    }

private:
    // In ascending order, each line naming the number the message had when
    // the trim began; in a base the later messages move down one number
    // with each deletion.
    void delete_all(tessaly::Area &area, const std::string &name, const AreaArg &arg,
                    const std::vector<Candidate> &doomed) {
        if (!doomed.empty()) report().say({name, {}}, "Trimming " + arg.path + ":");
        std::uint32_t deleted = 0;
        bool explained = false; // why a deletion failed, said once
        for (const Candidate &c : doomed) {
            std::string day = stamp_day(c.written);
            if (day.empty()) day = "-";
            const std::string iso = stamp_iso(c.written);
            // The event starts out as the dry run's result; a real deletion overwrites the result
            // and the line below.
            MessageEvent event{{name, c.number}, "would trim", "Would trim #" + std::to_string(c.number) +
                                                                   " - written " + day};
            event.fields["date_written"] = iso.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(iso);
            // If 3, 5 and 9 are doomed in an indexed base, the calls are for 3, 4 and 7, as each
            // deletion moves the rest down by one. A failed deletion moves nothing and so isn't
            // counted. Other kinds of area keep their numbers.
            std::uint32_t now_numbered = area.indexed() ? c.number - deleted : c.number;
            if (dry_run_) {
                // as it is
            } else if (area.try_kill(now_numbered)) {
                ++deleted;
                event.result = "trimmed";
                event.line = "Trimmed #" + std::to_string(c.number) + " - written " + day;
            } else {
                event.result = "failed";
                event.line = "Can't trim #" + std::to_string(c.number) + " - written " + day + "!";
                event.failed = true;
                status_ = STATUS_FAILED;
            }
            report().message(event);
            // The exchange is reached only for a failed event; it sets the flag and returns the
            // old value, so change_refusal is asked after the first failure alone.
            if (event.failed && !std::exchange(explained, true))
                if (auto why = change_refusal(arg)) report().error({name, c.number}, *why);
        }
    }

    bool dry_run_;
    std::time_t now_;
    int status_ = STATUS_OK;
};

int run_trim(const TrimOptions &o) {
    bool stored = !o.older_than && !o.keep;
    std::vector<AreaArg> areas;
    // Every area is parsed and checked before the first is trimmed, so a usage mistake in the last
    // argument stops the command with nothing deleted.
    for (const std::string &text : o.areas) {
        areas.push_back(parse_area_arg(text));
        if (stored && areas.back().kind == tessaly::Kind::directory)
            throw UsageError("a directory area has no stored limits: give --older-than or --keep for " + text);
        if (stored && areas.back().kind == tessaly::Kind::jam)
            throw UsageError("a JAM base has no stored limits: give --older-than or --keep for " + text);
    }
    if (o.json) report().gather_json();
    Trim trim(o.dry_run, std::time(nullptr));
    bool failed = false;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const AreaArg &arg = areas[i];
        report().working_on(o.areas[i]);
        Limits limits{o.older_than, o.keep, 0};
        if (arg.kind == tessaly::Kind::indexed) {
            auto base = stored_base_limits(arg.path);
            if (base) {
                // The protected count holds even when the limits come from the command line; the
                // base's age and message limits are used only when neither option was given.
                limits.protected_count = base->protected_count;
                if (stored) {
                    // A stored 0 means no limit, so the optional must stay empty. Passed on as a
                    // value, 0 days would doom everything dated before now and a keep of 0 all the
                    // rest.
                    if (base->age_limit_days != 0) limits.older_than = base->age_limit_days;
                    if (base->message_limit != 0) limits.keep = base->message_limit;
                }
            }
        }
        if (!limits.older_than && !limits.keep) continue; // nothing to apply
        try {
            trim.area(o.areas[i], arg, limits);
        } catch (const std::runtime_error &e) { // tessaly::Error, AwaitsRecovery
            // One area's failure doesn't keep the others from being trimmed.
            report().error({o.areas[i], {}}, e.what());
            failed = true;
        }
    }
    // Failures that were thrown are in failed, those that Trim reported itself in its status;
    // either makes the command fail.
    return failed ? STATUS_FAILED : trim.status();
}

} // namespace

void register_trim(CLI::App &app) {
    // Static because CLI11 keeps references to these fields and the command runs after this
    // function has returned.
    static TrimOptions o;
    CLI::App *cmd = add_command(
        app, "trim",
        "Delete the messages whose date written is more than DAYS days before now (a message without a date "
        "is never deleted by age), then all but the last N messages of each area. Without either option an "
        "indexed base's own stored message limit and age limit are applied; a directory area then is refused. "
        "The protected messages at the start of a base and the high-water-mark message 1 of a directory area "
        "are never deleted nor counted. Prints \"Trimmed #N - written YYYY-MM-DD\" for each deletion, numbered "
        "as the messages were before the trim.",
        [] { return run_trim(o); });
    cmd->add_option("AREA", o.areas, "the message areas: directories, $NAME for indexed bases or NAME.jhr for JAM bases")->required();
    cmd->add_option("--older-than", o.older_than, "delete messages written more than DAYS days ago")
        ->type_name("DAYS")
        ->check(whole_number(0, 0xFFFFFFFF));
    cmd->add_option("--keep", o.keep, "keep only the last N messages")
        ->type_name("N")
        ->check(whole_number(0, 0xFFFFFFFF));
    cmd->add_flag("--dry-run", o.dry_run, "change nothing; print \"Would trim #N - written YYYY-MM-DD\" instead");
    cmd->add_flag("--json", o.json,
                  "print one JSON array instead, an object for each message trimmed or to trim, with the keys "
                  "area (as given), number (before the trim), result (\"trimmed\", \"would trim\" or "
                  "\"failed\") and date_written (YYYY-MM-DDTHH:MM:SS, or null)");
}

} // namespace toolkit
