// The purge's pattern test by characters: patterns and message fields are
// decoded from their code pages and compared with case folding, so Cyrillic
// and accented patterns are found in any letter case. The order of the
// test is the purge program's: patterns in list order, and for each To,
// From, Subject, then the text.
#pragma once

#include <string>
#include <vector>

#include "prog/vesprill/config.h"
#include "prog/tessaly/charset.h"
#include "tessaly/tessaly.h"

namespace toolkit {

class CharMatcher {
public:
    CharMatcher(const ConfigArea &config, Charset pattern_charset);

    // What to report for the first pattern found (the header field as
    // stored, or the pattern text as configured), or null.
    const char *match(const MessageHeader &header, const std::string &text, Charset message_charset) const;

private:
    struct Pattern {
        const KillPattern *source;
        std::u32string folded;
    };
    std::vector<Pattern> patterns_;
};

} // namespace toolkit
