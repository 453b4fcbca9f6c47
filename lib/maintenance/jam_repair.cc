// The repair of a JAM base (jam_repair.h).
#include "lib/maintenance/jam_repair.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "lib/jam/jam_internal.h"
#include "lib/maintenance/jam_check.h"
#include "lib/maintenance/jam_files.h"

namespace tessaly::maint {
namespace {

using jam::IndexRecord;

// A header found in the header file, with the lengths it is to have.
struct Found {
    std::uint32_t at = 0;
    // Stays as the file stores it; mended lengths go only into the two fields below, so deleted()
    // and message_number always read the stored header.
    jam::FixedHeader fixed{};
    std::uint32_t subfield_len = 0; // as it is to be
    std::uint32_t txt_len = 0;      // as it is to be
    std::string receiver;           // the last RECEIVERNAME
    // Empty when both lengths stand as stored. plan_repair takes a header with notes as one whose
    // lengths must be written, so each change of a length has to leave a note.
    std::vector<std::string> notes; // what mending them means
    bool deleted() const { return (fixed.attribute & jam::kMsgDeleted) != 0; }
};

// The length of the whole subfields at the start of bytes; *exact when they
// fill them.
std::uint32_t whole_subfields(const std::vector<std::uint8_t> &bytes, std::string *receiver, bool *exact) {
    // Walks subfield by subfield until the reader finds no further whole one. If 30 bytes hold
    // whole subfields for the first 22, the result is 22 and *exact is false; empty bytes give 0
    // and true.
    jam::SubfieldReader reader(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    jam::Subfield s{};
    std::uint32_t used = 0;
    while (reader.next(&s)) {
        used += jam::kSubfieldHeadSize + s.length;
        // A later RECEIVERNAME replaces an earlier one; *receiver is left alone when there is
        // none, so callers pass it in empty.
        if (s.lo_id == jam::kReceiverName) receiver->assign(reinterpret_cast<const char *>(s.data), s.length);
    }
    *exact = used == bytes.size();
    return used;
}

const char *const kSignedReader = "a program that takes bytes as signed wrote ";

// The header at at with its lengths mended, or nothing when no header is
// there.
std::optional<Found> mend(const JamFiles &files, std::uint32_t at) {
    ReadHeader h;
    if (!files.read_header(at, &h)) return std::nullopt;
    Found f{at, h.fixed, 0, h.fixed.txt_len, {}, {}};
    const std::uint32_t stored = h.fixed.subfield_len;
    // Bytes between the fixed header and the end of the file. A stored length beyond this cannot
    // be right, so exact stays false and the candidates below are tried.
    const std::uint64_t room = files.header_length() - at - jam::kFixedHeaderSize;
    bool exact = false;
    if (stored <= room) f.subfield_len = whole_subfields(h.subfields, &f.receiver, &exact);
    // Reached with exact still false only when the stored length does not fit the subfields. The
    // first candidate that lies in the file and is filled exactly by whole subfields wins; a near
    // fit is not taken.
    for (std::uint32_t x : signed_byte_originals(stored)) {
        if (exact) break;
        std::vector<std::uint8_t> bytes;
        if (x > room || !files.read_header_bytes(at + jam::kFixedHeaderSize, x, &bytes)) continue;
        std::string receiver;
        if (whole_subfields(bytes, &receiver, &exact) == x && exact) {
            f.subfield_len = x;
            f.receiver = receiver;
            f.notes.push_back("subfield length put back to " + std::to_string(x) + " (" + kSignedReader +
                              std::to_string(stored) + ")");
        }
    }
    // No candidate fitted either, so the whole subfields at the start are kept. The receiver is
    // cleared because the first pass may have filled it.
    if (!exact) {
        f.receiver.clear();
        f.subfield_len = whole_subfields(h.subfields, &f.receiver, &exact);
        f.notes.push_back("subfields cut to the " + std::to_string(f.subfield_len) +
                          " bytes of whole subfields there are (the header said " + std::to_string(stored) + ")");
    }
    // The offset is capped at the file's length so the unsigned subtraction cannot wrap. In a text
    // file of 800 bytes, offset 600 leaves room for 200 and offset 900 leaves 0.
    const std::uint64_t text_room = files.text_length() - std::min<std::uint64_t>(f.fixed.offset, files.text_length());
    if (f.txt_len > text_room) {
        // Restoring a length is tried before cutting, as a cut length loses what the header said.
        // With room for 200 bytes and no original found, a length of 350 becomes 200.
        if (auto was = signed_original(f.txt_len, text_room)) {
            f.notes.push_back("text length put back to " + std::to_string(*was) + " (" + kSignedReader +
                              std::to_string(f.txt_len) + ")");
            f.txt_len = *was;
        } else {
            f.notes.push_back("text cut to the " + std::to_string(text_room) +
                              " bytes the text file holds (the header said " + std::to_string(f.txt_len) + ")");
            // The cast loses nothing: text_room is below txt_len here, which is itself 32 bits
            // wide.
            f.txt_len = static_cast<std::uint32_t>(text_room);
        }
    }
    return f;
}

// Every header: those a walk of the header file from its first header
// finds (a length that leads nowhere is passed by looking for the next
// signature), and those the index names.
std::map<std::uint32_t, Found> find_headers(const JamFiles &files, const Progress &progress) {
    std::map<std::uint32_t, Found> found;
    for (std::uint64_t at = jam::kBaseHeaderSize; at + jam::kFixedHeaderSize <= files.header_length();) {
        progress.update(at, files.header_length());
        std::optional<Found> f = mend(files, static_cast<std::uint32_t>(at));
        if (f) {
            // Steps by the mended length, not the stored one, so a wrong stored length does not
            // throw the walk off. It must come before the move below, which empties *f.
            at += jam::kFixedHeaderSize + std::uint64_t{f->subfield_len};
            found.emplace(f->at, std::move(*f));
            continue;
        }
        // The search starts one byte further on, or it could stop at the same place again and the
        // walk would not advance. With no signature left the walk ends, but the index is still
        // followed below.
        const std::optional<std::uint32_t> next = files.find_signature(static_cast<std::uint32_t>(at) + 1);
        if (!next) break;
        at = *next;
    }
    // Catches headers the walk stepped over, such as one lying inside the length another header
    // claims. Offsets already found are skipped, so each header is mended and entered once.
    for (std::uint32_t slot = 0; slot < files.records(); ++slot) {
        const IndexRecord r = files.record(slot);
        if (jam::is_hole(r) || found.count(r.header_offset) != 0) continue;
        if (std::optional<Found> f = mend(files, r.header_offset)) found.emplace(f->at, std::move(*f));
    }
    return found;
}

std::string message_line(std::uint32_t number, const std::string &text) {
    return "message " + std::to_string(number) + ": " + text;
}

// What the repair is to write and report, worked out in full before write_plan touches the files.
// The pointers in mended lead into the map of found headers, which must outlive the plan.
struct Plan {
    std::vector<std::uint8_t> index;
    std::vector<const Found *> mended; // headers whose lengths are written
    std::uint32_t active = 0, kept = 0;
    std::vector<std::string> lines;
};

// Groups the headers by number, settles how long the index must be, then picks one header or a
// hole for each slot. It writes nothing to the files.
Plan plan_repair(const JamFiles &files, const std::map<std::uint32_t, Found> &found) {
    Plan plan;
    const std::uint32_t base = files.base().base_msg_num;
    const std::uint32_t old_count = files.records();
    // Numbers to headers; headers in file order, so the last is the later.
    std::map<std::uint32_t, std::vector<const Found *>> by_number;
    for (const auto &[at, f] : found) by_number[f.fixed.message_number].push_back(&f);
    // The index reaches the highest number a live header names, as far as
    // a number can lie: no further than one record per header found.
    const std::uint64_t reach = std::min<std::uint64_t>(std::uint64_t{old_count} + found.size(),
                                                        std::uint64_t{jam::kHighestNumber} + 1 - std::max(base, 1u));
    // Starts at the old count and only grows, so no existing slot is lost. With base number 1, 10
    // records and 3 headers found, reach is 13 at most: a live header naming 13 extends the index
    // to 13 records, one naming 14 is reported as not kept.
    std::uint64_t count = old_count;
    for (const auto &[number, headers] : by_number) {
        const bool live = std::any_of(headers.begin(), headers.end(), [](const Found *f) { return !f->deleted(); });
        if (!live) continue;
        // The first test guards the second: for a number below base the unsigned difference would
        // wrap.
        if (number >= base && number - base < reach) {
            count = std::max<std::uint64_t>(count, std::uint64_t{number} - base + 1);
        } else {
            for (const Found *f : headers)
                if (!f->deleted())
                    plan.lines.push_back("not kept: the header at " + std::to_string(f->at) + " names message " +
                                         std::to_string(number) + ", which no index record of this base can hold");
        }
    }
    plan.index.resize(static_cast<std::size_t>(count) * jam::kIndexRecordSize);
    for (std::uint32_t slot = 0; slot < count; ++slot) {
        const std::uint32_t number = base + slot;
        // Slots past the old end count as holes, so one that gets no header compares equal further
        // down and adds no line to the report.
        const IndexRecord was = slot < old_count ? files.record(slot) : IndexRecord{jam::kNoCrc, jam::kNoCrc};
        const Found *chosen = nullptr;
        IndexRecord now{jam::kNoCrc, jam::kNoCrc};
        if (!jam::is_hole(was)) {
            const auto it = found.find(was.header_offset);
            // The record is kept as it stands, CRC included, when its header names this slot's
            // number. That holds for a deleted header too, which keeps its place in the index.
            if (it != found.end() && it->second.fixed.message_number == number) {
                chosen = &it->second;
                now = was;
            }
        }
        if (chosen == nullptr) {
            const auto it = by_number.find(number);
            // The loop runs on without a break so the last live header wins: of two at 1024 and
            // 5000 naming message 7, the one at 5000 is chosen. If all are deleted, the slot
            // becomes a hole.
            if (it != by_number.end())
                for (const Found *f : it->second)
                    if (!f->deleted()) chosen = f;
            if (chosen != nullptr)
                now = {jam::lowered_crc(chosen->receiver.data(), chosen->receiver.size()), chosen->at};
        }
        jam::encode_index_record(now, plan.index.data() + std::size_t{slot} * jam::kIndexRecordSize);
        if (now.header_offset != was.header_offset || now.to_crc != was.to_crc) {
            if (chosen != nullptr)
                plan.lines.push_back(message_line(number, "its index record rebuilt from its header at " +
                                                              std::to_string(chosen->at)));
            else if (slot < old_count)
                plan.lines.push_back(message_line(number, "no header of it is left; its index record emptied"));
        }
        // A hole counts neither as kept nor as active. A deleted message the index still names
        // counts as kept only.
        if (chosen == nullptr) continue;
        if (!chosen->notes.empty()) {
            plan.mended.push_back(chosen);
            for (const std::string &note : chosen->notes) plan.lines.push_back(message_line(number, note));
        }
        if (!chosen->deleted()) ++plan.active;
        ++plan.kept;
    }
    if (files.index_bytes().size() % jam::kIndexRecordSize != 0)
        plan.lines.push_back("the part of a record at the end of the index dropped");
    if (plan.active != files.base().active_msgs)
        plan.lines.push_back("the active count set to " + std::to_string(plan.active) + " (it said " +
                             std::to_string(files.base().active_msgs) + ")");
    return plan;
}

// The plan written: the headers' lengths first (a header is sound before
// an index record names it), then the index, then the active count.
bool write_plan(JamFiles *files, const Plan &plan) {
    // Headers no slot chose are not in mended, so their lengths stay as they were. Both words are
    // written even if only one changed. A failure returns before the index is touched.
    for (const Found *f : plan.mended)
        if (!files->write_u32(files->header_file(), f->at + jam::kSubfieldLenAt, f->subfield_len) ||
            !files->write_u32(files->header_file(), f->at + jam::kTxtLenAt, f->txt_len))
            return false;
    const auto length = static_cast<std::uint32_t>(plan.index.size());
    // The new index has at least as many records as the old, so the cut only drops a partial
    // record at the end. It follows the write, and an unchanged index is not written at all.
    if (plan.index != files->index_bytes() &&
        (!files->write(files->index_file(), 0, plan.index.data(), length) || !files->cut(files->index_file(), length)))
        return false;
    return files->write_u32(files->header_file(), jam::kActiveMsgsAt, plan.active) && files->sync();
}

} // namespace

// Opens and checks the base, gathers its headers, plans, writes, and checks the result again. Each
// early return leaves its reason in the report's lines.
ChangeReport repair_jam_area(const std::string &path, bool force, const Progress &progress) {
    ChangeReport report;
    {
        // The block ends the life of files before the second check opens the base anew through its
        // path.
        JamFiles files;
        if (!open_to_change(path, &files, &report)) return report;
        if (!has_damage(check_jam_files(files))) {
            report.lines.push_back("the base is healthy; nothing changed");
            return report;
        }
        // Without force, a missing base header ends the repair before any write. Force does not
        // help a file too short to hold the header's other fields, which the plan reads.
        if (!files.has_base_header()) {
            if (!force || files.header_length() < jam::kBaseHeaderSize) {
                report.outcome = Outcome::kFailed;
                report.lines.push_back(path + ".jhr does not start with a JAM base header; nothing written" +
                                       (files.header_length() < jam::kBaseHeaderSize
                                            ? std::string(" (it is shorter than one)")
                                            : std::string(" (`tessaly repair --force` writes its signature)")));
                return report;
            }
            if (!files.write_base_signature()) {
                report.outcome = Outcome::kFailed;
                report.lines.push_back(path + ".jhr: writing the base header's signature failed");
                return report;
            }
            report.lines.push_back("the base header's signature written (its fields kept)");
        }
        // Must stay alive until write_plan is done, since plan points into it.
        const std::map<std::uint32_t, Found> found = find_headers(files, progress);
        Plan plan = plan_repair(files, found);
        if (!write_plan(&files, plan)) {
            report.outcome = Outcome::kFailed;
            report.lines.push_back(path + ": writing the repair failed part way; every message the files held is "
                                          "still in them (run repair again)");
            return report;
        }
        report.lines.insert(report.lines.end(), plan.lines.begin(), plan.lines.end());
        report.lines.push_back("repaired: " + std::to_string(plan.kept) + " messages in the index (" +
                               std::to_string(plan.active) + " not deleted)");
    }
    // Checked again as the next reader finds it.
    const CheckReport after = check_jam_area(path, Progress());
    // A written repair still counts as failed if damage remains. The lines on what was changed
    // stay in the report, followed by the findings that are damage.
    if (after.outcome != Outcome::kDone || has_damage(after.findings)) {
        report.outcome = Outcome::kFailed;
        report.lines.push_back("the base is still damaged:");
        for (const Finding &f : after.findings)
            if (f.severity == Severity::kDamage) report.lines.push_back("  " + finding_line(f));
    }
    return report;
}

} // namespace tessaly::maint
