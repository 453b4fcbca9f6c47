// A directory area shared with Debian's crashmail tosser, which keeps its
// high-water mark in 1.msg: messages the toolkit posts are all exported by
// crashmail SCAN and none is overwritten by its mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;

namespace {

const char *kCrashmail = "/usr/bin/crashmail";

// Builds the tosser's configuration with each path under root. The addresses must agree with the
// posts below: the AKA is their --orig, and the one node, which the ROUTE pattern sends everything
// to, is their --dest. MSG_HIGHWATER turns on the mark in 1.msg that the test is about.
std::string prefs(const std::string &root) {
    return "SYSOP \"Sysop\"\n"
           "LOGFILE \"" + root + "/crashmail.log\"\n"
           "LOGLEVEL 5\n"
           "DUPEFILE \"" + root + "/dupes\" 200\n"
           "STATSFILE \"" + root + "/stats\"\n"
           "INBOUND \"" + root + "/inb\"\n"
           "OUTBOUND \"" + root + "/outb\"\n"
           "TEMPDIR \"" + root + "/tmp\"\n"
           "CREATEPKTDIR \"" + root + "/tmp\"\n"
           "PACKETDIR \"" + root + "/pkt\"\n"
           "DEFAULTZONE 2\n"
           "MSG_HIGHWATER\n"
           "AKA 2:280/1\n"
           "DOMAIN \"FidoNet\"\n"
           "NODE 2:280/2.0 \"\" \"\" PACKNETMAIL\n"
           "ROUTE \"*:*/*.*\" \"2:280/2.0\" 2:280/1\n"
           "NETMAIL \"NETMAIL\" 2:280/1 MSG \"" + root + "/netmail\"\n";
}

// Joins the contents of the files directly in dir. Directory order is unspecified, so callers can
// only search the result for substrings.
std::string packets(const std::string &dir) {
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(dir)) all += read_file(e.path().string());
    return all;
}

} // namespace

TEST(ToolkitCrashmail, ScanExportsEveryPostedNetmailAndOverwritesNone) {
    if (!std::filesystem::exists(kCrashmail)) GTEST_SKIP() << "crashmail is not installed";
    TempDir dir;
    for (const char *sub : {"inb", "outb", "tmp", "pkt", "netmail"}) std::filesystem::create_directory(dir.file(sub));
    write_file(dir.file("crashmail.prefs"), prefs(dir.path()));

    const char *texts[] = {"First netmail text.", "Second netmail text."};
    for (int k = 0; k < 2; ++k) {
        ProgramResult r = run_tessaly_with_input({"post", "netmail", "--from", "Sysop", "--to", "Friend", "--subject",
                                                  "Hello " + std::to_string(k + 1), "--orig", "2:280/1", "--dest",
                                                  "2:280/2"},
                                                 dir.path(), std::string(texts[k]) + "\n");
        ASSERT_EQ(r.exit_status, 0) << r.output;
        // Numbers start at 2 because 1.msg is left for the mark: k = 0 expects "Posted #2" and k =
        // 1 "Posted #3", nine characters each.
        EXPECT_EQ(r.output.substr(0, 9), "Posted #" + std::to_string(k + 2));
    }
    // Taken before the scan, as the state that the messages are compared with afterwards.
    auto posted = snapshot(dir.file("netmail"));

    ProgramResult scan = run_program(kCrashmail, {"SETTINGS", dir.file("crashmail.prefs"), "SCAN"}, dir.path());
    ASSERT_EQ(scan.exit_status, 0) << scan.output;
    EXPECT_NE(scan.output.find("2 messages exported"), std::string::npos) << scan.output;
    std::string exported = packets(dir.file("pkt"));
    for (const char *text : texts) EXPECT_NE(exported.find(text), std::string::npos) << text;
    EXPECT_NE(exported.find("MSGID: 2:280/1 "), std::string::npos);

    // 1.msg is crashmail's mark now; both messages keep their text.
    auto after = snapshot(dir.file("netmail"));
    // The count is asserted first because operator[] on an absent name would insert an empty
    // string and hide that the file is missing.
    ASSERT_EQ(after.count("1.msg"), 1u);
    EXPECT_EQ(after["1.msg"].substr(0, 12), "CrashMail II");
    for (const char *name : {"2.msg", "3.msg"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(after.count(name), 1u);
        // Together these two checks leave out bytes 144 to 189, which the scan may change; the
        // bytes before and after them must be exactly as posted. A file shorter than 190 bytes
        // would make substr throw.
        EXPECT_EQ(after[name].substr(190), posted[name].substr(190));
        EXPECT_EQ(after[name].substr(0, 144), posted[name].substr(0, 144));
    }
}
