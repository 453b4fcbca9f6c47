/*
 * Compares the parts of a base's summary with each other and lists what disagrees as damage
 * findings. check_base stops at a failed read; otherwise a BaseChecker goes through the header,
 * the regions in file order, the two chains, the counts and the index in turn. The message chain
 * is walked first, and the offsets that walk returns are what the counts and the index are later
 * measured against. Both walks share seen_, one mark per region, which is how a circle, a frame on
 * both chains and a frame on neither are found.
 */
#include "lib/maintenance/base_check.h"

#include <algorithm>

#include "lib/maintenance/frame_scan.h"
#include "tessaly/tessaly.h"

namespace tessaly::maint {

using base::kBaseHeaderSize;
using base::kFrameHeaderSize;
using base::kIndexEntrySize;

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Made for one run over one summary: it keeps references into the summary, which must outlive it,
// and run moves the findings out at the end.
class BaseChecker {
public:
    explicit BaseChecker(const BaseSummary &s) : s_(s), regions_(s.regions) {}

    Findings run() {
        // Without a whole header there are no heads, counts or data_end to check against, so this
        // is the one finding.
        if (!s_.has_header) {
            damage({}, {}, "data file is " + num(s_.data_size) + " bytes, shorter than its 256-byte header");
            return std::move(findings_);
        }
        h_ = s_.header;
        check_header();
        const std::uint32_t limit = s_.limit;
        // The library writes no new frame over it, and repair looks there.
        if (s_.frame_past_end < s_.data_size)
            damage({}, static_cast<std::uint32_t>(s_.frame_past_end),
                   "a frame header lies past data_end " + num(limit) + " (data_end cut short?)");
        for (std::size_t i = 0; i < regions_.size(); ++i) {
            const Region &r = regions_[i];
            // An unframed region gets its finding here and is passed over by the neither-chain
            // test below, so it is not reported twice.
            if (!r.framed) {
                damage({}, r.offset, "no frame header here (" + num(r.length) + " bytes up to the next frame)");
                continue;
            }
            if (r.runs_past)
                damage({}, r.offset, "capacity " + num(r.header.frame_capacity) + " runs past the end of the data at " + num(limit));
        }
        // Sized before the walks, because they index it by region number.
        seen_.assign(regions_.size(), 0);
        // The order decides the wording: a frame on both chains is marked 1 here, and the free
        // walk then stops at it as already on the message chain.
        std::vector<std::uint32_t> messages = walk_chain(true, h_.message_chain_head, h_.message_chain_tail);
        walk_chain(false, h_.free_chain_head, h_.free_chain_tail);
        // A walk stops at its first bad link, so the frames behind that link turn up here too:
        // with A, B, C chained and B's next_link broken, C is reported as on neither chain.
        for (std::size_t i = 0; i < regions_.size(); ++i)
            if (regions_[i].framed && seen_[i] == 0) damage({}, regions_[i].offset, "frame on neither chain");
        check_counts(messages.size());
        check_index(messages);
        return std::move(findings_);
    }

private:
    void damage(std::optional<std::uint32_t> message, std::optional<std::uint32_t> frame, std::string text) {
        findings_.push_back({Severity::kDamage, message, frame, std::move(text)});
    }

    void check_header() {
        if (h_.header_record_size != kBaseHeaderSize)
            damage({}, {}, "header_record_size is " + num(h_.header_record_size) + ", not 256");
        if (h_.frame_header_size != kFrameHeaderSize)
            damage({}, {}, "frame_header_size is " + num(h_.frame_header_size) + ", not 28");
        // Both ends of the range are allowed: 256 is a base with no frames, and data_size is a
        // file with nothing after its last frame.
        if (h_.data_end < kBaseHeaderSize || h_.data_end > s_.data_size)
            damage({}, {}, "data_end " + num(h_.data_end) + " lies outside the data file (256 to " +
                               num(s_.data_size) + ")");
    }

