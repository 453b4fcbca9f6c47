#include "lib/maintenance/base_pack.h"

#include <algorithm>
#include <cstring>

#include "lib/coding.h"

namespace tessaly::maint {

using base::FileRange;
using coding::get_u32;
using coding::put_u32;
using base::kBaseHeaderSize;
using base::kFrameHeaderSize;
using base::kIndexEntrySize;

namespace {

// Fields of a frame header (lib/base/records.cc's layout) a step writes
// alone, in frames it does not move.
constexpr std::uint32_t kNextLinkAt = 4, kPrevLinkAt = 8, kCapacityAt = 12;

constexpr std::uint32_t kFree = 0xFFFFFFFFu;

// A frame of the base as the pack needs it, in file order.
struct PackFrame {
    std::uint32_t offset;
    std::uint32_t size; // frame header and capacity
    std::uint32_t used;
    std::uint32_t place; // index place of its message, or kFree
};

// A free frame and its links on the free chain.
struct FreeLinks {
    std::uint32_t offset, prev, next;
};

// No free frame, every frame exactly full, nothing past data_end, one entry
// per message.
bool packed_already(const BaseSummary &s) {
    if (s.header.free_chain_head != 0 || s.header.data_end != s.data_size ||
        s.index.size() != std::size_t{s.header.message_count} * kIndexEntrySize)
        return false;
    for (const Region &r : s.regions)
        if (r.header.frame_capacity != r.header.used_length) return false;
    return true;
}

FileWrite u32_write(std::uint32_t offset, std::uint32_t value) {
    FileWrite w{offset, std::vector<std::uint8_t>(4)};
    put_u32(w.bytes.data(), value);
    return w;
}

class Packer {
public:
    // s: the checked walk, its regions already dropped; the frames are
    // walked again into records a third their size.
    Packer(BaseSummary &s, std::size_t regions, BaseFiles *files, const PackSteps &steps, const Progress *progress)
        : files_(files), data_(files->data_window()), steps_(steps), header_(s.header),
          count_(s.header.message_count), data_end_(s.header.data_end) {
        frames_.reserve(regions);
        result_.data_before = static_cast<std::uint32_t>(s.data_size);
        result_.index_before = static_cast<std::uint32_t>(s.index.size());
        index_ = std::move(s.index);
        const bool read = walk_regions(data_, s.limit, [this](const Region &r) {
            const bool message = r.header.frame_kind == base::FRAME_IN_USE;
            frames_.push_back({r.offset, r.length, r.header.used_length, kFree});
            if (!message) free_.push_back({r.offset, r.header.prev_link, r.header.next_link});
        });
        if (!read) {
            result_.status = PackResult::Status::kReadFailed;
            return;
        }
        for (std::uint32_t k = 0; k < count_; ++k) {
            auto it = std::lower_bound(frames_.begin(), frames_.end(), offset_of(k),
                                       [](const PackFrame &f, std::uint32_t at) { return f.offset < at; });
            if (it == frames_.end() || it->offset != offset_of(k)) { // changed under the lock
                result_.status = PackResult::Status::kReadFailed;
                return;
            }
            it->place = k;
        }
        data_.set_progress(progress); // the moves, the walk of the check shown already
    }

    PackResult run() {
        if (result_.status != PackResult::Status::kPacked) return result_;
        while (next_ < frames_.size())
            if (!step()) return result_;
        if (!last_step()) return result_;
        result_.data_after = static_cast<std::uint32_t>(at_);
        result_.index_after = count_ * kIndexEntrySize;
        return result_;
    }

private:
    std::uint32_t offset_of(std::uint32_t place) const { return get_u32(index_.data() + std::size_t{place} * kIndexEntrySize); }
    void set_offset(std::uint32_t place, std::uint32_t offset) {
        put_u32(index_.data() + std::size_t{place} * kIndexEntrySize, offset);
    }

    FreeLinks *free_node(std::uint32_t offset) {
        if (has_gap_ && gap_.offset == offset) return &gap_;
        auto it = std::lower_bound(free_.begin(), free_.end(), offset,
                                   [](const FreeLinks &f, std::uint32_t at) { return f.offset < at; });
        return it != free_.end() && it->offset == offset ? &*it : nullptr;
    }

    // Takes the free frame off the chain; its neighbours' links change.
    void unlink_free(std::uint32_t offset) {
        const FreeLinks n = *free_node(offset);
        if (n.prev != 0) {
            free_node(n.prev)->next = n.next;
            dirty_.push_back(n.prev);
        } else {
            header_.free_chain_head = n.next;
        }
        if (n.next != 0) {
            free_node(n.next)->prev = n.prev;
            dirty_.push_back(n.next);
        } else {
            header_.free_chain_tail = n.prev;
        }
    }

    // The bytes of the frames after the step's block: the next frame not
    // moved, or data_end.
    std::uint32_t unmoved_from() const { return next_ < frames_.size() ? frames_[next_].offset : data_end_; }

