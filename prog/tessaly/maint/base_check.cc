/*
 * Checks a base image held in memory and collects findings about what contradicts itself in it,
 * changing nothing. The header is judged first, then the data is cut into regions, both chains are
 * walked over those regions, and the counts and the index are held against the message chain. The
 * steps must keep this order: the walks need the regions and their offsets, and the last checks
 * need the chain as it was walked. Damage met on the way is recorded and the later steps still
 * run, except when the file is too short for a header.
 */
#include "prog/tessaly/maint/base_check.h"

#include <unordered_map>

#include "prog/tessaly/maint/frame_scan.h"
#include "tessaly/tessaly.h"

namespace tessaly::maint {

using base::kBaseHeaderSize;
using base::kFrameHeaderSize;
using base::kIndexEntrySize;

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Good for one run: the findings are moved out at its end. The image is kept by reference and must
// outlive the checker.
class BaseChecker {
public:
    explicit BaseChecker(const BaseImage &image) : image_(image) {}

    Findings run() {
        if (image_.data.size() < kBaseHeaderSize) {
            damage({}, {}, "data file is " + num(image_.data.size()) + " bytes, shorter than its 256-byte header");
            return std::move(findings_);
        }
        h_ = image_.header();
        check_header();
        std::uint32_t limit = walk_limit(image_, h_);
        regions_ = scan_frames(image_, limit);
        for (std::size_t i = 0; i < regions_.size(); ++i) {
            const Region &r = regions_[i];
            // An unframed region stays out of at_, so a chain link into it is reported as naming
            // no frame.
            if (!r.framed) {
                damage({}, r.offset, "no frame header here (" + num(r.length) + " bytes up to the next frame)");
                continue;
            }
            at_[r.offset] = i;
            if (r.runs_past)
                damage({}, r.offset, "capacity " + num(r.header.frame_capacity) + " runs past the end of the data at " + num(limit));
        }
        // Sized only now that the regions are known; the walks index it by region.
        seen_.assign(regions_.size(), 0);
        // The message chain goes first, so a frame claimed by both chains counts as a message and
        // the free chain gets the finding.
        std::vector<std::uint32_t> messages = walk_chain(true, h_.message_chain_head, h_.message_chain_tail);
        walk_chain(false, h_.free_chain_head, h_.free_chain_tail);
        // A walk that broke off never reached the frames behind the break, so one bad link can
        // bring findings here for them too.
        for (std::size_t i = 0; i < regions_.size(); ++i)
            if (regions_[i].framed && seen_[i] == 0) damage({}, regions_[i].offset, "frame on neither chain");
        check_counts(messages.size());
        check_index(messages);
        return std::move(findings_);
    }

private:
    // An empty message or frame means that the finding is not tied to one.
    void damage(std::optional<std::uint32_t> message, std::optional<std::uint32_t> frame, std::string text) {
        findings_.push_back({Severity::kDamage, message, frame, std::move(text)});
    }

    void check_header() {
        if (h_.header_record_size != kBaseHeaderSize)
            damage({}, {}, "header_record_size is " + num(h_.header_record_size) + ", not 256");
        if (h_.frame_header_size != kFrameHeaderSize)
            damage({}, {}, "frame_header_size is " + num(h_.frame_header_size) + ", not 28");
        // Both ends are allowed: 256 is a base with nothing after its header.
        if (h_.data_end < kBaseHeaderSize || h_.data_end > image_.data.size())
            damage({}, {}, "data_end " + num(h_.data_end) + " lies outside the data file (256 to " +
                               num(image_.data.size()) + ")");
    }

