// The message test and the walk over an area, driven through a scripted
// operation table so that every failure of the store can be staged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "prog/purge/config.h"
#include "prog/purge/walk.h"
#include "prog/vesprill/purge.h"

namespace {

// ---- parse_area_spec ----

// "jam" decides alone: a JAM base's name is taken as written, "$" included.
TEST(ParseAreaSpec, KindAndNameOfEachForm) {
    struct Case {
        const char *spec;
        bool jam;
        const char *name;
        std::uint16_t type;
    };
    for (const Case &c : {Case{"a", false, "a", AREA_DIRECTORY}, Case{"$a", false, "a", AREA_INDEXED},
                          Case{"a", true, "a", AREA_JAM}, Case{"$a", true, "$a", AREA_JAM}}) {
        SCOPED_TRACE(c.spec);
        // ConfigArea holds a char *, so the const of the literal is cast away; this works only
        // while parse_area_spec does not write to the text.
        const ConfigArea area{const_cast<char *>(c.spec), nullptr, nullptr, c.jam};
        const purge::AreaSpec spec = purge::parse_area_spec(area);
        EXPECT_STREQ(spec.name, c.name);
        EXPECT_EQ(spec.type, c.type);
    }
}

// ---- match_message ----

struct PatternSpec {
    std::uint8_t fields;
    const char *text;
};

// Patterns in list order (the first is tested first).
struct AreaFixture {
    // Walks the specs backwards because each pattern is later linked in front of the list: {click,
    // offer} is stored as offer, click and linked as click, then offer.
    explicit AreaFixture(const std::vector<PatternSpec> &specs) {
        for (auto it = specs.rbegin(); it != specs.rend(); ++it) {
            texts.push_back(it->text);
            patterns.push_back({it->fields, nullptr, nullptr});
        }
        // Pointers are taken only now that both vectors have stopped growing; a push_back could
        // move the elements and leave earlier pointers dangling.
        KillPattern *head = nullptr;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            patterns[i].text = texts[i].data();
            patterns[i].next = head;
            head = &patterns[i];
        }
        area = {const_cast<char *>("area"), head, nullptr, false};
    }
    std::vector<std::string> texts;
    std::vector<KillPattern> patterns;
    // Points into the two vectors, so a copied fixture would still refer to the original's
    // patterns.
    ConfigArea area{};
};

enum class Hit { None, To, From, Subject, PatternText };

struct MatchCase {
    const char *name;
    std::vector<PatternSpec> patterns;
    Hit hit;
    const char *reported;
};

void PrintTo(const MatchCase &c, std::ostream *os) { *os << c.name; }

MessageHeader header_of(const char *from, const char *to, const char *subject) {
    MessageHeader h{};
    std::strcpy(h.from, from);
    std::strcpy(h.to, to);
    std::strcpy(h.subject, subject);
    return h;
}

// The cases meet one and the same message. `bob' is in both the To name and the subject, so
// reporting `Bob Smith' shows which is tested first. `click' is only in the text and `offer' only
// in the subject, so list order decides there, not the field.
const MatchCase match_cases[] = {
    {"NothingMatches", {{FIELD_TO | FIELD_FROM | FIELD_SUBJECT | FIELD_BODY, "pills"}}, Hit::None,
     nullptr},
    {"ToTestedBeforeSubject", {{FIELD_TO | FIELD_SUBJECT, "bob"}}, Hit::To, "Bob Smith"},
    {"FromField", {{FIELD_FROM, "SPAMMER"}}, Hit::From, "The Spammer"},
    {"SubjectIgnoresAsciiCase", {{FIELD_SUBJECT, "CHEAP"}}, Hit::Subject, "Cheap offer for bob"},
    {"BodyReportsThePatternText", {{FIELD_BODY, "CLICK"}}, Hit::PatternText, "CLICK"},
    {"FirstPatternInListOrderWins", {{FIELD_BODY, "click"}, {FIELD_SUBJECT, "offer"}},
     Hit::PatternText, "click"},
    {"FieldNotSelectedIsNotTested", {{FIELD_BODY, "Spammer"}}, Hit::None, nullptr},
    {"NoFieldBitsTakePartInNothing", {{0, "bob"}}, Hit::None, nullptr},
    // Control characters in header fields arrive as spaces.
    {"TabNeverMatchesAHeaderField", {{FIELD_SUBJECT, "offer\tfor"}}, Hit::None, nullptr},
    {"TabCanMatchTheText", {{FIELD_SUBJECT | FIELD_BODY, "click\there"}}, Hit::PatternText,
     "click\there"},
};

class MatchMessageTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchMessageTest, ReportsTheFirstHit) {
    const MatchCase &c = GetParam();
    AreaFixture fixture(c.patterns);
    MessageHeader h = header_of("The Spammer", "Bob Smith", "Cheap offer for bob");
    const char text[] = "Please click\there to unsubscribe.";
    const char *result = match_message(&fixture.area, &h, text);
    // EXPECT_EQ compares addresses here, not characters, so a copy of the right text would fail.
    // PatternText looks at the head of the list, so such a case must be hit by its first pattern.
    switch (c.hit) {
    case Hit::None: EXPECT_EQ(nullptr, result); return;
    case Hit::To: EXPECT_EQ(h.to, result); break;
    case Hit::From: EXPECT_EQ(h.from, result); break;
    case Hit::Subject: EXPECT_EQ(h.subject, result); break;
    case Hit::PatternText: EXPECT_EQ(fixture.area.patterns->text, result); break;
    }
    ASSERT_NE(nullptr, result);
    EXPECT_STREQ(c.reported, result);
}

INSTANTIATE_TEST_SUITE_P(Fields, MatchMessageTest, testing::ValuesIn(match_cases),
                         [](const testing::TestParamInfo<MatchCase> &param) {
                             return std::string(param.param.name);
                         });

// ---- scan_messages over a scripted store ----

struct ScriptedMessage {
    std::uint32_t number;
    std::string subject;
    std::string text;            // stored bytes, no terminating zero unless written
    std::uint32_t length = 0;    // reported text length; 0: text.size()
    bool read_fails = false;
    bool kill_fails = false;
};

// head must stay the first member: the walk gets a pointer to it, and message_of and
// scripted_close_msg cast that pointer back to the whole object.
struct ScriptedOpenMessage {
    MessageHandle head;
    ScriptedMessage *message;
};

// One area at a time; renumbering makes it behave like an indexed base,
// where the messages after a deleted one move down by one number.
struct ScriptedStore {
    AreaHandle area{};
    AreaOperations ops{};
    std::vector<ScriptedMessage> messages;
    bool renumbers = false;
    std::vector<std::string> calls;
    // Raised by open and lowered by close; it has to be 0 at each kill and at the end of a scan.
    int open_messages = 0;

    // The walk takes highest_msg as its end, so it must follow the list: with 1 and 5 stored it is
    // 5, after 5 is deleted 1, and 0 for an empty list.
    void update_highest() {
        area.highest_msg = 0;
        for (const auto &m : messages) area.highest_msg = std::max(area.highest_msg, m.number);
    }
};

// The operation table holds plain function pointers, which carry no state, so the scripted
// functions find their store here. SetUp sets it and TearDown clears it.
ScriptedStore *store = nullptr;

MessageHandle *scripted_open_msg(AreaHandle *, std::uint16_t mode, std::uint32_t number) {
    store->calls.push_back("open " + std::to_string(number));
    EXPECT_EQ(MODE_READ, mode);
    if (store->calls.size() > 1000) { // a walk that never ends
        ADD_FAILURE() << "the walk repeats itself";
        store->area.highest_msg = 0;
        return nullptr;
    }
    for (auto &m : store->messages) {
        if (m.number != number) continue;
        ++store->open_messages;
        // Keeps a pointer into messages, which an erase could leave on the wrong element; the
        // message must therefore be closed before a kill.
        return &(new ScriptedOpenMessage{{&store->area, MESSAGE_ID}, &m})->head;
    }
    return nullptr;
}

ScriptedMessage &message_of(MessageHandle *msg) {
    return *reinterpret_cast<ScriptedOpenMessage *>(msg)->message;
}