    struct Moved {
        std::uint32_t place;
        std::uint32_t at; // in the block
    };

    // Moves frames into the block that starts at at_; false when the data
    // file cannot be read.
    [[nodiscard]] bool fill_block(std::vector<std::uint8_t> *block, std::vector<Moved> *moved, bool *absorbed) {
        std::uint64_t cost = 0;
        while (next_ < frames_.size()) {
            const PackFrame f = frames_[next_];
            const std::uint32_t length = kFrameHeaderSize + f.used;
            if (f.place != kFree && at_ == f.offset && f.size == length) {
                // In place and full already: nothing to write.
                tail_ = {f.offset, f.used, false};
                at_ += length;
                ++next_;
                continue;
            }
            const std::uint64_t this_cost = f.place == kFree ? kFrameHeaderSize : length;
            if (cost != 0 && cost + this_cost > steps_.step_bytes) break;
            cost += this_cost;
            ++next_;
            if (f.place == kFree) {
                unlink_free(f.offset);
                *absorbed = true;
                continue;
            }
            const std::uint8_t *bytes = data_.at(f.offset, length);
            if (bytes == nullptr) return false;
            FrameHeader h;
            base::decode_frame_header(bytes, &h);
            if (h.frame_id != base::kFrameId || h.used_length != f.used) return false; // changed under the lock
            const auto at = static_cast<std::uint32_t>(block->size());
            block->insert(block->end(), bytes, bytes + length);
            put_u32(block->data() + at + kCapacityAt, f.used);
            moved->push_back({f.place, at});
            tail_ = {static_cast<std::uint32_t>(at_), f.used, false};
            set_offset(f.place, static_cast<std::uint32_t>(at_));
            at_ += length;
        }
        return true;
    }

    // The links of the moved frames, and of their neighbours on the
    // message chain that stay where they are.
    void link_moved(std::uint32_t start, std::vector<std::uint8_t> *block, const std::vector<Moved> &moved,
                    std::vector<FileWrite> *writes) const {
        auto in_block = [&](std::uint32_t offset) { return offset >= start && offset < at_; };
        for (const Moved &m : moved) {
            const std::uint32_t self = offset_of(m.place);
            const std::uint32_t prev = m.place > 0 ? offset_of(m.place - 1) : 0;
            const std::uint32_t next = m.place + 1 < count_ ? offset_of(m.place + 1) : 0;
            put_u32(block->data() + m.at + kNextLinkAt, next);
            put_u32(block->data() + m.at + kPrevLinkAt, prev);
            if (prev != 0 && !in_block(prev)) writes->push_back(u32_write(prev + kNextLinkAt, self));
            if (next != 0 && !in_block(next)) writes->push_back(u32_write(next + kPrevLinkAt, self));
        }
    }

    // The changed index entries, a write per run of places.
    void index_writes(std::vector<Moved> moved, FileChange *index) const {
        std::sort(moved.begin(), moved.end(), [](const Moved &a, const Moved &b) { return a.place < b.place; });
        for (std::size_t i = 0; i < moved.size();) {
            std::size_t j = i + 1;
            while (j < moved.size() && moved[j].place == moved[j - 1].place + 1) ++j;
            const std::size_t from = std::size_t{moved[i].place} * kIndexEntrySize;
            const std::size_t to = (std::size_t{moved[j - 1].place} + 1) * kIndexEntrySize;
            index->writes.push_back({static_cast<std::uint32_t>(from),
                                     std::vector<std::uint8_t>(index_.begin() + from, index_.begin() + to)});
            i = j;
        }
    }

    void header_write(std::vector<FileWrite> *writes) {
        header_.message_chain_head = count_ != 0 ? offset_of(0) : 0;
        header_.message_chain_tail = count_ != 0 ? offset_of(count_ - 1) : 0;
        FileWrite w{0, std::vector<std::uint8_t>(kBaseHeaderSize)};
        base::encode_base_header(header_, w.bytes.data());
        writes->push_back(std::move(w));
    }

    [[nodiscard]] bool apply(const BaseChange &change) {
        if (!files_->apply_change(change)) {
            result_.status = PackResult::Status::kWriteFailed;
            return false;
        }
        ++result_.steps;
        data_.forget(); // the file changed under the window
        if (steps_.after_step) steps_.after_step();
        return true;
    }

