// The purge's pattern test by characters: patterns and message fields are
// decoded from their code pages and compared with case folding, so Cyrillic
// and accented patterns are found in any letter case. The order of the
// test is the purge program's: patterns in list order, and for each To,
// From, Subject, then the text.
//
// A pattern of ASCII characters only is compared with the field's bytes
// through the code page's ASCII folding (ascii_fold), without decoding: the
// same result, far faster. Any other pattern is compared by characters.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "prog/purge/config.h"
#include "prog/tessaly/charset.h"
#include "tessaly/tessaly.h"

namespace toolkit {

class CharMatcher {
public:
    // by_characters: every pattern by characters, none by bytes (the
    // general path, which the byte path is tested against).
    CharMatcher(const ConfigArea &config, Charset pattern_charset, bool by_characters = false);

    // What to report for the first pattern found (the header field as
    // stored, or the pattern text as configured), or null.
    const char *match(const MessageHeader &header, std::string_view text, Charset message_charset);

private:
    struct Pattern {
        const KillPattern *source;
        std::u32string folded;
        bool ascii;        // compared by bytes
        std::string bytes; // the folded ASCII pattern
        std::size_t probe;  // the place of its least common character
        std::size_t second; // the place of the next (probe again for a pattern of one)
    };
    // The bytes of a code page that fold to a pattern's characters at its
    // probe and second places: the search tests the whole pattern only where
    // both are found.
    struct Probe {
        unsigned char byte[2][2]; // by place; a character of one byte has it twice
        int count; // the most bytes of a place: 1 or 2; 3 for more, which leaves the pattern to the character path
    };
    const Probe &probe_for(std::size_t pattern, Charset cs);
    static bool found_in_bytes(std::string_view in, const Pattern &p, const Probe &probe, const AsciiFold &fold);

    std::vector<std::array<Probe, 5>> probes_; // by pattern and code page; count 0 until made

    std::vector<Pattern> patterns_;
    // Fields decoded for the character path, their storage reused.
    std::u32string to_, from_, subject_, body_;
};

} // namespace toolkit
