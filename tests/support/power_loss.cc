/*
 * Replays a recorded list of file changes on a copy of the starting image, to produce the disk
 * states a crash could leave. For each cut in the list, pending finds the changes that no sync has
 * made durable, and for_each_crash_state chooses which of them to lose or tear. Visitor builds
 * each image, drops those already seen and hands the rest to the caller's function. A process kill
 * loses nothing before the cut, so it gives one candidate per cut.
 */
#include "support/power_loss.h"

#include <algorithm>
#include <random>
#include <set>

namespace testing_support {

namespace memory = tessaly::platform::memory;
using Kind = memory::Change::Kind;

namespace {

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool changes_data(const memory::Change &c) { return c.kind == Kind::kWrite || c.kind == Kind::kLength; }
bool changes_names(const memory::Change &c) {
    return c.kind == Kind::kCreate || c.kind == Kind::kRename || c.kind == Kind::kDelete;
}
// The name whose directory must be synced for the change to last.
const std::string &entry_of(const memory::Change &c) { return c.kind == Kind::kRename ? c.to : c.path; }

// A torn_at of 0 applies the whole write; otherwise only its first torn_at bytes.
void apply(memory::Image &image, const memory::Change &c, std::size_t torn_at = 0) {
    switch (c.kind) {
    case Kind::kWrite: {
        auto file = image.files.find(c.inode);
        if (file == image.files.end()) return; // its creation was lost
        const std::size_t count = torn_at != 0 ? torn_at : c.bytes.size();
        std::string &bytes = file->second.bytes;
        // A write beyond the end fills the gap with zeros: 4 bytes at offset 20 turn a 10-byte
        // file into one of 24.
        if (bytes.size() < c.offset + count) bytes.resize(c.offset + count);
        std::copy_n(c.bytes.data(), count, bytes.data() + c.offset);
        return;
    }
    case Kind::kLength: {
        auto file = image.files.find(c.inode);
        if (file != image.files.end()) file->second.bytes.resize(c.offset);
        return;
    }
    case Kind::kCreate:
        image.names[c.path] = c.inode;
        // try_emplace leaves the bytes alone when the inode is already there.
        image.files.try_emplace(c.inode);
        return;
    case Kind::kRename:
        image.names.erase(c.path);
        // A file that had the target name loses it here; its contents stay in the image until
        // Visitor::state removes files without a name.
        image.names[c.to] = c.inode;
        return;
    case Kind::kDelete:
        image.names.erase(c.path);
        return;
    case Kind::kSyncFile:
    case Kind::kSyncEntry:
        return;
    }
}

// Where a write's first sector ends (0: it lies in one sector).
std::size_t first_sector_end(const memory::Change &c) {
    if (c.kind != Kind::kWrite) return 0;
    // Counted from the write's start, not the file's. If sectors had 512 bytes, 100 bytes at
    // offset 500 would be torn after 12.
    const std::size_t end = (c.offset / kSectorSize + 1) * kSectorSize - c.offset;
    return end < c.bytes.size() ? end : 0;
}

// The file contents only names reach: what a restarted system would see.
std::string fingerprint(const memory::Image &image) {
    std::string out;
    for (const auto &[path, inode] : image.names) {
        out += path;
        out += '\0';
        auto file = image.files.find(inode);
        if (file != image.files.end()) {
            // The size goes before the contents, so NUL bytes inside a file cannot blur where it
            // ends.
            out += std::to_string(file->second.bytes.size());
            out += '\0';
            out += file->second.bytes;
        }
        out += '\0';
    }
    return out;
}

class Visitor {
public:
    Visitor(const memory::Image &before, const std::vector<memory::Change> &changes,
            const std::function<void(const CrashState &)> &visit)
        : before_(before), changes_(changes), visit_(visit) {}