    // Offsets along one chain, head first; the frames it passes are marked
    // seen. Stops at the first link that names no frame or a frame already
    // passed (a circle, or a frame on both chains).
    std::vector<std::uint32_t> walk_chain(bool messages, std::uint32_t head, std::uint32_t tail) {
        const char *chain = messages ? "message chain" : "free chain";
        std::vector<std::uint32_t> order;
        std::uint32_t prev = 0;
        // Offset 0 lies in the header and can be no frame, so 0 serves as the end of the chain
        // and, in prev, as the place before the head.
        for (std::uint32_t at = head; at != 0;) {
            // The number of the message about to be reached, counted from 1: with two frames
            // already in order it is 3. Free frames have none.
            auto number = messages ? std::optional<std::uint32_t>(order.size() + 1) : std::nullopt;
            auto from = [prev] { return prev == 0 ? std::string("the header's head") : "frame " + num(prev); };
            std::size_t i = region_at(at);
            // This return and the next skip the tail comparison, so a broken link is not reported
            // again as a wrong tail.
            if (i == kNone) {
                damage(number, at, std::string(chain) + ": " + from() + " links to an offset that holds no frame");
                return order;
            }
            // This also bounds the loop: each further pass marks a region not marked before, so
            // there are at most as many passes as regions.
            if (seen_[i] != 0) {
                damage(number, at, std::string(chain) + ": " + from() + " links to a frame already on " +
                                       (seen_[i] == 1 ? "the message chain" : "the free chain"));
                return order;
            }
            seen_[i] = messages ? 1 : 2;
            const Region &r = regions_[i];
            // prev starts at 0, so the head frame's own prev_link must be 0.
            if (r.header.prev_link != prev)
                damage(number, at, std::string(chain) + ": prev_link is " + num(r.header.prev_link) + ", the frame before is " + num(prev));
            if (messages && r.header.frame_kind != base::FRAME_IN_USE)
                damage(number, at, r.header.frame_kind == base::FRAME_ON_FREE_CHAIN
                                       ? std::string("on the message chain but marked free")
                                       : "on the message chain with frame_kind " + num(r.header.frame_kind));
            if (!messages && r.header.frame_kind != base::FRAME_ON_FREE_CHAIN)
                damage(number, at, "on the free chain but not marked free");
            // Asked just of frames marked in use, so a frame already reported for its kind gets no
            // second finding about its lengths.
            if (messages && !holds_intact_message(r) && r.header.frame_kind == base::FRAME_IN_USE)
                damage(number, at, "used_length " + num(r.header.used_length) + " and control_length " +
                                       num(r.header.control_length) + " do not fit capacity " +
                                       num(r.header.frame_capacity));
            order.push_back(at);
            prev = at;
            at = r.header.next_link;
        }
        // For an empty chain prev is still 0, so the header's tail must be 0 too. A tail of 0
        // names no frame, hence the finding without an offset.
        if (prev != tail)
            damage({}, tail == 0 ? std::nullopt : std::optional<std::uint32_t>(tail),
                   std::string(chain) + " ends at " + num(prev) + " but the header's tail is " + num(tail));
        return order;
    }

    void check_counts(std::size_t chain_length) {
        // chain_length counts the frames the walk reached, so a chain cut by a bad link usually
        // brings this finding as well.
        if (h_.message_count != chain_length)
            damage({}, {}, "message_count is " + num(h_.message_count) + ", the message chain holds " + num(chain_length));
        if (h_.highest_number != h_.message_count)
            damage({}, {}, "highest_number " + num(h_.highest_number) + " differs from message_count " + num(h_.message_count));
    }

    void check_index(const std::vector<std::uint32_t> &chain) {
        if (s_.index.size() % kIndexEntrySize != 0)
            damage({}, {}, "index file is " + num(s_.index.size()) + " bytes, not a whole number of entries");
        std::uint32_t entries = s_.entry_count();
        std::uint32_t count = h_.message_count;
        if (entries < count) damage({}, {}, "index holds " + num(entries) + " entries for " + num(count) + " messages");
        std::uint32_t prev_uid = 0;
        for (std::uint32_t place = 0; place < entries; ++place) {
            IndexEntry e = s_.entry(place);
            std::uint32_t number = place + 1;
            // With a count of 3 and 5 entries, places 3 and 4 must be all zero; the continue keeps
            // the unique id rules away from them.
            if (place >= count) {
                if (e.frame_offset != 0 || e.uid != 0 || e.to_hash != 0)
                    damage(number, e.frame_offset, "index entry past the message count is not zero");
                continue;
            }
            // The chain can be shorter than message_count when its walk stopped early; places
            // beyond it have nothing to be compared with.
            if (place < chain.size() && e.frame_offset != chain[place])
                damage(number, e.frame_offset, "index names this frame, the message chain has frame " + num(chain[place]));
            if (e.uid == 0 || e.uid <= prev_uid)
                damage(number, e.frame_offset, "unique id " + num(e.uid) + " does not rise above " + num(prev_uid));
            // next_uid must be above each id in use: with next_uid 10, id 9 passes and id 10 is
            // reported.
            if (e.uid >= h_.next_uid)
                damage(number, e.frame_offset, "unique id " + num(e.uid) + " is not below next_uid " + num(h_.next_uid));
            // Taken over even when the id was faulty, so each entry is judged against its
            // neighbour: for 5, 90, 6, 7 the 6 is reported against 90, and 7 passes against 6.
            prev_uid = e.uid;
            // The hash is compared only where the entry leads to an intact message; otherwise
            // there is no To name to hold it against.
            const Region *r = s_.frame_at(e.frame_offset);
            if (r != nullptr && holds_intact_message(*r) && r->to_hash != e.to_hash)
                damage(number, e.frame_offset, "index To hash does not match the message's To name");
        }
    }

    static constexpr std::size_t kNone = ~std::size_t{0};

    // The subtraction gives an index only because frame_at's pointer is taken to point into the
    // same vector regions_ refers to.
    std::size_t region_at(std::uint32_t offset) const {
        const Region *r = s_.frame_at(offset);
        return r == nullptr ? kNone : static_cast<std::size_t>(r - regions_.data());
    }

    const BaseSummary &s_;
    const std::vector<Region> &regions_;
    BaseHeader h_{};
    std::vector<std::uint8_t> seen_; // 0 none, 1 message chain, 2 free chain
    Findings findings_;
};

} // namespace

Findings check_base(const BaseSummary &summary) {
    // Regions from a read that broke off do not describe the whole base, so none of the other
    // checks is run on them.
    if (summary.read_failed)
        return {{Severity::kDamage, std::nullopt, std::nullopt, "the data file could not be read to its end"}};
    return BaseChecker(summary).run();
}

// The temporary summary lives until check_base returns, which covers the references the checker
// keeps into it.
Findings check_base_image(const BaseImage &image) { return check_base(summarize(image)); }

} // namespace tessaly::maint
