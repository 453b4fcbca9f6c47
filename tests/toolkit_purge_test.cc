// tessaly purge, end to end: the dry run, bases beyond the default index
// limit, patterns in the code pages of their areas, and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/base_checker.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;

namespace {

MsgFile message(const std::string &subject, const std::string &body) {
    MsgFile m;
    m.from = "Sender";
    m.to = "Sysop";
    m.subject = subject;
    m.body = body;
    return m;
}

class ToolkitPurge : public ::testing::Test {
protected:
    ProgramResult run(const std::vector<std::string> &args) { return run_tessaly(args, dir.path()); }
    void make_dir_area(const std::string &name) { std::filesystem::create_directory(dir.file(name)); }
    // A base of two messages, the first with the subject "Spam", whose free
    // chain claims message 1's frame: it opens, but the kill refuses to put
    // the frame on the free chain again.
    void write_base_refusing_kills(const std::string &name) {
        BaseFixture fx;
        FixtureMessage spam;
        spam.subject = "Spam";
        fx.add_message(spam);
        fx.add_messages(1);
        std::string data = fx.data();
        put_u32_at(data, base_layout::kFreeHead, fx.message_order()[0]);
        write_file(dir.file(name + ".fbd"), data);
        write_file(dir.file(name + ".fbi"), fx.index());
    }

    TempDir dir;
};

} // namespace

// The dry run changes no byte and prints what the real run then prints,
// numbers included: in a base the later messages move down onto a deleted
// one's number.
TEST_F(ToolkitPurge, DryRunPrintsTheRealRunsLinesAndChangesNothing) {
    make_dir_area("net");
    write_msg_file(dir.file("net/2.msg"), message("Cheap pills", "x\r"));
    write_msg_file(dir.file("net/3.msg"), message("Hello", "Fine day.\r"));
    write_msg_file(dir.file("net/7.msg"), message("News", "Click HERE now\r"));
    BaseFixture fx;
    for (const char *s : {"Keep", "Spam one", "Spam two", "Keep too", "SPAM three"}) {
        FixtureMessage m;
        m.subject = s;
        fx.add_message(m);
    }
    fx.write(dir.file("echo"));
    write_file(dir.file("purge.cfg"), "area $echo\ns spam\n\narea net\ns pills\nb click here\n");

    auto before = snapshot(dir.path());
    ProgramResult dry = run({"purge", "purge.cfg", "--dry-run"});
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(snapshot(dir.path()), before);
    // Areas in the reverse order of the file, as the purge program walks them.
    EXPECT_EQ(dry.output, "Scanning net:\n"
                          "Would delete #2 - Found `Cheap pills'\n"
                          "Would delete #7 - Found `click here'\n"
                          "Scanning echo:\n"
                          "Would delete #2 - Found `Spam one'\n"
                          "Would delete #2 - Found `Spam two'\n"
                          "Would delete #3 - Found `SPAM three'\n");
    ProgramResult real = run({"purge", "purge.cfg"});
    EXPECT_EQ(real.exit_status, 0);
    EXPECT_EQ(real.output, replace_all(dry.output, "Would delete", "Nuked"));
    EXPECT_EQ(check_base(dir.file("echo")), "");
    EXPECT_EQ(read_base(dir.file("echo")).header.message_count, 2u);
    EXPECT_FALSE(path_exists(dir.file("net/2.msg")));
    EXPECT_TRUE(path_exists(dir.file("net/3.msg")));
}

// 6,000 messages: beyond what the purge program can lock or delete from.
TEST_F(ToolkitPurge, BaseBeyondTheDefaultIndexLimit) {
    BaseFixture fx;
    fx.add_messages(6000, 10);
    fx.write(dir.file("big"));
    write_file(dir.file("purge.cfg"), "area $big\ns Message 59\n");
    ProgramResult r = run({"purge", "purge.cfg"});
    EXPECT_EQ(r.exit_status, 0);
    // Message 59, 590-599 and 5900-5999.
    std::size_t nuked = 0;
    for (std::size_t at = 0; (at = r.output.find("Nuked #", at)) != std::string::npos; ++at) ++nuked;
    EXPECT_EQ(nuked, 111u);
    EXPECT_EQ(r.output.find("Can't"), std::string::npos);
    EXPECT_EQ(check_base(dir.file("big")), "");
    EXPECT_EQ(read_base(dir.file("big")).header.message_count, 5889u);

    write_file(dir.file("purge.cfg"), "area $big\ns Message 1000\n");
    ProgramResult old = run_program(purge_programs()[0], {"purge.cfg"}, dir.path());
    EXPECT_NE(old.output.find("Can't delete #"), std::string::npos) << old.output;
    EXPECT_EQ(read_base(dir.file("big")).header.message_count, 5889u);
}

