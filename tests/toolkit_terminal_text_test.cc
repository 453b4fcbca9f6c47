// The toolkit's escaping of what it prints on a terminal: every control
// byte or character shown visibly, every other character kept.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "prog/tessaly/terminal_text.h"

using toolkit::escape_controls;
using toolkit::escape_json_controls;
using toolkit::Shape;

namespace {

// Built by count and value, so byte(0) is a string holding one NUL, not an empty one.
std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

} // namespace

TEST(TerminalText, EveryC0ByteAndDelInCaretNotation) {
    // Indexed by the control's own value, each entry being that value plus 0x40: 0x1B picks '[',
    // so ESC is expected as ^[.
    const char *caret = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
    for (int b = 0; b < 0x20; ++b) {
        SCOPED_TRACE(b);
        const std::string escaped = std::string("^") + caret[b];
        EXPECT_EQ(escape_controls("a" + byte(b) + "z", Shape::field), "a" + escaped + "z");
        // A message's text keeps its TAB and LF, and only those.
        const bool kept = b == '\t' || b == '\n';
        EXPECT_EQ(escape_controls("a" + byte(b) + "z", Shape::text), "a" + (kept ? byte(b) : escaped) + "z");
    }
    // DEL lies outside the table; flipping the same 0x40 bit of 0x7F gives 0x3F, the '?'.
    for (Shape shape : {Shape::field, Shape::text}) EXPECT_EQ(escape_controls("a\x7Fz", shape), "a^?z");
}

TEST(TerminalText, C1AsCharactersAndAsBytes) {
    for (int c = 0x80; c <= 0x9F; ++c) {
        SCOPED_TRACE(c);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", c);
        // U+0080-U+009F written in UTF-8: C2 80 to C2 9F.
        EXPECT_EQ(escape_controls("a" + byte(0xC2) + byte(c) + "z"), std::string("a<U+00") + hex + ">z");
        // The single byte, which a terminal in an 8-bit mode takes as C1.
        EXPECT_EQ(escape_controls("a" + byte(c) + "z"), std::string("a<") + hex + ">z");
    }
}

// A malformed sequence is neither dropped nor replaced: each of its bytes is shown as <XX>, and
// reading goes on with the next byte, so the z after a lone C3 survives. Overlong forms count as
// malformed because a lax decoder would take C0 9B as 0x1B, an ESC.
TEST(TerminalText, ValidUtf8KeptAndEveryOtherByteShownByValue) {
    struct Case {
        const char *what;
        std::string in, out;
    } cases[] = {
        {"two-byte letters, one with a continuation byte in 0x80-0x9F", "Grüße Привет", "Grüße Привет"},
        {"U+00A0, the first character past C1", "\xC2\xA0", "\xC2\xA0"},
        {"three and four bytes", "€ \xE2\x80\x9B \xF0\x9F\x98\x80", "€ \xE2\x80\x9B \xF0\x9F\x98\x80"},
        {"U+FFFD itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"Latin-1 bytes", "Caf\xE9 \xA0", "Caf<E9> <A0>"},
        {"a lead byte without its continuation", "\xC3z", "<C3>z"},
        {"a sequence cut at the end", "a\xE2\x82", "a<E2><82>"},
        {"overlong ESC", "\xC0\x9B", "<C0><9B>"},
        {"overlong U+009B in three bytes", "\xE0\x82\x9B", "<E0><82><9B>"},
        {"overlong DEL", "\xC1\xBF", "<C1><BF>"},
        {"a UTF-16 surrogate", "\xED\xA0\x80", "<ED><A0><80>"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "<F4><90><80><80>"},
        {"a continuation byte alone", "\xBF", "<BF>"},
        {"a control after a character", "é\x1B[2J", "é^[[2J"},
    };
    // Both shapes share one expected text because no input holds TAB or LF, where they differ; a
    // row with either would need an expectation per shape.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escape_controls(c.in, Shape::field), c.out);
        EXPECT_EQ(escape_controls(c.in, Shape::text), c.out);
    }
}

TEST(TerminalText, JsonKeepsItsValuesWithDelAndC1Escaped) {
    const std::string value = std::string("a\x1B\x07\x7F\xC2\x9B\xC2\x80\xC2\xA0Привет\tz");
    // dump() already writes C0 controls as JSON escapes but leaves DEL and C1 as they are, so
    // those are what escape_json_controls has to add.
    const std::string json = nlohmann::json{{"subject", value}}.dump();
    const std::string escaped = escape_json_controls(json);
    EXPECT_EQ(escaped, R"({"subject":"a\u001b\u0007\u007f\u009b\u0080)" "\xC2\xA0" R"(Привет\tz"})");
    EXPECT_EQ(nlohmann::json::parse(escaped)["subject"], value);
}
