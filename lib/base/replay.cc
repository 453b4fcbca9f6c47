// Crash replay: the index and header a dead holder of a locked batch had
// made, rebuilt from the notes of its committed steps (notes.h) on top of
// the files as they were when the batch began, and the journal's recovery
// run for an area.
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "lib/base/base_internal.h"
#include "lib/base/notes.h"
#include "lib/base/recovery.h"
#include "lib/coding.h"
#include "lib/runtime.h"
#include "platform/common/exact_io.h"

namespace tessaly::base {
namespace {

using coding::get_u32;
using coding::put_u32;

// The bound on count comes first because the cast below would silently cut a larger size_t down to
// 32 bits and write only part of the bytes.
[[nodiscard]] int write_all(platform::File f, std::uint32_t at, const std::uint8_t *bytes, std::size_t count) {
    if (count > platform::kLastAddressable) return -1;
    return platform::write_exact(f, at, bytes, static_cast<std::uint32_t>(count)) == 0 ? 0 : -1;
}

// The index and header a dead holder of a locked batch had made.
class BaseReplay : public JournalReplay {
public:
    BaseReplay(platform::File data, platform::File index) : data_(data), index_(index) {}

    // The first byte selects the kind and the rest has a fixed layout for it. A malformed note
    // only clears sound_ and still returns 0, so the refusal surfaces in summary; -1 here means
    // the index file could not be loaded.
    int note(const std::uint8_t *bytes, std::uint32_t length) override {
        if (length == 0) return 0;
        const std::uint8_t kind = bytes[0];
        if (kind == kHeaderImage && length == 1 + kBaseHeaderSize) {
            header_.assign(bytes + 1, bytes + length);
            return 0;
        }
        if (kind == kHeaderChange) {
            // Only on top of a whole header noted before in the batch.
            if (header_.empty() || !apply_header_change(bytes + 1, length - 1)) sound_ = false;
            return 0;
        }
        if (kind == kFrameWrite && length == 5 + kFrameHeaderSize) {
            DeferredHeaders::Bytes b;
            std::memcpy(b.data(), bytes + 5, kFrameHeaderSize);
            // A later write to the same offset replaces the earlier one, so only the final header
            // of each frame is kept.
            frames_[get_u32(bytes + 1)] = b;
            return 0;
        }
        // A whole image replaces whatever was built so far and makes reading the index file
        // unnecessary. Bytes 1 to 4 give the length in use, which may be less than the bytes that
        // follow but not more.
        if (kind == kIndexImage && length >= 5) {
            index_bytes_.assign(bytes + 5, bytes + length);
            logical_ = get_u32(bytes + 1);
            loaded_ = true;
            sound_ = logical_ <= index_bytes_.size();
            return 0;
        }
        // Entry notes are changes to an index, so without an image noted before them the file
        // itself is the starting point, read once.
        if (!loaded_ && load() != 0) return -1;
        if (kind == kEntrySet && length == 5 + kIndexEntrySize) {
            // Widened to 64 bits before multiplying, since a large entry number times 12 would
            // wrap in 32 bits and pass the check below.
            const std::uint64_t at = std::uint64_t{get_u32(bytes + 1)} * kIndexEntrySize;
            // An entry may replace one in use or be appended directly after the last. With
            // logical_ at 36 (three entries), entry 3 lands at 36 and raises logical_ to 48; entry
            // 4 would land at 48 and leave a gap, so it is refused.
            if (at > logical_) {
                sound_ = false;
                return 0;
            }
            // After removals the buffer is longer than logical_, so an append may fit without
            // growing it.
            if (at + kIndexEntrySize > index_bytes_.size()) index_bytes_.resize(at + kIndexEntrySize, 0);
            std::memcpy(index_bytes_.data() + at, bytes + 5, kIndexEntrySize);
            if (at + kIndexEntrySize > logical_) logical_ = static_cast<std::uint32_t>(at + kIndexEntrySize);
            return 0;
        }
        if (kind == kEntryRemoved && length == 5) {
            const std::uint64_t at = std::uint64_t{get_u32(bytes + 1)} * kIndexEntrySize;
            // The entry must lie wholly within the part in use: with logical_ at 36, entry 2 ends
            // at 36 and can go, entry 3 cannot.
            if (at + kIndexEntrySize > logical_) {
                sound_ = false;
                return 0;
            }
            remove_index_entry(index_bytes_.data(), logical_, get_u32(bytes + 1));
            // Only the length in use shrinks. The buffer keeps its size, so summary and apply
            // still carry the bytes past logical_.
            logical_ -= kIndexEntrySize;
            return 0;
        }
        sound_ = false; // a note of another kind is not this library's
        return 0;
    }