// Patterns of other letters than A-Z, in any letter case, in each code page.
TEST_F(ToolkitPurge, PatternsAreComparedByCharactersWithCaseFolding) {
    struct Case {
        const char *name;
        std::string config_pattern; // bytes of the configuration
        std::vector<std::string> options;
        std::string body; // the message's body, kludges included
        const char *printed; // the pattern found, in UTF-8; null: none found
    } cases[] = {
        {"UTF-8 pattern, CP866 message", "ПРИВЕТ", {}, "\x01" "CHRS: CP866 2\r\xaf\xe0\xa8\xa2\xa5\xe2, \xac\xa8\xe0\r", "ПРИВЕТ"},
        {"UTF-8 lower, CP866 upper", "привет", {}, "\x01" "CODEPAGE: 866\r\x8f\x90\x88\x82\x85\x92\r", "привет"},
        {"CP866 configuration named", "\x8f\x90\x88\x82\x85\x92", {"--charset", "cp866"}, "\xaf\xe0\xa8\xa2\xa5\xe2\r", "ПРИВЕТ"},
        {"CP866 absent word", "\xac\xa8\xe0\xae\xa2\xae\xa9", {"--charset", "cp866"}, "\xaf\xe0\xa8\xa2\xa5\xe2\r", nullptr},
        {"CP437 by default", "CAF\x90", {}, "Un caf\x82 noir\r", "CAFÉ"},
        {"CP437 named, upper text", "caf\x82", {"--charset", "cp437"}, "CAF\x90 NOIR\r", "café"},
        {"UTF-8 pattern, CP437 message", "Café", {}, "CAF\x90\r", "Café"},
        {"Latin-1 named", "\xc9t\xc9", {"--charset", "latin-1"}, "\x01" "CHRS: LATIN-1 2\rUn \xe9t\xe9 chaud\r", "ÉtÉ"},
        {"Latin-1 message, UTF-8 pattern", "ÉTÉ", {}, "\x01" "CHRS: LATIN-1 2\r\xe9t\xe9\r", "ÉTÉ"},
        {"accent differs", "Cafe", {}, "caf\x82\r", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("net"));
        make_dir_area("net");
        write_msg_file(dir.file("net/2.msg"), message("Hello", c.body));
        write_file(dir.file("purge.cfg"), "area net\nb " + c.config_pattern + "\n");
        std::vector<std::string> args = {"purge", "purge.cfg"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramResult r = run(args);
        EXPECT_EQ(r.exit_status, 0);
        // The pattern found, converted from the configuration's code page.
        std::string nuked = c.printed ? "Nuked #2 - Found `" + std::string(c.printed) + "'\n" : "";
        EXPECT_EQ(r.output, "Scanning net:\n" + nuked);
        EXPECT_EQ(path_exists(dir.file("net/2.msg")), c.printed == nullptr);
    }
}

// A header field found is printed in UTF-8 from the message's code page:
// its CHRS kludge, else --charset, else CP437; --raw prints the stored bytes.
TEST_F(ToolkitPurge, TheFieldFoundIsPrintedInUtf8) {
    const std::string cp866_subject = "\x84\xa5\xe8\xf1\xa2\xeb\xa9\x20\xe1\xaf\xa0\xac"; // Дешёвый спам
    struct Case {
        const char *name;
        std::string subject, body, pattern;
        std::vector<std::string> options;
        std::string printed;
    } cases[] = {
        {"CHRS CP866", cp866_subject, "\x01" "CHRS: CP866 2\rText\r", "спам", {}, "Дешёвый спам"},
        {"CHRS over --charset", "\x84\xa5\xe8\xf1\xa2\xeb\xa9 spam", "\x01" "CHRS: CP866 2\rText\r", "spam",
         {"--charset", "latin-1"}, "Дешёвый spam"},
        {"--charset without CHRS", cp866_subject, "Text\r", "\xe1\xaf\xa0\xac", {"--charset", "cp866"},
         "Дешёвый спам"},
        {"CP437 without either", "Caf\x82 spam", "Text\r", "spam", {}, "Café spam"},
        {"--raw", cp866_subject, "\x01" "CHRS: CP866 2\rText\r", "спам", {"--raw"}, cp866_subject},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("net"));
        make_dir_area("net");
        write_msg_file(dir.file("net/2.msg"), message(c.subject, c.body));
        write_file(dir.file("purge.cfg"), "area net\ns " + c.pattern + "\n");
        std::vector<std::string> args = {"purge", "purge.cfg", "--dry-run"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramResult r = run(args);
        EXPECT_EQ(0, r.exit_status) << r.output;
        EXPECT_EQ("Scanning net:\nWould delete #2 - Found `" + c.printed + "'\n", r.output);
    }
}

TEST_F(ToolkitPurge, FailuresGiveTheirExitStatus) {
    make_dir_area("net");
    write_msg_file(dir.file("net/2.msg"), message("Spam", "x\r"));
    write_base_refusing_kills("bad");
    write_file(dir.file("missing.cfg"), "area net\ns spam\n\narea gone\ns spam\n");
    write_file(dir.file("locked.cfg"), "area $bad\ns spam\n");
    std::filesystem::create_directory(dir.file("cfgdir"));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output_has;
    } cases[] = {
        {{"purge", "none.cfg"}, 2, "cannot read the configuration file none.cfg"},
        {{"purge", "cfgdir"}, 2, "cannot read the configuration file cfgdir"},
        {{"purge", "locked.cfg", "--charset", "koi8"}, 2, "unknown --charset koi8"},
        {{"purge", "locked.cfg"}, 1, "Can't delete #1 - Found `Spam'!\n"},
        {{"purge", "missing.cfg", "--dry-run"},
         1,
         "Can't open message area `gone'!\ntessaly: cannot open gone: No such file or directory\nScanning net:\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        ProgramResult r = run(c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_NE(r.output.find(c.output_has), std::string::npos) << r.output;
    }
}

// A high-water mark in 1.msg, the library's or crashmail's, is never
// deleted, even when a pattern matches it; a message that only looks like
// one elsewhere, or a real message in 1.msg, is purged as any other.
TEST_F(ToolkitPurge, HighWaterMarkInMessageOneIsKept) {
    MsgFile library_mark = message("High wadda' mark", "");
    library_mark.from = "-=|\xff" "Brindlemar\xff|=-";
    MsgFile crashmail_mark = message("HighWater mark", std::string(1, '\0'));
    crashmail_mark.from = "CrashMail II";
    MsgFile not_a_mark = message("Hello", "x\r");
    not_a_mark.from = "CrashMail II";
    struct Case {
        const char *area;
        MsgFile one, two;
        bool one_kept;
    } cases[] = {
        {"library", library_mark, library_mark, true},
        {"crashmail", crashmail_mark, crashmail_mark, true},
        {"real", not_a_mark, not_a_mark, false},
    };
    std::string config;
    for (const Case &c : cases) {
        make_dir_area(c.area);
        write_msg_file(dir.file(c.area + std::string("/1.msg")), c.one);
        write_msg_file(dir.file(c.area + std::string("/2.msg")), c.two);
        config += "area " + std::string(c.area) + "\nf Brindlemar\nf CrashMail\n\n";
    }
    write_file(dir.file("purge.cfg"), config);

    ProgramResult dry = run({"purge", "purge.cfg", "--dry-run"});
    ProgramResult real = run({"purge", "purge.cfg"});
    EXPECT_EQ(real.exit_status, 0) << real.output;
    EXPECT_EQ(real.output, replace_all(dry.output, "Would delete", "Nuked"));
    EXPECT_EQ(real.output, "Scanning real:\n"
                           "Nuked #1 - Found `CrashMail II'\n"
                           "Nuked #2 - Found `CrashMail II'\n"
                           "Scanning crashmail:\n"
                           "Nuked #2 - Found `CrashMail II'\n"
                           "Scanning library:\n"
                           // The mark's 0xFF bytes in CP437, printed in UTF-8: U+00A0.
                           "Nuked #2 - Found `-=|\xc2\xa0" "Brindlemar\xc2\xa0|=-'\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        EXPECT_EQ(path_exists(dir.file(c.area + std::string("/1.msg"))), c.one_kept);
        EXPECT_FALSE(path_exists(dir.file(c.area + std::string("/2.msg"))));
    }
}

// A configuration with an error: tessaly purge says where, on standard
// error, and exits 2 having purged nothing; vesprill reads the same file as
// it always has (its "Invalid line" lines, the rest of the file used). A
// field word with letters besides T, F, S and B is only warned of: both
// programs read it the same and purge.
TEST_F(ToolkitPurge, ConfigurationErrorsAreNamedByLineAndPurgeNothing) {
    const std::string vesprill_banner = "\nVESPRILL  Quandrel (prerelease), Version 3.14159265358979.\n"
                                        "Deletes the messages that match the patterns of its configuration file.\n\n";
    const std::string purged = "Scanning net:\nNuked #2 - Found `Spam'\n";
    const std::string long_text(130, 'x');
    struct Case {
        const char *name;
        std::string config;
        int status;             // tessaly purge's
        std::string diagnostic; // tessaly purge's standard error
        std::string vesprill;   // vesprill's output after the banner
    } cases[] = {
        {"not an area line", "area net\ns spam\n\nnet mail\n", 2,
         "purge.cfg:4: expected \"area PATH\", a comment or an empty line, found `net mail'\n",
         "Invalid line: `net'\n" + purged},
        {"indented area line", " area net\ns spam\n", 2,
         "purge.cfg:1: expected \"area PATH\", a comment or an empty line, found ` area net'\n"
         "purge.cfg:2: expected \"area PATH\", a comment or an empty line, found `s spam'\n",
         "Invalid line: ` area'\nInvalid line: `s'\n"},
        {"area without its path", "area \ns pills\n\narea net\ns spam\n", 2,
         "purge.cfg:1: an area line names no area: `area '\n", "Invalid line: `area '\n" + purged},
        {"field word alone", "area net\ns spam\n  B\n", 2,
         "purge.cfg:3: the field word `B' has no text to look for after it\n", "Invalid line: `  B'\n" + purged},
        {"field word selecting no field", "area net\nx spam\n", 2,
         "purge.cfg:2: the field word `x' selects no field (T To, F From, S Subject, B text)\n",
         "Scanning net:\n"},
        {"area line without an empty line before it", "area net\ns spam\nArea other\n", 2,
         "purge.cfg:3: the field word `Area' selects no field (T To, F From, S Subject, B text): an area line "
         "needs an empty line before it\n",
         purged},
        {"zero byte", std::string("area net\ns sp\0am\ns spam\n", 24), 2, "purge.cfg:2: the line holds a zero byte\n",
         "Invalid line: `s sp'\n" + purged},
        {"long line", "area net\r\ns " + long_text + "\r\ns spam\r\n", 2,
         "purge.cfg:2: the line is longer than 118 characters\n", "Invalid line: `xxxxxxxxxxxxx'\n" + purged},
        {"line numbers after CR LF and comments", ";\r\narea net\r\ns spam\r\n\r\n;\r\noops\r\n", 2,
         "purge.cfg:6: expected \"area PATH\", a comment or an empty line, found `oops'\n",
         "Invalid line: `oops'\n" + purged},
        {"other letters in a field word", "area net\nsq spam\n", 0,
         "purge.cfg:2: warning: the field word `sq' has letters besides T, F, S and B; they are ignored\n", purged},
    };
    make_dir_area("net");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_msg_file(dir.file("net/2.msg"), message("Spam", "x\r"));
        write_file(dir.file("purge.cfg"), c.config);
        const auto before = snapshot(dir.path());
        ProgramResult toolkit = run({"purge", "purge.cfg"});
        EXPECT_EQ(toolkit.exit_status, c.status);
        if (c.status == 2) {
            EXPECT_EQ(toolkit.output, c.diagnostic);
            EXPECT_EQ(snapshot(dir.path()), before);
        } else {
            EXPECT_EQ(toolkit.output, c.diagnostic + purged);
        }
        write_msg_file(dir.file("net/2.msg"), message("Spam", "x\r"));
        ProgramResult vesprill = run_program(VESPRILL_STATIC_PATH, {"purge.cfg"}, dir.path());
        EXPECT_EQ(vesprill.exit_status, 0);
        EXPECT_EQ(vesprill.output, vesprill_banner + c.vesprill);
    }
}

