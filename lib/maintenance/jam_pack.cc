// The pack of a JAM base (jam_pack.h).
#include "lib/maintenance/jam_pack.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "lib/maintenance/jam_check.h"
#include "lib/maintenance/jam_files.h"

namespace tessaly::maint {
namespace {

using jam::IndexRecord;

constexpr std::uint32_t kWindowSize = 1u << 16;
const IndexRecord kHole{jam::kNoCrc, jam::kNoCrc};

// A message that stays.
struct Survivor {
    std::uint32_t slot;
    std::uint32_t header_at, header_size;
    std::uint32_t text_at, text_length;
};

// Bytes of a file that move as one, and the survivors that point into them.
struct Piece {
    std::uint32_t from, length;
    std::vector<std::size_t> survivors;
};

// How many of the bytes to move have been gone past, told to the caller.
struct Moved {
    const Progress &progress;
    std::uint64_t done = 0, total = 0;
    void add(std::uint64_t n) { progress.update(done += n, total); }
};

// Moves the pieces (in file order, apart) down to start one after another,
// each copied where nothing live lies before switch_to(piece, at) points its
// survivors at the copy: straight to its place when that lies wholly below
// it, else first past spare (the file's end) and from there to its place.
// The end of the last piece in *end.
class MoveDown {
public:
    MoveDown(JamFiles *files, platform::File f, std::uint64_t spare, std::vector<std::uint8_t> *window, Moved *moved)
        : files_(files), file_(f), spare_(spare), window_(window), moved_(moved) {}

    [[nodiscard]] bool run(std::uint32_t start, const std::vector<Piece> &pieces,
                           const std::function<bool(const Piece &, std::uint32_t)> &switch_to, std::uint32_t *end) {
        std::uint64_t cursor = start;
        for (const Piece &p : pieces) {
            const auto to = static_cast<std::uint32_t>(cursor);
            if (p.from != to) {
                const bool straight = cursor + p.length <= p.from;
                if (!straight && (spare_ + p.length > 0xFFFFFFFFu ||
                                  !files_->copy(file_, p.from, static_cast<std::uint32_t>(spare_), p.length, window_) ||
                                  !switch_to(p, static_cast<std::uint32_t>(spare_))))
                    return false;
                const std::uint32_t from = straight ? p.from : static_cast<std::uint32_t>(spare_);
                if (!files_->copy(file_, from, to, p.length, window_) || !switch_to(p, to)) return false;
            }
            cursor += p.length;
            moved_->add(p.length);
        }
        *end = static_cast<std::uint32_t>(cursor);
        return true;
    }

private:
    JamFiles *files_;
    platform::File file_;
    std::uint64_t spare_;
    std::vector<std::uint8_t> *window_;
    Moved *moved_;
};

struct PackPlan {
    std::vector<Survivor> survivors; // in index order
    std::vector<std::uint8_t> index; // deleted messages' records made holes
    std::uint32_t first = 0;         // the first slot that stays
    std::uint32_t removed = 0;       // deleted messages whose headers go
};

bool plan_pack(const JamFiles &files, PackPlan *plan) {
    plan->index = files.index_bytes();
    plan->first = files.records();
    for (std::uint32_t slot = 0; slot < files.records(); ++slot) {
        const IndexRecord r = files.record(slot);
        if (jam::is_hole(r)) continue;
        ReadHeader h;
        if (!files.read_header(r.header_offset, &h)) return false;
        if ((h.fixed.attribute & jam::kMsgDeleted) != 0) {
            jam::encode_index_record(kHole, plan->index.data() + std::size_t{slot} * jam::kIndexRecordSize);
            ++plan->removed;
            continue;
        }
        plan->first = std::min(plan->first, slot);
        plan->survivors.push_back({slot, r.header_offset, jam::kFixedHeaderSize + h.fixed.subfield_len,
                                   h.fixed.offset, h.fixed.txt_len});
    }
    return true;
}

// The survivors' texts as pieces: ranges that overlap (texts shared by
// headers) move as one.
std::vector<Piece> text_pieces(const std::vector<Survivor> &survivors) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < survivors.size(); ++i)
        if (survivors[i].text_length != 0) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return survivors[a].text_at < survivors[b].text_at; });
    std::vector<Piece> pieces;
    for (std::size_t i : order) {
        const Survivor &s = survivors[i];
        if (!pieces.empty() && s.text_at < std::uint64_t{pieces.back().from} + pieces.back().length) {
            Piece &p = pieces.back();
            p.length = std::max<std::uint32_t>(p.length, s.text_at + s.text_length - p.from);
            p.survivors.push_back(i);
        } else {
            pieces.push_back({s.text_at, s.text_length, {i}});
        }
    }
    return pieces;
}

std::vector<Piece> header_pieces(const std::vector<Survivor> &survivors) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < survivors.size(); ++i)
        pieces.push_back({survivors[i].header_at, survivors[i].header_size, {i}});
    std::sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) { return a.from < b.from; });
    return pieces;
}

std::string sizes(std::uint64_t jhr, std::uint64_t jdt, std::uint64_t jdx) {
    return std::to_string(jhr) + " + " + std::to_string(jdt) + " + " + std::to_string(jdx) + " bytes";
}