    // kept[i]: change i (< cut) applied; torn: the one applied in part.
    void state(std::size_t cut, const std::vector<bool> &kept, std::size_t torn, const std::string &how) {
        // Each state starts again from the untouched image. whole_prefix begins at cut, meaning
        // nothing lost, and drops to the first change that is lost or torn.
        CrashState s{before_, cut, cut, how};
        for (std::size_t i = 0; i < cut; ++i) {
            if (i == torn) apply(s.image, changes_[i], first_sector_end(changes_[i]));
            else if (kept[i]) apply(s.image, changes_[i]);
            if ((!kept[i] || i == torn) && s.whole_prefix == cut) s.whole_prefix = i;
        }
        // Names without a file and files without a name do not survive.
        for (auto it = s.image.files.begin(); it != s.image.files.end();) {
            bool named = false;
            for (const auto &name : s.image.names) named = named || name.second == it->first;
            it = named ? std::next(it) : s.image.files.erase(it);
        }
        // The set spans all cuts, so an image met again is skipped and the caller knows it by the
        // cut and description of its first appearance.
        if (!seen_.insert(std::hash<std::string>{}(fingerprint(s.image))).second) return;
        ++visited_;
        visit_(s);
    }
    std::size_t visited() const { return visited_; }

private:
    const memory::Image &before_;
    const std::vector<memory::Change> &changes_;
    const std::function<void(const CrashState &)> &visit_;
    std::set<std::size_t> seen_;
    std::size_t visited_ = 0;
};

// The changes before cut that no sync before cut made durable.
std::vector<std::size_t> pending(const std::vector<memory::Change> &changes, std::size_t cut) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < cut; ++i) {
        const memory::Change &c = changes[i];
        if (!changes_data(c) && !changes_names(c)) continue;
        bool durable = false;
        for (std::size_t j = i + 1; j < cut && !durable; ++j) {
            const memory::Change &s = changes[j];
            // Data needs a later sync of the same inode, names a later sync of an entry in the
            // same directory. A file's contents can thus be durable while its name is still
            // pending.
            durable = (changes_data(c) && s.kind == Kind::kSyncFile && s.inode == c.inode) ||
                      (changes_names(c) && s.kind == Kind::kSyncEntry &&
                       directory_of(s.path) == directory_of(entry_of(c)));
        }
        if (!durable) out.push_back(i);
    }
    return out;
}

} // namespace

std::size_t for_each_crash_state(const memory::Image &before, const std::vector<memory::Change> &changes, Crash crash,
                                 int random_subsets, const std::function<void(const CrashState &)> &visit) {
    Visitor v(before, changes, visit);
    // No index below a cut reaches this value, so passing it as torn tears nothing.
    const std::size_t none = changes.size();
    // The fixed seed gives the same subsets on each run with the same arguments, so a failing one
    // can be repeated.
    std::mt19937 random(20261231);
    for (std::size_t cut = 0; cut <= changes.size(); ++cut) {
        const std::string at = "cut after " + std::to_string(cut) + " changes";
        std::vector<bool> kept(cut, true);
        v.state(cut, kept, none, at + ", all kept");
        if (crash == Crash::kKill) continue;
        const std::vector<std::size_t> open = pending(changes, cut);
        // A prefix of the pending changes, the one after it perhaps torn.
        for (std::size_t m = 0; m <= open.size(); ++m) {
            std::vector<bool> prefix(cut, true);
            // With changes 2, 5 and 7 pending, m = 1 keeps 2 and loses 5 and 7; the torn variant
            // then applies the first sector of 5 as well.
            for (std::size_t k = m; k < open.size(); ++k) prefix[open[k]] = false;
            v.state(cut, prefix, none, at + ", pending kept up to " + std::to_string(m));
            if (m < open.size() && first_sector_end(changes[open[m]]) != 0) {
                prefix[open[m]] = true;
                v.state(cut, prefix, open[m], at + ", change " + std::to_string(open[m]) + " torn after the pending before it");
            }
        }
        // Losing a single change while later ones last covers writes that reach the disk out of
        // order.
        for (std::size_t k : open) {
            std::vector<bool> but_one(cut, true);
            but_one[k] = false;
            v.state(cut, but_one, none, at + ", all kept but change " + std::to_string(k));
        }
        // With nothing pending, each subset would equal the state with all kept.
        for (int r = 0; r < random_subsets && !open.empty(); ++r) {
            std::vector<bool> some(cut, true);
            for (std::size_t k : open) some[k] = (random() & 1) != 0;
            v.state(cut, some, none, at + ", random subset " + std::to_string(r));
        }
    }
    return v.visited();
}

} // namespace testing_support