    // Condenses the state into notes of the same layout that note reads: one per frame offset,
    // then at most one index image and one header image. Replaying them yields the same state.
    int summary(std::vector<std::vector<std::uint8_t>> *notes) override {
        if (!sound_) return -1;
        for (const auto &[offset, b] : frames_) {
            std::vector<std::uint8_t> n(5 + kFrameHeaderSize);
            n[0] = kFrameWrite;
            put_u32(n.data() + 1, offset);
            std::memcpy(n.data() + 5, b.data(), kFrameHeaderSize);
            notes->push_back(std::move(n));
        }
        if (loaded_) {
            std::vector<std::uint8_t> n(5 + index_bytes_.size());
            n[0] = kIndexImage;
            put_u32(n.data() + 1, logical_);
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!index_bytes_.empty()) std::memcpy(n.data() + 5, index_bytes_.data(), index_bytes_.size());
            notes->push_back(std::move(n));
        }
        if (!header_.empty()) {
            std::vector<std::uint8_t> n(1 + kBaseHeaderSize);
            n[0] = kHeaderImage;
            std::memcpy(n.data() + 1, header_.data(), kBaseHeaderSize);
            notes->push_back(std::move(n));
        }
        return 0;
    }

    // Writes finished bytes at fixed offsets, so running it again gives the same result. The
    // header goes last: a failed frame or index write returns before it is replaced.
    int apply() override {
        for (const auto &[offset, b] : frames_)
            if (write_all(data_, offset, b.data(), kFrameHeaderSize) != 0) return -1;
        if (loaded_ && write_all(index_, 0, index_bytes_.data(), index_bytes_.size()) != 0) return -1;
        if (!header_.empty() && write_all(data_, 0, header_.data(), kBaseHeaderSize) != 0) return -1;
        return 0;
    }

private:
    // The note is a series of runs, each a 2-byte offset, a 1-byte count and that many bytes. A
    // run at offset 250 may have 6 bytes, ending at 256, but not 7. Runs before a refused one stay
    // applied, so the caller must clear sound_ on false.
    bool apply_header_change(const std::uint8_t *p, std::uint32_t length) {
        std::uint32_t at = 0;
        while (at < length) {
            if (length - at < 3) return false;
            const std::uint32_t offset = coding::get_u16(p + at);
            const std::uint32_t count = p[at + 2];
            at += 3;
            if (count == 0 || count > length - at || offset + count > kBaseHeaderSize) return false;
            std::memcpy(header_.data() + offset, p + at, count);
            at += count;
        }
        return true;
    }

    int load() {
        const std::int64_t end = platform::file_length(index_);
        if (end < 0 || end > static_cast<std::int64_t>(platform::kLastAddressable)) return -1;
        index_bytes_.assign(static_cast<std::size_t>(end), 0);
        if (platform::read_exact(index_, 0, index_bytes_.data(), static_cast<std::uint32_t>(end)) != 0) return -1;
        logical_ = static_cast<std::uint32_t>(end);
        // Set last, so that a failed read is not taken for a loaded index.
        loaded_ = true;
        return 0;
    }

    // Borrowed from the caller; this class does not close them.
    platform::File data_, index_;
    std::vector<std::uint8_t> index_bytes_;
    // Empty until a whole header image is noted.
    std::vector<std::uint8_t> header_;
    std::map<std::uint32_t, DeferredHeaders::Bytes> frames_; // the last write of each
    // Bytes of index_bytes_ in use, which can be fewer than it holds.
    std::uint32_t logical_ = 0;
    bool loaded_ = false;
    bool sound_ = true;
};

// The replay keeps its state in containers that allocate, so running out of memory is turned into
// -1 here.
[[nodiscard]] int recover_files(const std::string &journal, platform::File data, platform::File index, RecoveryReport *report) {
    try {
        BaseReplay replay(data, index);
        return recover_journal(journal, data, index, &replay, report);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

} // namespace

// Rolls back what the journal holds; the caller holds the region lock. A
// journal set aside leaves the base as it is, and says so in lib_error.
int recover_held(AreaHandle *area) {
    BaseAreaData *d = data_of(area);
    RecoveryReport report;
    int result = -1;
    try {
        // Building the path can also run out of memory, before recover_files has entered its own
        // try.
        result = recover_files(journal_path(d->area_path), d->data_file, d->index_file, &report);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (result == 0 && !report.set_aside_as.empty()) set_error(LIB_JOURNAL_SET_ASIDE);
    // The window and the size seen describe the files before recovery, so they are dropped even
    // when result is -1; the header is read again only on success.
    if (report.recovered) {
        forget_read_window(area);
        d->data_size_seen = 0;
        // What this process had not published is gone or in the files now.
        std::uint8_t image[kBaseHeaderSize];
        if (result == 0 && read_base_header(area, image) == 0) {
            header_to_memory(image, area);
            std::memcpy(d->header_as_stored, image, kBaseHeaderSize);
        }
    }
    return result;
}

[[nodiscard]] int recover_base_journal(const std::string &area_path, platform::File data, platform::File index,
                         RecoveryReport *report) {
    try {
        return recover_files(journal_path(area_path), data, index, report);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

} // namespace tessaly::base