// The pack written in the order jam_pack.h gives.
bool write_pack(JamFiles *files, PackPlan *plan, const Progress &progress, std::uint32_t *text_end,
                std::uint32_t *header_end, std::uint32_t *index_end) {
    std::vector<std::uint8_t> window(kWindowSize);
    const std::vector<Survivor> &survivors = plan->survivors;
    const std::vector<Piece> text_moves = text_pieces(survivors), header_moves = header_pieces(survivors);
    Moved moved{progress};
    for (const std::vector<Piece> *moves : {&text_moves, &header_moves})
        for (const Piece &p : *moves) moved.total += p.length;
    std::vector<std::uint8_t> &index = plan->index;
    // Deleted messages read as missing before their bytes are overwritten.
    if (index != files->index_bytes() &&
        !files->write(files->index_file(), 0, index.data(), static_cast<std::uint32_t>(index.size())))
        return false;
    MoveDown texts(files, files->text_file(), files->text_length(), &window, &moved);
    const auto point_texts = [&](const Piece &p, std::uint32_t at) {
        for (std::size_t i : p.survivors) {
            const Survivor &s = survivors[i];
            if (!files->write_u32(files->header_file(), s.header_at + jam::kOffsetAt, at + (s.text_at - p.from)))
                return false;
        }
        return true;
    };
    if (!texts.run(0, text_moves, point_texts, text_end)) return false;
    MoveDown headers(files, files->header_file(), files->header_length(), &window, &moved);
    const auto point_headers = [&](const Piece &p, std::uint32_t at) {
        const Survivor &s = survivors[p.survivors.front()];
        std::uint8_t *record = index.data() + std::size_t{s.slot} * jam::kIndexRecordSize;
        IndexRecord r{};
        jam::decode_index_record(record, &r);
        r.header_offset = at;
        jam::encode_index_record(r, record);
        return files->write(files->index_file(), s.slot * jam::kIndexRecordSize, record, jam::kIndexRecordSize);
    };
    if (!headers.run(jam::kBaseHeaderSize, header_moves, point_headers, header_end) ||
        !files->cut(files->text_file(), *text_end) || !files->cut(files->header_file(), *header_end))
        return false;
    // The base number raised past the first records: the index shifted
    // down with holes behind it (so that, once the base number is written,
    // the files read right even before the cut), the base number, the cut.
    const std::size_t drop = std::size_t{plan->first} * jam::kIndexRecordSize;
    *index_end = static_cast<std::uint32_t>(index.size() - drop);
    if (drop == 0) return files->sync();
    std::vector<std::uint8_t> shifted(index.begin() + static_cast<std::ptrdiff_t>(drop), index.end());
    for (std::uint32_t i = 0; i < plan->first; ++i) {
        std::uint8_t hole[jam::kIndexRecordSize];
        jam::encode_index_record(kHole, hole);
        shifted.insert(shifted.end(), hole, hole + jam::kIndexRecordSize);
    }
    return files->write(files->index_file(), 0, shifted.data(), static_cast<std::uint32_t>(shifted.size())) &&
           files->write_u32(files->header_file(), jam::kBaseMsgNumAt, files->base().base_msg_num + plan->first) &&
           files->cut(files->index_file(), *index_end) && files->sync();
}

// Whether packing would change nothing: no deleted message, nothing to
// drop at the start, every piece in its place and the files ending there.
bool packed_already(const JamFiles &files, const PackPlan &plan) {
    if (plan.removed != 0 || plan.first != 0) return false;
    std::uint64_t cursor = 0;
    for (const Piece &p : text_pieces(plan.survivors)) {
        if (p.from != cursor) return false;
        cursor += p.length;
    }
    if (cursor != files.text_length()) return false;
    cursor = jam::kBaseHeaderSize;
    for (const Piece &p : header_pieces(plan.survivors)) {
        if (p.from != cursor) return false;
        cursor += p.length;
    }
    return cursor == files.header_length();
}

} // namespace

ChangeReport pack_jam_area(const std::string &path, const Progress &progress) {
    ChangeReport report;
    JamFiles files;
    if (!open_to_change(path, &files, &report)) return report;
    if (has_damage(check_jam_files(files))) {
        report.outcome = Outcome::kRefused;
        report.lines.push_back(path + ": the base is damaged; run repair first");
        return report;
    }
    PackPlan plan;
    if (!plan_pack(files, &plan)) {
        report.outcome = Outcome::kFailed;
        report.lines.push_back(path + ".jhr: cannot be read");
        return report;
    }
    const std::string before = sizes(files.header_length(), files.text_length(), files.index_bytes().size());
    if (packed_already(files, plan)) {
        report.lines.push_back("already packed: .jhr, .jdt and .jdx " + before);
        return report;
    }
    const std::uint32_t base_was = files.base().base_msg_num;
    std::uint32_t text_end = 0, header_end = 0, index_end = 0;
    if (!write_pack(&files, &plan, progress, &text_end, &header_end, &index_end)) {
        report.outcome = Outcome::kFailed;
        report.lines.push_back(path + ": writing the pack failed part way; every message still reads from the "
                                      "files (`tessaly check` says whether repair is needed)");
        return report;
    }
    report.lines.push_back("packed: " + std::to_string(plan.survivors.size()) + " messages kept with their numbers, " +
                           std::to_string(plan.removed) + " deleted ones removed; base number " +
                           std::to_string(base_was + plan.first) + " (was " + std::to_string(base_was) +
                           "); .jhr, .jdt and .jdx " + before + " before, " +
                           sizes(header_end, text_end, index_end) + " after");
    return report;
}

} // namespace tessaly::maint
