// tessaly post, end to end: what it stores, read back through the library,
// in both kinds of area.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/alloc_hooks.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"
#include "tessaly/attributes.h"

using namespace testing_support;

namespace {

// Each test starts with two empty areas in a fresh directory: net, a plain directory, and base, an
// indexed base created through the library. Messages are posted by the separate tessaly process
// and read back in this one.
class ToolkitPost : public ::testing::Test {
protected:
    void SetUp() override {
        start_default_library();
        std::filesystem::create_directory(dir.file("net"));
        AreaHandle *a = open_area(dir.file("base").c_str(), AREA_MODE_CREATE, AREA_INDEXED);
        ASSERT_NE(a, nullptr);
        // Closed again before a test runs tessaly, which opens the same base from its own process.
        a->operations->close_area(a);
    }
    ProgramResult post(const std::string &area, std::vector<std::string> extra, const std::string &text) {
        // The recipient and subject are Cyrillic in each post, so the header fields go through
        // character conversion too, not just the text.
        std::vector<std::string> args = {"post", area, "--from", "Sysop", "--to", "Всем", "--subject", "Проверка"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tessaly_with_input(args, dir.path(), text);
    }
    ReadBack read_back(const std::string &area, std::uint16_t type, std::uint32_t number) {
        AreaHandle *a = open_area(dir.file(area).c_str(), AREA_MODE_EXISTING, type);
        // EXPECT and an early return, since ASSERT needs a function returning void; the caller
        // then gets a default ReadBack.
        EXPECT_NE(a, nullptr);
        if (a == nullptr) return {};
        ReadBack r = read_message(a, number);
        a->operations->close_area(a);
        return r;
    }

    TempDir dir;
};

} // namespace

TEST_F(ToolkitPost, StoresConvertedTextKludgesAttributesAndAddresses) {
    struct Case {
        const char *area;
        std::uint16_t type;
    } cases[] = {{"net", AREA_DIRECTORY}, {"$base", AREA_INDEXED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        ProgramResult r = post(c.area, {"--orig", "2:5020/52.3", "--dest", "2:5020/1", "--attr", "Pvt,crash",
                                        "--charset", "cp866"},
                               "Привет,\nмир!\r\nEnd");
        ASSERT_EQ(r.exit_status, 0) << r.output;
        // A directory area's first message is 2: 1.msg is left to the high-water mark.
        std::uint32_t number = c.type == AREA_DIRECTORY ? 2 : 1;
        EXPECT_EQ(r.output, "Posted #" + std::to_string(number) + " (uid " + std::to_string(number) + ")\n");
        // The leading $ marks an indexed base on the command line only; the library takes the bare
        // path, so "$base" is opened as "base".
        ReadBack m = read_back(c.area[0] == '$' ? c.area + 1 : c.area, c.type, number);
        ASSERT_TRUE(m.ok);
        // ATTR_LOCAL is set although --attr didn't name it, and "crash" is accepted in lower case.
        EXPECT_EQ(m.header.attributes, ATTR_LOCAL | ATTR_PRIVATE | ATTR_CRASH);
        EXPECT_STREQ(m.header.from, "Sysop");
        // The four letters of the recipient as CP866 bytes, one byte each.
        EXPECT_STREQ(m.header.to, "\x82\xe1\xa5\xac");
        EXPECT_EQ(m.header.origin.zone, 2);
        EXPECT_EQ(m.header.origin.net, 5020);
        EXPECT_EQ(m.header.origin.point, 3);
        EXPECT_EQ(m.header.destination.node, 1);
        EXPECT_NE(m.header.date_written.date, 0);
        EXPECT_EQ(m.header.date_text[2], ' ');
        // Both "\n" and "\r\n" become a single "\r". The expected text is 16 bytes, so asking for
        // up to 19 also catches stray bytes after "End".
        EXPECT_EQ(m.text.substr(0, 19), "\x8f\xe0\xa8\xa2\xa5\xe2,\r\xac\xa8\xe0!\rEnd") << m.text;
        EXPECT_NE(m.control.find("\x01MSGID: 2:5020/52.3 "), std::string::npos);
        EXPECT_NE(m.control.find("\x01" "CHRS: CP866 2"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("net/1.msg")));
}

// Without addresses: 0:0/0, no MSGID, CP437; the next message follows the
// highest; a text beyond the 65,535 bytes one write moves arrives whole.
TEST_F(ToolkitPost, DefaultsAndLongTexts) {
    // With the marker the text is 70,003 bytes, 4,468 more than one write moves, so a lost or
    // misplaced second piece shows up at the end.
    std::string long_text(70000, 'x');
    long_text += "end";
    for (const char *area : {"net", "$base"}) {
        SCOPED_TRACE(area);
        // The count of 12 expected below is 4 letters of the recipient plus 8 of the subject. The
        // é of the text isn't counted, because CP437 has it as 0x82.
        ProgramResult r = post(area, {}, "Café");
        ASSERT_EQ(r.exit_status, 0);
        // "Всем" and "Проверка" have no CP437 form: said, and stored as "?".
        EXPECT_NE(r.output.find("12 characters have no form in cp437"), std::string::npos) << r.output;
        r = post(area, {}, long_text);
        ASSERT_EQ(r.exit_status, 0) << r.output;
        nlohmann::json list = nlohmann::json::parse(run_tessaly({"list", area, "--json"}, dir.path()).output);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]["to"], "????"); // CP437 has no Cyrillic
        EXPECT_EQ(list[1]["text_length"].get<std::size_t>(), long_text.size());
        // The first number differs by area, 2 in net and 1 in base, so it is taken from the
        // listing; the second message must be the next one.
        std::uint32_t first = list[0]["number"];
        std::string name = area[0] == '$' ? area + 1 : area;
        ReadBack m = read_back(name, area[0] == '$' ? AREA_INDEXED : AREA_DIRECTORY, first);
        EXPECT_EQ(m.text, "Caf\x82");
        // Comparing the whole control string, not searching it, also proves that no MSGID was
        // added.
        EXPECT_STREQ(m.control.c_str(), "\x01" "CHRS: CP437 2");
        EXPECT_EQ(m.header.origin.net, 0);
        ReadBack big = read_back(name, area[0] == '$' ? AREA_INDEXED : AREA_DIRECTORY, first + 1);
        EXPECT_EQ(big.text, long_text);
    }
}

TEST_F(ToolkitPost, BadOptionsAreUsageErrorsAndWriteNothing) {
    struct Case {
        std::vector<std::string> extra;
        int status;
    } cases[] = {
        {{"--attr", "Pvt,Bogus"}, 2}, {{"--orig", "2:5020"}, 2}, {{"--dest", "1:70000/1"}, 2},
        {{"--charset", "koi8-r"}, 2}, {{"--file", "missing.txt"}, 2},
    };
    // Each case breaks one option: an unknown attribute, an address without a node, a net number
    // too large for 16 bits, an unknown charset, and a text file that doesn't exist.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra[0] + " " + c.extra[1]);
        EXPECT_EQ(post("net", c.extra, "text").exit_status, c.status);
    }
    // An area that doesn't exist is a failure of the run, status 1, not a usage error, status 2.
    EXPECT_EQ(post("missing", {}, "text").exit_status, 1);
    // The helper's input file lies in the parent directory, so anything found in net would come
    // from a post that should have been refused.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("net")));
}
