// A JAM base's three files as maintenance reads and changes them: the index
// held whole, each header read where it lies, the text file by its length.
// Opened to change, the files are held under the lock byte the store and
// crashmail take (byte 0 of .jhr), and every read goes through the handle
// that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/jam/records.h"
#include "lib/maintenance/maintenance.h"
#include "platform/platform.h"

namespace tessaly::maint {

// A header read from the header file: its fixed part and its subfields (as
// many of their bytes as the file holds, up to SubfieldLen).
struct ReadHeader {
    std::uint32_t at = 0;
    jam::FixedHeader fixed{};
    std::vector<std::uint8_t> subfields;
};

class JamFiles {
public:
    enum class Open { kOk, kFailed, kLinked, kLocked };

    JamFiles() = default;
    JamFiles(const JamFiles &) = delete;
    JamFiles &operator=(const JamFiles &) = delete;
    ~JamFiles();

    // Opens .jhr, .jdt and .jdx (to change: each a plain file with no other
    // name, the lock byte taken), reads the base header and the index.
    [[nodiscard]] Open open(const std::string &path, bool to_change);
    // Why open failed, one line.
    std::string open_error(Open status) const;

    const std::string &path() const { return path_; }
    // Whether the header file starts with the base header's signature; its
    // fields are read from a long enough file whether it does or not.
    bool has_base_header() const { return has_base_; }
    const jam::BaseHeader &base() const { return base_; }
    const std::vector<std::uint8_t> &index_bytes() const { return index_image_; }
    std::uint32_t records() const { return static_cast<std::uint32_t>(index_image_.size() / jam::kIndexRecordSize); }
    jam::IndexRecord record(std::uint32_t slot) const;
    std::uint64_t header_length() const { return header_length_; }
    std::uint64_t text_length() const { return text_length_; }

    // The header at at, its subfields read up to the end of the file; false
    // when there is no whole fixed part with the signature there, or the
    // file cannot be read.
    [[nodiscard]] bool read_header(std::uint32_t at, ReadHeader *out) const;
    // count bytes of the header file at at; false when they cannot all be read.
    [[nodiscard]] bool read_header_bytes(std::uint32_t at, std::uint32_t count, std::vector<std::uint8_t> *out) const;
    // The offset of the first header signature at or after from, or nothing.
    std::optional<std::uint32_t> find_signature(std::uint32_t from) const;

    platform::File header_file() const { return header_; }
    platform::File text_file() const { return text_; }
    platform::File index_file() const { return index_; }

    // Changes (the files opened to change): the first of them raises the
    // modification counter, so that a program that read the base before
    // sees it changed whatever a death leaves half done.
    [[nodiscard]] bool write(platform::File f, std::uint32_t at, const void *bytes, std::uint32_t count);
    [[nodiscard]] bool write_u32(platform::File f, std::uint32_t at, std::uint32_t value);
    [[nodiscard]] bool cut(platform::File f, std::uint32_t length);
    // count bytes of f copied from from to to (ranges that do not overlap),
    // through window.
    [[nodiscard]] bool copy(platform::File f, std::uint32_t from, std::uint32_t to, std::uint32_t count,
                            std::vector<std::uint8_t> *window);
    // The base header's signature written (its other fields kept), and a
    // base number of 0 made 1: the header file of at least its size then
    // starts with a base header.
    [[nodiscard]] bool write_base_signature();
    // The three files written through to the disk.
    [[nodiscard]] bool sync();

private:
    [[nodiscard]] bool count_change();
    std::string path_;
    platform::File header_ = platform::kNoFile, text_ = platform::kNoFile, index_ = platform::kNoFile;
    bool to_change_ = false;
    bool locked_ = false;
    bool counted_ = false;
    bool has_base_ = false;
    jam::BaseHeader base_{};
    std::vector<std::uint8_t> index_image_;
    std::uint64_t header_length_ = 0, text_length_ = 0;
};

// Opens the base to change it; false with the report filled (refused while
// another process holds the lock).
[[nodiscard]] bool open_to_change(const std::string &path, JamFiles *files, ChangeReport *report);

} // namespace tessaly::maint
