// The toolkit purge's pattern test: patterns of ASCII characters are
// compared by bytes, every other by decoded characters; both must give the
// same answer on any input, in every code page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "prog/tessaly/char_match.h"

using toolkit::Charset;
using toolkit::CharMatcher;

namespace {

constexpr Charset kCharsets[] = {Charset::cp437, Charset::cp850, Charset::cp866, Charset::latin1, Charset::utf8};

// A configuration of one area with these patterns, each for all fields.
struct Config {
    explicit Config(const std::vector<std::string> &texts) {
        for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
            patterns.push_back(std::make_unique<KillPattern>());
            KillPattern &p = *patterns.back();
            p.fields = FIELD_TO | FIELD_FROM | FIELD_SUBJECT | FIELD_BODY;
            p.text = const_cast<char *>(it->c_str());
            p.next = area.patterns;
            area.patterns = &p;
        }
    }
    ConfigArea area{};
    std::vector<std::unique_ptr<KillPattern>> patterns;
};

// Fields up to their first NUL, cut to fit.
MessageHeader header_with(const std::string &to, const std::string &subject) {
    MessageHeader h{};
    std::memcpy(h.to, to.c_str(), std::min(std::strlen(to.c_str()), sizeof h.to - 1));
    std::memcpy(h.subject, subject.c_str(), std::min(std::strlen(subject.c_str()), sizeof h.subject - 1));
    return h;
}

// What the byte path reports, expected equal to what the character path does.
const char *by_both_paths(const std::vector<std::string> &patterns, const MessageHeader &h, const std::string &text,
                          Charset cs) {
    Config config(patterns);
    CharMatcher by_bytes(config.area, cs), by_characters(config.area, cs, true);
    const char *found = by_bytes.match(h, text, cs);
    EXPECT_EQ(found, by_characters.match(h, text, cs));
    return found;
}

} // namespace

TEST(CharMatch, BytePathAgreesWithCharactersOnMixedInputs) {
    struct Case {
        const char *name;
        std::string pattern, text;
        bool found; // in CP437 and UTF-8 alike
    } cases[] = {
        {"other case", "xyzzy-offer", "Reply for the XYZZY-OFFER.\r", true},
        {"at the very end", "offer", "the offer", true},
        {"one byte short", "offer", "the offe", false},
        {"high bytes around", "caf", "\x82\x90" "CAF\x90\xff", true},
        {"split by a high byte", "cafe", "caf\x82" "e", false},
        {"split by a NUL", "cafe", std::string("caf\0e", 5), false},
        {"after a NUL", "cafe", std::string("\0\0CaFe", 6), true},
        {"overlong UTF-8 A", "abc", "\xc1\x81" "bc", false},
        {"truncated UTF-8 before ASCII", "abc", "\xc3" "abc", true},
        {"repeated prefix", "aab", "aaaaab", true},
        {"last byte repeated inside", "abab", "abaabab", true},
        {"empty text", "a", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (Charset cs : kCharsets) {
            const char *found = by_both_paths({c.pattern}, header_with("Sysop", "Topic"), c.text, cs);
            if (cs == Charset::cp437 || cs == Charset::utf8) {
                EXPECT_EQ(found != nullptr, c.found);
            }
        }
    }
}

// Random messages over an alphabet of ASCII letters of both cases, high
// bytes (letters of the code pages among them), parts of UTF-8 sequences
// and NUL, against ASCII and non-ASCII patterns, with several patterns per
// configuration so that the two paths also meet in one message.
TEST(CharMatch, BothPathsAgreeOnRandomMessages) {
    const std::string alphabet = std::string("aAbB?") + '\0' + "\x80\x8f\xa0\xaf\xc1\xc3\xc9\xd0\xe9\xff";
    std::mt19937 random(13);
    auto some = [&](std::size_t most) {
        std::string s(random() % (most + 1), ' ');
        for (char &c : s) c = alphabet[random() % alphabet.size()];
        return s;
    };
    const std::vector<std::string> patterns = {"ab", "BA?a", "a", "\xc3\xa9", "\x80" "a", "\xe9" "b"};
    for (int round = 0; round < 3000; ++round) {
        const Charset cs = kCharsets[round % 5];
        SCOPED_TRACE(round);
        by_both_paths({patterns[round % patterns.size()], patterns[(round / 6) % patterns.size()]},
                      header_with(some(6), some(8)), some(24), cs);
        if (HasFailure()) return;
    }
}

// The byte path sifts 32 places at a time by the pattern's two rarest
// bytes: a pattern at every place of a longer text (across the steps and
// in the tail after the last whole step), among near misses that hold
// those bytes, is found there, and a copy with one byte changed is not.
TEST(CharMatch, BytePathFindsAPatternAtEveryPlaceOfALongText) {
    const std::string pattern = "Xyzzy-Offer";
    const std::string filler = "lazy fizz xyzzy-offe zz-y ";
    for (std::size_t length : {40u, 75u, 130u}) {
        std::string base;
        while (base.size() < length) base += filler;
        base.resize(length);
        for (std::size_t at = 0; at + pattern.size() <= length; ++at) {
            SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
            std::string text = base;
            text.replace(at, pattern.size(), pattern);
            EXPECT_NE(by_both_paths({"xyzzy-offer"}, header_with("Sysop", "Topic"), text, Charset::cp437), nullptr);
            text[at + pattern.size() - 1] = '!';
            EXPECT_EQ(by_both_paths({"xyzzy-offer"}, header_with("Sysop", "Topic"), text, Charset::cp437), nullptr);
            if (HasFailure()) return;
        }
    }
}
