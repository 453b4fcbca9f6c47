// tessaly list and show, end to end, on areas written byte by byte by the
// fixtures and on areas the library wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/base_fixture.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"
#include "tessaly/attributes.h"

using namespace testing_support;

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
