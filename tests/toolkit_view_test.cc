// tessaly list and show, end to end, on areas written byte by byte by the
// fixtures and on areas the library wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "support/alloc_hooks.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"
#include "tessaly/attributes.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// "Иван" and "Привет" in CP866, "Café" in CP437.
const std::string kIvanCp866 = "\x88\xa2\xa0\xad";
// Six bytes, one per letter, so a body line of this word and its carriage return counts 7 in the
// list. The twelve bytes of its UTF-8 form never enter that count.
const std::string kPrivetCp866 = "\x8f\xe0\xa8\xa2\xa5\xe2";

// Every test gets the same two areas: the directory net with messages 2 and 5, and the base named
// base with messages 1 to 3. The expected listings, lengths and exit statuses below rest on
// exactly these contents, gaps in the numbering included.
class ToolkitView : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.file("net"));
        write_msg_file(dir.file("net/2.msg"), foreign_echo_message());
        MsgFile ru;
        ru.from = kIvanCp866;
        ru.to = "Sysop";
        ru.subject = kPrivetCp866;
        // 0x0400 is a bit the listing has no word for; it has to show up as "0x400" after "Pvt".
        ru.attributes = ATTR_PRIVATE | 0x0400;
        ru.written_date = dos_date(2024, 2, 29);
        // DOS times hold seconds halved, so an odd second would not come back as written.
        ru.written_time = dos_time(23, 59, 58);
        // The literal is split after \x01 because C is a hex digit: "\x01CHRS" would begin with
        // the single byte 0x1C.
        ru.body = "\x01" "CHRS: CP866 2\r" + kPrivetCp866 + "\r";
        write_msg_file(dir.file("net/5.msg"), ru);

        BaseFixture fx;
        FixtureMessage cafe;
        cafe.from = "Caf\x82";
        cafe.attributes = ATTR_LOCAL | ATTR_SENT;
        // The 17 bytes are fifteen characters, the zero written out and the literal's own
        // terminator. The JSON test expects this number as control_length.
        cafe.control = std::string("\x01MSGID: 1:2/3 4\0", 17);
        // Two lines of eight characters with a carriage return each: the 18 in the Length column.
        cafe.text = "Line one\rLine two\r";
        fx.add_message(cafe);
        fx.add_messages(2);
        fx.write(dir.file("base"));
        // Kept so that the raw output can be compared with the bytes of the base, starting from
        // the frame of message 1.
        base_data = fx.data();
        first_frame = fx.message_order()[0];
    }
    ProgramResult run(const std::vector<std::string> &args) { return run_tessaly(args, dir.path()); }

    TempDir dir;
    std::string base_data;
    std::uint32_t first_frame = 0;
};

} // namespace

// Whole outputs are compared, so padding counts too. Columns are as wide as their widest entry in
// characters, not bytes: "Иван" is padded to the nine of "Ada Quill" although it takes eight bytes
// in UTF-8. A message without attributes ends at its length, with no trailing blanks.
TEST_F(ToolkitView, ListPrintsOneAlignedLinePerMessage) {
    struct Case {
        const char *area;
        std::vector<std::string> lines;
    } cases[] = {
        {"net",
         {"     #        UID Written              From       To     Subject          Length  Attributes",
          "     2          2 1991-03-05T14:07:30  Ada Quill  All    Re: point setup      27  Local",
          "     5          5 2024-02-29T23:59:58  Иван       Sysop  Привет                7  Pvt 0x400"}},
        // A name without $ is a base when NAME.fbd exists and no directory NAME.
        {"base",
         {"     #        UID Written              From    To        Subject    Length  Attributes",
          "     1          1 -                    Café    Receiver  Subject        18  Sent Local",
          "     2          2 -                    Sender  Receiver  Message 1      20",
          "     3          3 -                    Sender  Receiver  Message 2      20"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        ProgramResult r = run({"list", c.area});
        EXPECT_EQ(r.exit_status, 0);
        std::string expected;
        for (const std::string &line : c.lines) expected += line + "\n";
        EXPECT_EQ(r.output, expected);
    }
}

TEST_F(ToolkitView, ListJsonHasEveryKeyInUtf8) {
    ProgramResult r = run({"list", "net", "--json"});
    ASSERT_EQ(r.exit_status, 0);
    nlohmann::json j = nlohmann::json::parse(r.output);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["number"], 2);
    EXPECT_EQ(j[0]["date_written"], "1991-03-05T14:07:30");
    EXPECT_EQ(j[0]["attributes"], ATTR_LOCAL);
    EXPECT_EQ(j[0]["text_length"], 27);
    EXPECT_GT(j[0]["control_length"], 0);
    EXPECT_EQ(j[1]["from"], "Иван");
    EXPECT_EQ(j[1]["subject"], "Привет");
    // JSON gives attributes as a number, so the bit without a name survives here as well.
    EXPECT_EQ(j[1]["attributes"], ATTR_PRIVATE | 0x0400);

    r = run({"list", "$base", "--json"});
    ASSERT_EQ(r.exit_status, 0);
    j = nlohmann::json::parse(r.output);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["from"], "Café");
    EXPECT_TRUE(j[0]["date_written"].is_null()); // stamp 0
    EXPECT_EQ(j[0]["control_length"], 17);
    EXPECT_EQ(j[2]["uid"], 3);
}