std::int16_t scripted_close_msg(MessageHandle *msg) {
    store->calls.push_back("close " + std::to_string(message_of(msg).number));
    --store->open_messages;
    delete reinterpret_cast<ScriptedOpenMessage *>(msg);
    return 0;
}

std::uint32_t scripted_text_length(MessageHandle *msg) {
    const ScriptedMessage &m = message_of(msg);
    // A nonzero length overrides the real size, so a test can report 65,536 bytes without storing
    // them.
    return m.length != 0 ? m.length : static_cast<std::uint32_t>(m.text.size());
}

std::uint32_t scripted_read_msg(MessageHandle *msg, MessageHeader *header, std::uint32_t offset,
                                std::uint32_t count, char *text, std::uint32_t control_count,
                                char *control) {
    const ScriptedMessage &m = message_of(msg);
    store->calls.push_back("read " + std::to_string(m.number) + " " + std::to_string(count));
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(0u, control_count);
    EXPECT_EQ(nullptr, control);
    // The header is filled even when the read then fails: the walk must not
    // trust it.
    *header = MessageHeader{};
    std::snprintf(header->subject, sizeof header->subject, "%s", m.subject.c_str());
    if (m.read_fails) return 0xFFFFFFFFu;
    // Copies no more than is stored and adds no terminating zero; ending the text is left to the
    // caller.
    std::uint32_t n = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(m.text.size()));
    std::memcpy(text, m.text.data(), n);
    return n;
}

std::int16_t scripted_kill_msg(AreaHandle *, std::uint32_t number) {
    store->calls.push_back("kill " + std::to_string(number));
    EXPECT_EQ(0, store->open_messages) << "a message is still open";
    auto it = std::find_if(store->messages.begin(), store->messages.end(),
                           [&](const ScriptedMessage &m) { return m.number == number; });
    if (it == store->messages.end() || it->kill_fails) return -1;
    // erase returns the next element, from which the loop moves the numbers down: 1, 2, 3 without
    // the first becomes 1, 2, and highest_msg drops to 2.
    it = store->messages.erase(it);
    if (store->renumbers)
        for (; it != store->messages.end(); ++it) --it->number;
    store->update_highest();
    return 0;
}

class ScanMessagesTest : public testing::Test {
protected:
    void SetUp() override {
        // Table entries not set here stay null, so a walk that used a further operation would
        // crash until that one is scripted.
        s.ops.open_msg = scripted_open_msg;
        s.ops.close_msg = scripted_close_msg;
        s.ops.read_msg = scripted_read_msg;
        s.ops.kill_msg = scripted_kill_msg;
        s.ops.get_text_length = scripted_text_length;
        s.area.id = AREA_ID;
        s.area.operations = &s.ops;
        store = &s;
    }
    void TearDown() override { store = nullptr; }

    // Runs the walk with one subject pattern "spam"; returns its console lines.
    std::string scan(std::vector<ScriptedMessage> messages) {
        s.messages = std::move(messages);
        s.update_highest();
        char text[] = "spam";
        // The body is searched as well as the subject; the tests of text length and text end need
        // that, as their subjects are `hello'.
        KillPattern pattern{FIELD_SUBJECT | FIELD_BODY, text, nullptr};
        ConfigArea config{const_cast<char *>("area"), &pattern, nullptr, false};
        testing::internal::CaptureStdout();
        scan_messages(&config, &s.area);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, s.open_messages);
        return out;
    }

    std::string remaining() const {
        std::string r;
        for (const auto &m : s.messages) r += std::to_string(m.number) + ":" + m.subject + " ";
        return r;
    }

    ScriptedStore s;
};

using Calls = std::vector<std::string>;

