// tessaly trim AREA... [--older-than DAYS] [--keep N] [--dry-run]: the
// maintenance after tossing, by age and by count.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/high_water.h"
#include "prog/tessaly/message_date.h"
#include "prog/tessaly/finish_changes.h"
#include "prog/tessaly/message_text.h"
#include "prog/tessaly/progress.h"
#include "prog/tessaly/stored.h"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

struct TrimOptions {
    std::vector<std::string> areas;
    std::optional<std::uint32_t> older_than, keep;
    bool dry_run = false;
};

struct Limits {
    std::optional<std::uint32_t> older_than, keep;
    std::uint32_t protected_count = 0;
};

// The date as a local time; nullopt for none.
std::optional<std::time_t> stamp_time(const std::optional<DateStamp> &date) {
    if (!date) return std::nullopt;
    const DateStamp &s = *date;
    const unsigned month = (s.date >> 5) & 15u;
    std::tm t{};
    t.tm_year = 80 + (s.date >> 9);
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(s.date & 31u);
    t.tm_hour = s.time >> 11;
    t.tm_min = (s.time >> 5) & 63;
    t.tm_sec = (s.time & 31) * 2;
    t.tm_isdst = -1;
    std::time_t result = std::mktime(&t);
    if (result == static_cast<std::time_t>(-1)) return std::nullopt;
    return result;
}

struct Candidate {
    std::uint32_t number;
    std::optional<DateStamp> written;
};

class Trim {
public:
    Trim(bool dry_run, std::time_t now) : dry_run_(dry_run), now_(now) {}
    int status() const { return status_; }

    void area(const AreaArg &arg, const Limits &limits) {
        // A dry run reads the area as it is and writes no byte of it.
        tessaly::Area area = dry_run_ ? open_area_to_read(arg) : open_area_arg(arg);
        lib_error = LIB_OK;
        if (!dry_run_ && !area.try_lock()) {
            print_line(stderr, "tessaly: " + lock_refusal(arg.path));
            status_ = STATUS_FAILED;
            return;
        }
        WrittenDates dates(arg);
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
            if (it.number() <= limits.protected_count) continue;
            if (!area.indexed() && it.number() == 1 && is_high_water_message(*h)) continue;
            Candidate c{it.number(), dates.of(it.number(), *h)};
            auto t = stamp_time(c.written);
            bool old = limits.older_than && t && now_ - *t > std::time_t{86400} * *limits.older_than;
            (old ? doomed : kept).push_back(c);
        }
        // All but the last N of what is left.
        if (limits.keep && kept.size() > *limits.keep) {
            std::size_t extra = kept.size() - *limits.keep;
            doomed.insert(doomed.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(extra));
            std::sort(doomed.begin(), doomed.end(), [](const Candidate &a, const Candidate &b) { return a.number < b.number; });
        }
        delete_all(area, arg.path, doomed);
        if (!dry_run_ && !finish_changes(area, arg.path)) status_ = STATUS_FAILED;
    }

private:
    // In ascending order, each line naming the number the message had when
    // the trim began; in a base the later messages move down one number
    // with each deletion.
    void delete_all(tessaly::Area &area, const std::string &name, const std::vector<Candidate> &doomed) {
        if (!doomed.empty()) std::printf("Trimming %s:\n", shown(stdout, name).c_str());
        std::uint32_t deleted = 0;
        for (const Candidate &c : doomed) {
            std::string day = stamp_day(c.written);
            if (day.empty()) day = "-";
            if (dry_run_) {
                std::printf("Would trim #%u - written %s\n", c.number, day.c_str());
                continue;
            }
            std::uint32_t now_numbered = area.indexed() ? c.number - deleted : c.number;
            if (area.try_kill(now_numbered)) {
                ++deleted;
                std::printf("Trimmed #%u - written %s\n", c.number, day.c_str());
            } else {
                std::printf("Can't trim #%u - written %s!\n", c.number, day.c_str());
                status_ = STATUS_FAILED;
            }
        }
    }

    bool dry_run_;
    std::time_t now_;
    int status_ = STATUS_OK;
};

int run_trim(const TrimOptions &o) {
    bool stored = !o.older_than && !o.keep;
    std::vector<AreaArg> areas;
    for (const std::string &text : o.areas) {
        areas.push_back(parse_area_arg(text));
        if (stored && areas.back().kind == tessaly::Kind::directory)
            throw UsageError("a directory area has no stored limits: give --older-than or --keep for " + text);
    }
    Trim trim(o.dry_run, std::time(nullptr));
    bool failed = false;
    for (const AreaArg &arg : areas) {
        Limits limits{o.older_than, o.keep, 0};
        if (arg.kind == tessaly::Kind::indexed) {
            auto base = stored_base_limits(arg.path);
            if (base) {
                limits.protected_count = base->protected_count;
                if (stored) {
                    if (base->age_limit_days != 0) limits.older_than = base->age_limit_days;
                    if (base->message_limit != 0) limits.keep = base->message_limit;
                }
            }
        }
        if (!limits.older_than && !limits.keep) continue; // nothing to apply
        try {
            trim.area(arg, limits);
        } catch (const std::runtime_error &e) { // tessaly::Error, AwaitsRecovery
            print_line(stderr, std::string("tessaly: ") + e.what());
            failed = true;
        }
    }
    return failed ? STATUS_FAILED : trim.status();
}

} // namespace

void register_trim(CLI::App &app) {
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
    cmd->add_option("AREA", o.areas, "the message areas: directories, or $NAME for indexed bases")->required();
    cmd->add_option("--older-than", o.older_than, "delete messages written more than DAYS days ago")->type_name("DAYS");
    cmd->add_option("--keep", o.keep, "keep only the last N messages")->type_name("N");
    cmd->add_flag("--dry-run", o.dry_run, "change nothing; print \"Would trim #N - written YYYY-MM-DD\" instead");
}

} // namespace toolkit