    // Offsets along one chain, head first; the frames it passes are marked
    // seen. Stops at the first link that names no frame or a frame already
    // passed (a circle, or a frame on both chains).
    std::vector<std::uint32_t> walk_chain(bool messages, std::uint32_t head, std::uint32_t tail) {
        const char *chain = messages ? "message chain" : "free chain";
        std::vector<std::uint32_t> order;
        // 0 stands for no frame, as the header occupies that offset. The first frame must
        // therefore have a prev_link of 0, and a next_link of 0 ends the chain.
        std::uint32_t prev = 0;
        // Each round marks a frame not seen before or returns, so the walk ends even on a circle.
        for (std::uint32_t at = head; at != 0;) {
            // A message's number is its place on the chain, counted from 1; free frames have none.
            auto number = messages ? std::optional<std::uint32_t>(order.size() + 1) : std::nullopt;
            auto it = at_.find(at);
            std::string from = prev == 0 ? std::string("the header's head") : "frame " + num(prev);
            if (it == at_.end()) {
                damage(number, at, std::string(chain) + ": " + from + " links to an offset that holds no frame");
                return order;
            }
            std::size_t i = it->second;
            if (seen_[i] != 0) {
                damage(number, at, std::string(chain) + ": " + from + " links to a frame already on " +
                                       (seen_[i] == 1 ? "the message chain" : "the free chain"));
                return order;
            }
            seen_[i] = messages ? 1 : 2;
            const Region &r = regions_[i];
            // A wrong prev_link does not stop the walk, which follows next_link alone.
            if (r.header.prev_link != prev)
                damage(number, at, std::string(chain) + ": prev_link is " + num(r.header.prev_link) + ", the frame before is " + num(prev));
            if (messages && r.header.frame_kind != base::FRAME_IN_USE)
                damage(number, at, "on the message chain but marked free");
            if (!messages && r.header.frame_kind != base::FRAME_ON_FREE_CHAIN)
                damage(number, at, "on the free chain but not marked free");
            // A frame marked free already has its finding from the kind test above, so its lengths
            // are not judged as well.
            if (messages && !holds_intact_message(r) && r.header.frame_kind == base::FRAME_IN_USE)
                damage(number, at, "used_length " + num(r.header.used_length) + " and control_length " +
                                       num(r.header.control_length) + " do not fit capacity " +
                                       num(r.header.frame_capacity));
            order.push_back(at);
            prev = at;
            at = r.header.next_link;
        }
        // Reached only when the links ran out at 0; a walk that broke off has returned, as its
        // last frame says nothing about the tail. An empty chain leaves prev at 0 and so needs a
        // tail of 0.
        if (prev != tail)
            damage({}, tail == 0 ? std::nullopt : std::optional<std::uint32_t>(tail),
                   std::string(chain) + " ends at " + num(prev) + " but the header's tail is " + num(tail));
        return order;
    }

    void check_counts(std::size_t chain_length) {
        // This is the length walked: a chain of 10 that breaks after 3 frames is reported here
        // too, as holding 3.
        if (h_.message_count != chain_length)
            damage({}, {}, "message_count is " + num(h_.message_count) + ", the message chain holds " + num(chain_length));
        // Numbers run from 1 without gaps, so the highest must equal the count.
        if (h_.highest_number != h_.message_count)
            damage({}, {}, "highest_number " + num(h_.highest_number) + " differs from message_count " + num(h_.message_count));
    }

    void check_index(const std::vector<std::uint32_t> &chain) {
        if (image_.index.size() % kIndexEntrySize != 0)
            damage({}, {}, "index file is " + num(image_.index.size()) + " bytes, not a whole number of entries");
        std::uint32_t entries = image_.entry_count();
        std::uint32_t count = h_.message_count;
        // Only too few entries are damage in themselves; surplus ones are judged in the loop.
        if (entries < count) damage({}, {}, "index holds " + num(entries) + " entries for " + num(count) + " messages");
        std::uint32_t prev_uid = 0;
        for (std::uint32_t place = 0; place < entries; ++place) {
            IndexEntry e = image_.entry(place);
            std::uint32_t number = place + 1;
            // Entries may remain behind the messages if they are zeroed. With 5 entries and a
            // count of 3, places 3 and 4 must be all zero.
            if (place >= count) {
                if (e.frame_offset != 0 || e.uid != 0 || e.to_hash != 0)
                    damage(number, e.frame_offset, "index entry past the message count is not zero");
                continue;
            }
            // Past the end of the walked chain there is no frame to compare with, and the count
            // check has already reported the difference.
            if (place < chain.size() && e.frame_offset != chain[place])
                damage(number, e.frame_offset, "index names this frame, the message chain has frame " + num(chain[place]));
            // Ids must rise strictly: of 4, 7, 7 the third is reported.
            if (e.uid == 0 || e.uid <= prev_uid)
                damage(number, e.frame_offset, "unique id " + num(e.uid) + " does not rise above " + num(prev_uid));
            if (e.uid >= h_.next_uid)
                damage(number, e.frame_offset, "unique id " + num(e.uid) + " is not below next_uid " + num(h_.next_uid));
            // Taken over even from a bad entry, so one stray id does not condemn all that follow:
            // in 4, 90, 5, 6 only the 5 is reported here.
            prev_uid = e.uid;
            auto it = at_.find(e.frame_offset);
            // The hash is compared only where the entry names a known frame with an intact
            // message; elsewhere there is no To name to rely on.
            if (it != at_.end() && holds_intact_message(regions_[it->second]) &&
                image_.stored_to_hash(e.frame_offset) != e.to_hash)
                damage(number, e.frame_offset, "index To hash does not match the message's To name");
        }
    }

    const BaseImage &image_;
    BaseHeader h_{};
    std::vector<Region> regions_;
    std::unordered_map<std::uint32_t, std::size_t> at_; // frame offset -> region
    std::vector<int> seen_; // 0 none, 1 message chain, 2 free chain
    Findings findings_;
};

} // namespace

Findings check_base_image(const BaseImage &image) { return BaseChecker(image).run(); }

} // namespace tessaly::maint