// After deleting 2 the walk opens 2 again, as another message could have moved there; finding
// none, it goes on through 3 and 4. Deleting 5 lowers the highest number to 1, so there is no
// second `open 5'.
TEST_F(ScanMessagesTest, DirectoryAreaSkipsGapsAndEndsAtTheLoweredHighest) {
    std::string out = scan({{1, "hello", "hi"}, {2, "spam", "x"}, {5, "more spam", "x"}});
    EXPECT_EQ("Nuked #2 - Found `spam'\nNuked #5 - Found `more spam'\n", out);
    EXPECT_EQ("1:hello ", remaining());
    EXPECT_EQ((Calls{"open 1", "read 1 2", "close 1", "open 2", "read 2 1", "close 2", "kill 2",
                     "open 2", "open 3", "open 4", "open 5", "read 5 1", "close 5", "kill 5"}),
              s.calls);
}

// The first kill turns 2 and 3 into 1 and 2, and the walk stays at 1 to test `spam two'. Moving on
// to 2 would have skipped it.
TEST_F(ScanMessagesTest, IndexedBaseTestsTheMovedDownMessageAgain) {
    s.renumbers = true;
    std::string out = scan({{1, "spam one", "x"}, {2, "spam two", "x"}, {3, "keep", "x"}});
    EXPECT_EQ("Nuked #1 - Found `spam one'\nNuked #1 - Found `spam two'\n", out);
    EXPECT_EQ("1:keep ", remaining());
}

// The walk has to move on after a failed kill; trying the same number again would never end.
TEST_F(ScanMessagesTest, FailedKillIsReportedOnceAndTheWalkGoesOn) {
    ScriptedMessage stuck{2, "spam", "x"};
    stuck.kill_fails = true;
    std::string out = scan({{1, "hello", "x"}, stuck, {3, "spam too", "x"}});
    EXPECT_EQ("Can't delete #2 - Found `spam'!\nNuked #3 - Found `spam too'\n", out);
    EXPECT_EQ("1:hello 2:spam ", remaining());
    EXPECT_EQ(1, std::count(s.calls.begin(), s.calls.end(), "open 2"));
}

// Each message has a matching subject but no text that can be tested, so none may be deleted. The
// length 65,536 has only zeros in its low 16 bits and therefore counts as empty.
TEST_F(ScanMessagesTest, MessagesThatCannotBeTestedAreKept) {
    ScriptedMessage unreadable{1, "spam", "spam"};
    unreadable.read_fails = true;
    ScriptedMessage empty{2, "spam", ""};
    ScriptedMessage exactly_64k{3, "spam", "spam"};
    exactly_64k.length = 65536;
    std::string out = scan({unreadable, empty, exactly_64k});
    EXPECT_EQ("", out);
    EXPECT_EQ("1:spam 2:spam 3:spam ", remaining());
    // Neither an empty text nor one of 65,536 bytes is read at all.
    EXPECT_EQ((Calls{"open 1", "read 1 4", "close 1", "open 2", "close 2", "open 3", "close 3"}),
              s.calls);
}

TEST_F(ScanMessagesTest, TextLengthTakenAsSixteenBits) {
    // 65,541 bytes: only the first 5 are read and searched.
    ScriptedMessage beyond{1, "hello", "xspam" + std::string(65536, 'y')};
    // Of the 109 stored bytes only `xxxxx' is read, as 65,541 - 65,536 = 5, so the `spam' at the
    // end goes unseen and the message is kept.
    ScriptedMessage hidden{2, "hello", "xxxxx" + std::string(100, 'y') + "spam"};
    hidden.length = 65536 + 5;
    std::string out = scan({beyond, hidden});
    EXPECT_EQ("Nuked #1 - Found `spam'\n", out);
    EXPECT_EQ("read 1 5", s.calls[1]);
    // Index 6 follows from the kill: open 1, read, close, kill, then open 1 again in vain and open
    // 2 come before this read.
    EXPECT_EQ("read 2 5", s.calls[6]);
}

// `sp' is the start of the pattern, so a search running past its two bytes could complete the
// match from leftover memory.
TEST_F(ScanMessagesTest, BodySearchStopsAtTheEndOfAnUnterminatedText) {
    // The stored text has no zero byte of its own; what follows the buffer
    // must never be searched (the sanitizer build catches an overrun).
    std::string out = scan({{1, "hello", "no match in here at all"}, {2, "hello", "sp"}});
    EXPECT_EQ("", out);
}

} // namespace