// The outputs show control lines with ^A for the byte 0x01, stored carriage returns as line ends,
// and text converted to UTF-8.
TEST_F(ToolkitView, ShowPrintsHeaderKludgesAndText) {
    ProgramResult r = run({"show", "net", "2"});
    EXPECT_EQ(r.exit_status, 0);
    // Zones and points come from the INTL, FMPT and TOPT kludges.
    EXPECT_EQ(r.output, "Message:    2 (uid 2)\n"
                        "From:       Ada Quill, 3:123/4.7\n"
                        "To:         All, 2:280/1.9\n"
                        "Subject:    Re: point setup\n"
                        "Written:    1991-03-05 14:07:30\n"
                        "Arrived:    1991-03-06 09:00:00\n"
                        "Attributes: Local\n"
                        "Control:\n"
                        "  ^AAREA:NET_CHAT\n"
                        "  ^AMSGID: 3:123/4.7 1a2b3c4d\n"
                        "\n"
                        "Hello there.\n"
                        "Second line.\n");
    r = run({"show", "net", "5"});
    EXPECT_NE(r.output.find("From:       Иван, "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n  ^ACHRS: CP866 2\n\nПривет\n"), std::string::npos) << r.output;
    r = run({"show", "$base", "1"});
    // The zeros that end the control block must not reach the output: the empty line follows the
    // MSGID directly.
    EXPECT_NE(r.output.find("Attributes: Sent Local\nControl:\n  ^AMSGID: 1:2/3 4\n\nLine one\nLine two\n"),
              std::string::npos)
        << r.output;
}

// For a directory area the raw form is the whole message file. For a base it is the used part of
// the frame, which starts 28 bytes into it and is as long as the kFrameUsed field says.
TEST_F(ToolkitView, ShowRawWritesTheStoredBytes) {
    ProgramResult r = run({"show", "net", "2", "--raw"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, msg_file_bytes(foreign_echo_message()));
    r = run({"show", "$base", "1", "--raw"});
    EXPECT_EQ(r.exit_status, 0);
    std::uint32_t used = u32_at(base_data, first_frame + base_layout::kFrameUsed);
    EXPECT_EQ(r.output, base_data.substr(first_frame + 28, used));
}

// Status 1 is for a sound command whose area or message does not exist, such as number 3 in the
// gap between 2 and 5. Status 2 is for a command line that is wrong in itself, which includes
// message number 0 and no arguments at all.
TEST_F(ToolkitView, FailuresAndUsageGiveTheirExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"list", "missing"}, 1},     {{"list", "$missing"}, 1}, {{"show", "net", "3"}, 1},
        {{"show", "$base", "4"}, 1},  {{"show", "net", "0"}, 2}, {{"show", "net"}, 2},
        {{"list"}, 2},                {{"frobnicate"}, 2},       {{}, 2},
        {{"list", "--help"}, 0},      {{"--version"}, 0},        {{"list", "net", "--bogus"}, 2},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(run(c.args).exit_status, c.status);
    }
}

