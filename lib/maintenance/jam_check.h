// The check of a JAM base (NAME.jhr, .jdt, .jdx), read from its files with
// the JAM store's record codecs; its other files (.jlr, and crashmail's
// NAME.cmhw) are not looked at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/maintenance/maintenance.h"

namespace tessaly::maint {

// Damage: a header file without a base header; an index whose length is
// not a whole number of records; an index record pointing outside the
// header file, at bytes without a header's signature, at a header naming
// another number, or at a header another record points at too; subfields
// or a text reaching past their files (said so when the length reads as a
// signed-byte reader rewrites it: bytes 1 to 3 lowered by one below each
// byte of 0x80 or more, as crashmail 1.7's maintenance leaves headers); a
// subfield reaching past its header's subfields; an active count other
// than the live messages'. Warnings: a header or the base header whose
// "no CRC" words (all ones) a signed-byte rewrite lowered, and index
// records whose recipient CRC is not the format's (one finding for all).
[[nodiscard]] CheckReport check_jam_area(const std::string &path, const Progress &progress);

class JamFiles;
// The same check of files already open (and, for a change, locked).
[[nodiscard]] Findings check_jam_files(const JamFiles &files);

// The values a signed-byte rewrite (bytes 1 to 3 lowered by one below each
// byte of 0x80 or more) turns into v, smallest first; the first of them
// that is at most limit.
std::vector<std::uint32_t> signed_byte_originals(std::uint32_t v);
std::optional<std::uint32_t> signed_original(std::uint32_t v, std::uint64_t limit);

// Why the system refuses the base's three files.
[[nodiscard]] std::optional<std::string> jam_refusal(const std::string &path, platform::Access access);

// The stored header of message number (fixed part and subfields), at most
// size bytes of it in out: its length, or -1.
std::int32_t jam_stored_message(const std::string &path, std::uint32_t number, std::uint8_t *out,
                                std::uint32_t size);

} // namespace tessaly::maint