    // One step: the next frames moved down to at_, the rest of the base as
    // described in base_pack.h.
    [[nodiscard]] bool step() {
        const Tail old_tail = tail_;
        dirty_.clear();
        bool absorbed = false;
        if (has_gap_) {
            unlink_free(gap_.offset);
            has_gap_ = false;
            absorbed = true;
        }
        std::vector<std::uint8_t> block;
        block.reserve(steps_.step_bytes); // a larger frame alone grows it
        std::vector<Moved> moved;
        if (!fill_block(&block, &moved, &absorbed)) {
            result_.status = PackResult::Status::kReadFailed;
            return false;
        }
        if (block.empty() && !absorbed) return true; // the rest is in place
        // Frames in place and full before the first one moved are left as
        // they are: the block ends at at_.
        const auto start = static_cast<std::uint32_t>(at_ - block.size());
        BaseChange change;
        std::vector<FileWrite> &writes = change.data.writes;
        if (old_tail.slack)
            writes.push_back(u32_write(old_tail.offset + kCapacityAt, old_tail.used));
        const std::uint32_t end = unmoved_from();
        const std::uint32_t gap = end - static_cast<std::uint32_t>(at_);
        if (gap >= kFrameHeaderSize) {
            gap_ = {static_cast<std::uint32_t>(at_), 0, header_.free_chain_head};
            has_gap_ = true;
            if (gap_.next != 0) {
                free_node(gap_.next)->prev = gap_.offset;
                dirty_.push_back(gap_.next);
            } else {
                header_.free_chain_tail = gap_.offset;
            }
            header_.free_chain_head = gap_.offset;
        } else if (gap != 0) {
            // Too short for a frame: room of the last moved frame (a
            // frame moves in every step that leaves such a stretch).
            put_u32(block.data() + moved.back().at + kCapacityAt, tail_.used + gap);
            tail_.slack = true;
        }
        link_moved(start, &block, moved, &writes);
        if (!block.empty()) writes.insert(writes.begin(), FileWrite{start, std::move(block)});
        if (has_gap_) {
            FrameHeader h{base::kFrameId, gap_.next, 0, gap - kFrameHeaderSize, 0, 0, base::FRAME_ON_FREE_CHAIN};
            FileWrite w{gap_.offset, std::vector<std::uint8_t>(kFrameHeaderSize)};
            base::encode_frame_header(h, w.bytes.data());
            writes.push_back(std::move(w));
        }
        std::sort(dirty_.begin(), dirty_.end());
        dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
        for (std::uint32_t offset : dirty_) {
            if (offset < end) continue; // taken into the gap
            const FreeLinks *n = free_node(offset);
            FileWrite w{offset + kNextLinkAt, std::vector<std::uint8_t>(8)};
            put_u32(w.bytes.data(), n->next);
            put_u32(w.bytes.data() + 4, n->prev);
            writes.push_back(std::move(w));
        }
        header_write(&writes);
        index_writes(std::move(moved), &change.index);
        return apply(change);
    }

    // The files cut after the last frame; the gap's body is spare.
    [[nodiscard]] bool last_step() {
        BaseChange change;
        if (tail_.slack) change.data.writes.push_back(u32_write(tail_.offset + kCapacityAt, tail_.used));
        const auto end = static_cast<std::uint32_t>(at_);
        const std::uint32_t index_end = count_ * kIndexEntrySize;
        if (change.data.writes.empty() && !has_gap_ && end == data_end_ && end == result_.data_before &&
            index_end == result_.index_before)
            return true;
        if (has_gap_) change.data.spare.push_back({end + kFrameHeaderSize, data_end_});
        has_gap_ = false;
        header_.free_chain_head = header_.free_chain_tail = 0;
        header_.data_end = end;
        header_write(&change.data.writes);
        change.data.length = end;
        if (index_end != result_.index_before) change.index.length = index_end;
        return apply(change);
    }

    struct Tail {
        std::uint32_t offset = 0, used = 0;
        bool slack = false; // its capacity runs past used to at_'s next frame
    };

    BaseFiles *files_;
    DataWindow data_;
    const PackSteps &steps_;
    BaseHeader header_;
    std::uint32_t count_;
    std::uint32_t data_end_;
    std::vector<std::uint8_t> index_; // as the steps leave it
    std::vector<PackFrame> frames_;
    std::vector<FreeLinks> free_; // by offset
    std::vector<std::uint32_t> dirty_; // free frames whose links a step changed
    bool has_gap_ = false;
    FreeLinks gap_{};
    std::uint64_t at_ = kBaseHeaderSize; // where the next frame goes
    std::size_t next_ = 0;               // the first frame of frames_ not moved
    Tail tail_;                          // the frame that ends at at_
    PackResult result_;
};

} // namespace

PackResult pack_in_steps(BaseSummary summary, BaseFiles *files, const PackSteps &steps, const Progress *progress) {
    if (packed_already(summary)) {
        PackResult already;
        already.status = PackResult::Status::kAlready;
        already.data_before = already.data_after = static_cast<std::uint32_t>(summary.data_size);
        already.index_before = already.index_after = static_cast<std::uint32_t>(summary.index.size());
        return already;
    }
    const std::size_t regions = summary.regions.size();
    std::vector<Region>().swap(summary.regions);
    return Packer(summary, regions, files, steps, progress).run();
}

} // namespace tessaly::maint