// The date shown is the packed stamp only when it is a calendar date (in a
// message file also no later than 2030), else the date text; a date
// neither gives is unknown, never an impossible one.
TEST_F(ToolkitView, DatesThatCannotBeReadAreShownAsUnknown) {
    struct Case {
        const char *name;
        std::uint16_t date, time;
        const char *date_text;
        const char *written; // nullptr: unknown
    } cases[] = {
        {"a stamp wins over its text", dos_date(2024, 2, 29), dos_time(23, 59, 58), "05 Mar 91  14:07:30",
         "2024-02-29T23:59:58"},
        {"zones 2 and 2 where the stamp goes", 2, 2, "05 Mar 19  14:07:30", "2019-03-05T14:07:30"},
        {"month 0 and no text", 1, 1, "", nullptr},
        {"month 13 and a text that is no date", static_cast<std::uint16_t>(dos_date(2020, 1, 1) + (12 << 5)), 0,
         "yesterday", nullptr},
        {"30 February", dos_date(2024, 2, 30), 0, "29 Feb 24  10:00:00", "2024-02-29T10:00:00"},
        {"62 seconds", dos_date(2024, 3, 1), dos_time(10, 0, 62), "", nullptr},
        {"a stamp after 2030", dos_date(2035, 6, 1), 0, "01 Jun 35  12:00:00", "2035-06-01T12:00:00"},
        {"no stamp and no text", 0, 0, "", nullptr},
        {"1 January 1980 that the text says too", dos_date(1980, 1, 1), 0, "01 Jan 80  00:00:00",
         "1980-01-01T00:00:00"},
    };
    std::filesystem::create_directory(dir.file("dates"));
    std::uint32_t number = 2;
    for (const Case &c : cases) {
        MsgFile m;
        m.from = c.name;
        m.date_text = c.date_text;
        m.written_date = c.date;
        m.written_time = c.time;
        m.body = "Text\r";
        write_msg_file(dir.file("dates/" + std::to_string(number++) + ".msg"), m);
    }
    ProgramResult r = run({"list", "dates", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    const nlohmann::json j = nlohmann::json::parse(r.output);
    ASSERT_EQ(j.size(), std::size(cases));
    number = 2;
    for (std::size_t k = 0; k < std::size(cases); ++k, ++number) {
        const Case &c = cases[k];
        SCOPED_TRACE(c.name);
        if (c.written == nullptr)
            EXPECT_TRUE(j[k]["date_written"].is_null()) << j[k]["date_written"];
        else
            EXPECT_EQ(j[k]["date_written"], c.written);
        std::string line = c.written == nullptr ? "-" : c.written;
        if (c.written != nullptr) line[10] = ' ';
        r = run({"show", "dates", std::to_string(number)});
        EXPECT_NE(r.output.find("\nWritten:    " + line + "\n"), std::string::npos) << r.output;
    }

    // In a base too: a stamp of month 0 without a date text.
    start_default_library();
    AreaHandle *a = open_area(dir.file("dated").c_str(), AREA_MODE_CREATE, AREA_INDEXED);
    ASSERT_NE(a, nullptr);
    MessageHeader h = make_header("Writer", "All", "Month 0");
    h.date_written = DateStamp{1, 1};
    MessageHandle *msg = a->operations->open_msg(a, MODE_CREATE, 0);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(a->operations->write_msg(msg, 0, &h, "Text\r", 5, 5, 0, nullptr), 0);
    a->operations->close_msg(msg);
    ASSERT_EQ(a->operations->close_area(a), 0);
    close_api();
    r = run({"list", "$dated", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_TRUE(nlohmann::json::parse(r.output)[0]["date_written"].is_null()) << r.output;
}

// A message file whose bytes 176-183 are no date holds the zones and
// points of the older header layout there; address kludges win over them.
TEST_F(ToolkitView, ShowReadsZonesAndPointsOfTheOlderLayoutWhereNoKludgeGivesThem) {
    struct Case {
        const char *name;
        std::uint16_t words[4]; // destination zone, origin zone, destination point, origin point
        std::string control;
        const char *from, *to;
    } cases[] = {
        {"older layout", {3, 2, 7, 0}, "", "2:280/2.0", "3:281/1.7"},
        {"kludges win", {3, 2, 7, 0}, "\x01INTL 4:281/1 5:280/2\r\x01" "FMPT 9\r", "5:280/2.9", "4:281/1.7"},
        // A date there: zones and points stay as the library reads them.
        {"current layout", {dos_date(2024, 2, 29), 0, 0, 0}, "", "1:280/2.0", "1:281/1.0"},
    };
    std::filesystem::create_directory(dir.file("older"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MsgFile m;
        m.from = "Sender";
        m.to = "Sysop";
        m.date_text = "05 Mar 19  14:07:30";
        m.origin_net = 280;
        m.origin_node = 2;
        m.dest_net = 281;
        m.dest_node = 1;
        m.written_date = c.words[0];
        m.written_time = c.words[1];
        m.arrived_date = c.words[2];
        m.arrived_time = c.words[3];
        m.body = c.control + "Text\r";
        write_msg_file(dir.file("older/2.msg"), m);
        ProgramResult r = run({"show", "older", "2"});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        EXPECT_NE(r.output.find(std::string("From:       Sender, ") + c.from + "\nTo:         Sysop, " + c.to + "\n"),
                  std::string::npos)
            << r.output;
    }
}

namespace {

// The lines of a run's output, split into those of the listing and the
// errors ("tessaly: ..."), which share the output.
struct SplitOutput {
    std::string listing, errors;
};
SplitOutput split_output(const std::string &output) {
    SplitOutput s;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        end = end == std::string::npos ? output.size() : end + 1;
        (output.compare(at, 9, "tessaly: ") == 0 ? s.errors : s.listing) += output.substr(at, end - at);
        at = end;
    }
    return s;
}

} // namespace

// A message the walk cannot open in the middle of a base (its frame no
// longer a frame): the others are listed, the one is named as failed, the
// run fails, and the JSON printed so far is one whole document.
TEST_F(ToolkitView, ListOfABaseDamagedHalfWayNamesTheMessageAndStaysWhole) {
    BaseFixture fx;
    fx.add_messages(3);
    std::string data = fx.data();
    put_u32_at(data, fx.message_order()[1], 0); // the frame id of message 2
    fx.write(dir.file("damaged"));
    std::ofstream(dir.file("damaged.fbd"), std::ios::binary | std::ios::trunc) << data;

    for (const char *form : {"--json", "table"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> args{"list", "$damaged"};
        if (std::string(form) == "--json") args.push_back(form);
        const ProgramResult r = run(args);
        EXPECT_EQ(r.exit_status, 1);
        const SplitOutput out = split_output(r.output);
        EXPECT_EQ(out.errors.rfind("tessaly: message 2: ", 0), 0u) << r.output;
        EXPECT_EQ(std::count(out.errors.begin(), out.errors.end(), '\n'), 1) << r.output;
        if (args.size() == 3) {
            const nlohmann::json j = nlohmann::json::parse(out.listing);
            ASSERT_EQ(j.size(), 2u);
            EXPECT_EQ(j[0]["number"], 1);
            EXPECT_EQ(j[1]["number"], 3);
        } else {
            EXPECT_NE(out.listing.find("\n     3 "), std::string::npos) << out.listing;
            EXPECT_EQ(out.listing.find("\n     2 "), std::string::npos) << out.listing;
        }
    }
}

// An area past the rows list holds while it measures the columns: the
// widest name, in the last message, still sets the columns of every line,
// and each message is listed once.
TEST_F(ToolkitView, ListOfALargeAreaAlignsEveryLineToTheWidestName) {
    constexpr int kMessages = 4100;
    BaseFixture fx;
    fx.add_messages(kMessages - 1, 4);
    FixtureMessage wide;
    wide.from = "A writer with a name of thirty";
    fx.add_message(wide);
    fx.write(dir.file("large"));
    const ProgramResult r = run({"list", "$large"});
    ASSERT_EQ(r.exit_status, 0) << r.output.substr(0, 500);
    const std::string to_column = "  Receiver  ";
    std::size_t lines = 0, at = 0, column = std::string::npos;
    for (std::size_t end; (end = r.output.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
        const std::string line = r.output.substr(at, end - at);
        const std::size_t to = lines == 0 ? line.find("  To  ") : line.find(to_column);
        ASSERT_NE(to, std::string::npos) << line;
        if (column == std::string::npos) column = to;
        ASSERT_EQ(to, column) << "line " << lines << ": " << line;
    }
    EXPECT_EQ(lines, kMessages + 1u);
    EXPECT_NE(r.output.find("\n  4100       4100 -                    A writer with a name of thirty  Receiver"),
              std::string::npos);
}

// A text longer than one piece read at a time, in UTF-8, with a character
// and a CR LF each across the boundary of two pieces (64 KiB): shown, and in
// JSON, as the whole text converted at once would be.
TEST_F(ToolkitView, ShowOfALongTextKeepsWhatCrossesTheReadBoundaries) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string text(kPiece - 1, 'a');
    text += "\xC3\xA9"; // é from kPiece - 1
    text += std::string(kPiece - 2, 'b') + "\r\n" + "last\0line"s;
    std::string expected = std::string(kPiece - 1, 'a') + "\xC3\xA9" + std::string(kPiece - 2, 'b') + "\nlastline\n";
    BaseFixture fx;
    FixtureMessage m;
    m.control = std::string("\x01" "CHRS: UTF-8 4\0", 15);
    m.text = text;
    fx.add_message(m);
    fx.write(dir.file("long"));

    ProgramResult r = run({"show", "$long", "1"});
    ASSERT_EQ(r.exit_status, 0);
    const std::size_t start = r.output.find("\n\n");
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(r.output.substr(start + 2) == expected) << r.output.size();

    r = run({"show", "$long", "1", "--json"});
    ASSERT_EQ(r.exit_status, 0);
    const nlohmann::json j = nlohmann::json::parse(r.output);
    EXPECT_TRUE(j["text"] == expected);
    EXPECT_EQ(j["control"][0], "CHRS: UTF-8 4");
}