// --json: one object per area in the order walked, with its counts and each
// message deleted (its header fields in UTF-8 from the message's code page),
// a failed kill marked, an area that cannot be opened marked; the dry run's
// objects are the real run's.
TEST_F(ToolkitPurge, JsonGivesOneObjectPerArea) {
    make_dir_area("net");
    write_msg_file(dir.file("net/1.msg"), message("Hello", "x\r"));
    write_msg_file(dir.file("net/2.msg"), message("\x84\xa5\xe8\xf1\xa2\xeb\xa9 spam", "\x01" "CHRS: CP866 2\rx\r"));
    write_base_refusing_kills("bad");
    write_file(dir.file("purge.cfg"), "area $bad\ns spam\n\narea gone\ns spam\n\narea net\ns spam\n");

    // Standard output alone: standard error says why the areas failed.
    auto json_of = [&](const std::string &options) {
        return run_program("/bin/sh", {"-c", std::string(TESSALY_TOOL_PATH) + " purge purge.cfg " + options + " 2>/dev/null"},
                           dir.path());
    };
    ProgramResult dry = json_of("--dry-run --json");
    ProgramResult real = json_of("--json");
    EXPECT_EQ(real.exit_status, 1);
    const auto areas = nlohmann::json::parse(real.output);
    const auto expected = nlohmann::json::parse(R"([
      {"area": "net", "kind": "directory", "opened": true, "dry_run": false, "kept": 1, "deleted": 1, "failed": 0,
       "messages": [{"number": 2, "from": "Sender", "to": "Sysop", "subject": "Дешёвый spam",
                     "found": "Дешёвый spam", "deleted": true}]},
      {"area": "gone", "kind": "directory", "opened": false, "dry_run": false},
      {"area": "bad", "kind": "indexed", "opened": true, "dry_run": false, "kept": 1, "deleted": 0, "failed": 1,
       "messages": [{"number": 1, "from": "Sender", "to": "Receiver", "subject": "Spam", "found": "Spam",
                     "deleted": false}]}
    ])");
    EXPECT_EQ(areas, expected) << areas.dump(1);
    EXPECT_FALSE(path_exists(dir.file("net/2.msg")));

    // The dry run saw what the real run then did, the refused kill aside.
    auto dry_areas = nlohmann::json::parse(dry.output);
    ASSERT_EQ(dry_areas.size(), 3u) << dry.output;
    EXPECT_EQ(dry_areas[0]["dry_run"], true);
    dry_areas[0]["dry_run"] = false;
    EXPECT_EQ(dry_areas[0], expected[0]);
    EXPECT_EQ(dry_areas[2]["deleted"], 1);

    ProgramResult both = run({"purge", "purge.cfg", "--json", "--raw"});
    EXPECT_EQ(both.exit_status, 2) << both.output;

    // A base a program left in the middle of a change, which a dry run does
    // not read: an object says so.
    BaseFixture().write(dir.file("dead"));
    NewMessage batch;
    batch.subject = "Written in the batch";
    ASSERT_TRUE(leave_dead_batch(dir.file("dead"), {batch}));
    write_file(dir.file("purge.cfg"), "area $dead\ns spam\n");
    ProgramResult dead = json_of("--dry-run --json");
    EXPECT_EQ(dead.exit_status, 1);
    EXPECT_EQ(nlohmann::json::parse(dead.output),
              nlohmann::json::parse(R"([{"area": "dead", "kind": "indexed", "opened": false, "dry_run": true}])"));
}
