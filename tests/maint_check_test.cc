// The toolkit's check: a healthy base, and one damaged base per kind of
// damage, each found; directory areas with their damage and warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "maint_support.h"
#include "lib/maintenance/base_check.h"
#include "lib/maintenance/base_files.h"
#include "lib/maintenance/dir_check.h"
#include "lib/maintenance/maintenance.h"
#include "support/base_fixture.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"

using namespace testing_support;
using namespace testing_support::base_layout;
using maint_test::Sample;
using tessaly::maint::BaseImage;
using tessaly::maint::Findings;
using tessaly::maint::Severity;

namespace {

// Copies both strings by iterator range, so zero bytes inside them survive. The image owns its
// bytes, and a case may go on changing its strings without touching the image.
tessaly::maint::BaseImage image_of(const std::string &data, const std::string &index) {
    BaseImage image;
    image.data.assign(data.begin(), data.end());
    image.index.assign(index.begin(), index.end());
    return image;
}

// An empty list of findings gives an empty string, so a test can state "no findings" as a
// comparison with "" and a failure then prints the unexpected lines. The order of the findings is
// kept, which makes two results comparable as text.
std::string all_lines(const Findings &findings) {
    std::string lines;
    for (const auto &f : findings) lines += tessaly::maint::finding_line(f) + "\n";
    return lines;
}

// The findings of the public call, in the same lines.
std::string all_lines(const std::vector<tessaly::Finding> &findings) {
    // The public finding carries a bool where the internal one has a severity. Converting first
    // sends both overloads through finding_line, so results of check_area and check_base_image can
    // be compared character by character.
    Findings same;
    for (const tessaly::Finding &f : findings)
        same.push_back({f.damage ? Severity::kDamage : Severity::kWarning, f.message, f.frame, f.text});
    return all_lines(same);
}

} // namespace

// The sample has messages and a freed frame, the second base no messages at all. Both must give an
// empty result, or the damage cases below would prove nothing about the damage they add.
TEST(MaintCheck, HealthyBasesHaveNoFindings) {
    Sample s;
    EXPECT_EQ("", all_lines(tessaly::maint::check_base_image(image_of(s.fixture.data(), s.fixture.index()))));
    BaseFixture empty;
    empty.zero_places = 2; // places vacated by kills
    EXPECT_EQ("", all_lines(tessaly::maint::check_base_image(image_of(empty.data(), empty.index()))));
}

// Applies one small change per case to a sound base. Numbers in the files are stored low byte
// first: the header record size case writes 0x2C and 1, which reads as 0x012C, the 300 in the
// expected text. Index entries take 12 bytes, with the uid at offset 4 and the To hash at offset
// 8, so 12 + 4 is the uid of message 2, and 36 + 4 that of a fourth entry behind the three real
// ones.
TEST(MaintCheck, EachKindOfDamageIsFound) {
    // Must outlive the table: several lambdas hold a reference to it and read the frame offsets
    // m1, m2, m3 and freed when they run, not when the table is built.
    Sample s;
    using Damage = std::function<void(std::string &data, std::string &index)>;
    // The damage function gets both files and may change their length as well as their bytes.
    // Since expected is searched for as a part of the output, it must be specific enough not to
    // match a different finding.
    struct Case {
        const char *name;
        Damage damage;
        std::string expected; // part of a damage line
    } cases[] = {
        {"short data file", [](std::string &d, std::string &) { d.resize(100); }, "shorter than its 256-byte header"},
        {"header record size", [](std::string &d, std::string &) { d[0] = 0x2C; d[1] = 1; }, "header_record_size is 300"},
        {"frame header size", [](std::string &d, std::string &) { d[kFrameHeaderSize] = 30; }, "frame_header_size is 30"},
        {"data_end beyond the file",
         [](std::string &d, std::string &) { put_u32_at(d, kDataEnd, static_cast<std::uint32_t>(d.size() + 1)); },
         "data_end"},
        {"frame id gone", [&](std::string &d, std::string &) { d[s.m2] = 'X'; },
         "frame " + std::to_string(s.m2) + ": no frame header here"},
        {"capacity past the end",
         [&](std::string &d, std::string &) { put_u32_at(d, s.m3 + kFrameCapacity, 100000); }, "runs past the end"},
        {"link into no frame", [&](std::string &d, std::string &) { put_u32_at(d, s.m1 + kFrameNext, s.m1 + 4); },
         "links to an offset that holds no frame"},
        {"circle", [&](std::string &d, std::string &) { put_u32_at(d, s.m3 + kFrameNext, s.m1); },
         "links to a frame already on the message chain"},
        {"prev link", [&](std::string &d, std::string &) { put_u32_at(d, s.m3 + kFramePrev, s.m1); }, "prev_link is"},
        {"message marked free", [&](std::string &d, std::string &) { d[s.m2 + kFrameKind] = 1; },
         "on the message chain but marked free"},
        {"free frame in use", [&](std::string &d, std::string &) { d[s.freed + kFrameKind] = 0; },
         "on the free chain but not marked free"},
        {"used past capacity",
         [&](std::string &d, std::string &) { put_u32_at(d, s.m1 + kFrameUsed, u32_at(d, s.m1 + kFrameCapacity) + 1); },
         "do not fit capacity"},
        {"control past used", [&](std::string &d, std::string &) { put_u32_at(d, s.m1 + kFrameControl, 500); },
         "do not fit capacity"},
        {"tail", [&](std::string &d, std::string &) { put_u32_at(d, kChainTail, s.m2); }, "but the header's tail is"},
        {"frame on no chain", [](std::string &d, std::string &) { put_u32_at(d, kFreeHead, 0); put_u32_at(d, kFreeTail, 0); },
         "frame on neither chain"},
        {"message count", [](std::string &d, std::string &) { put_u32_at(d, kMessageCount, 2); put_u32_at(d, kHighestNumber, 2); },
         "message_count is 2, the message chain holds 3"},
        {"highest number", [](std::string &d, std::string &) { put_u32_at(d, kHighestNumber, 4); }, "highest_number 4"},
        {"index out of chain order",
         [](std::string &, std::string &i) { std::string e = i.substr(12, 12); i.replace(12, 12, i.substr(24, 12)); i.replace(24, 12, e); },
         "the message chain has frame"},
        {"repeated uid", [](std::string &, std::string &i) { put_u32_at(i, 12 + 4, 1); }, "does not rise above 1"},
        {"uid from next_uid", [](std::string &d, std::string &) { put_u32_at(d, kNextUid, 3); }, "is not below next_uid 3"},
        {"to hash", [](std::string &, std::string &i) { put_u32_at(i, 8, 12345); }, "To hash does not match"},
        {"entry past the count", [](std::string &, std::string &i) { i += std::string(12, '\0'); put_u32_at(i, 36 + 4, 9); },
         "past the message count is not zero"},
        {"cut index entry", [](std::string &, std::string &i) { i.resize(35); }, "not a whole number of entries"},
        {"missing entries", [](std::string &, std::string &i) { i.resize(24); }, "index holds 2 entries for 3 messages"},
        // A data_end cut short hides the frames past it.
        {"frame past data_end", [&](std::string &d, std::string &) { d += std::string(40, '\0') + d.substr(s.m1, 28); },
         "a frame header lies past data_end"},
    };
    // The cases are independent of one another, and SCOPED_TRACE puts the name of the failing one
    // into the report.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for this case. Damaging shared strings would let the changes of earlier
        // cases add findings to later ones.
        std::string data = s.fixture.data(), index = s.fixture.index();
        c.damage(data, index);
        Findings found = tessaly::maint::check_base_image(image_of(data, index));
        std::string lines = all_lines(found);
        // A search rather than an exact comparison, because one change can break several rules: a
        // wrong message count also disagrees with the number of index entries. If nothing was
        // found, lines is empty and the search fails as it should.
        EXPECT_NE(std::string::npos, lines.find(c.expected)) << lines;
        // Follow-on findings are allowed, but they have to be damage too; a warning here would
        // mean a broken base was partly judged as merely unusual.
        for (const auto &f : found) EXPECT_EQ(Severity::kDamage, f.severity) << lines;
    }
}

// Here the damage touches a single rule, so the whole finding can be compared: its message number,
// its frame offset and the line made from them.
TEST(MaintCheck, FindingsNameMessageAndFrame) {
    Sample s;
    std::string data = s.fixture.data(), index = s.fixture.index();
    // Entry 2 starts at byte 12 and its hash 8 bytes later, at byte 20. The data file stays as it
    // was, so the frame chain is still sound and nothing else is reported.
    put_u32_at(index, 12 + 8, 7); // message 2's To hash
    Findings found = tessaly::maint::check_base_image(image_of(data, index));
    // Stops the test on another count, since found[0] does not exist in an empty list.
    ASSERT_EQ(1u, found.size());
    // A finding without a message number becomes 0 and fails the comparison with 2, where reading
    // the empty optional directly would not give a usable failure.
    EXPECT_EQ(2u, found[0].message.value_or(0));
    EXPECT_EQ(s.m2, found[0].frame.value_or(0));
    EXPECT_EQ("damage: message 2, frame " + std::to_string(s.m2) + ": index To hash does not match the message's To name",
              tessaly::maint::finding_line(found[0]));
}

// Covers the way from files on disk to findings, which the image tests skip: open, then summarize,
// then check_base on the summary.
TEST(MaintCheck, ReadsTheFilesOfABase) {
    TempDir dir;
    Sample s;
    s.fixture.write(dir.file("net"));
    tessaly::maint::BaseFiles files;
    // The base name is given without an extension. An assertion, because summarize needs files
    // that were opened.
    ASSERT_EQ(tessaly::maint::OpenStatus::kOk, files.open(dir.file("net"), false));
    tessaly::maint::BaseSummary summary;
    ASSERT_TRUE(files.summarize(&summary));
    // The summary gives the data file as a size but holds the index itself, so the one is compared
    // as a number and the other by its length.
    EXPECT_EQ(s.fixture.data().size(), summary.data_size);
    EXPECT_EQ(s.fixture.index().size(), summary.index.size());
    EXPECT_TRUE(tessaly::maint::check_base(summary).empty());
    // A second object, so the result cannot depend on the files the first one has open. A base
    // that does not exist has its own status, apart from other failures to open.
    tessaly::maint::BaseFiles missing;
    EXPECT_EQ(tessaly::maint::OpenStatus::kMissing, missing.open(dir.file("none"), false));
}

// The journal beside a base: one a dead writer left is a warning, one that
// cannot be applied (not this library's, damaged) is damage, and every
// journal set aside beside the base is a warning.
TEST(MaintCheck, ReportsTheJournalsBesideABase) {
    TempDir dir;
    Sample s;
    const std::string base = dir.file("net");
    s.fixture.write(base);
    // The rest of the test depends on the journal being there, so a helper that could not leave
    // one ends the test.
    ASSERT_TRUE(maint_test::leave_pending_journal(base));
    // Runs the check anew at each call and so sees the files as they are at that moment. Of every
    // text it keeps the part before the first colon, or 40 characters if there is none: "cannot be
    // applied: " and its reason become "cannot be applied", which frees the test from the wording
    // of the reason.
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto &f : tessaly::check_area(base, tessaly::Kind::indexed).findings)
            out.push_back(std::string(f.damage ? "damage: " : "warning: ") +
                          f.text.substr(0, f.text.find(':') == std::string::npos ? 40 : f.text.find(':')));
        return out;
    };
    const auto pending = tessaly::check_area(base, tessaly::Kind::indexed).findings;
    ASSERT_EQ(1u, pending.size());
    EXPECT_FALSE(pending[0].damage);
    EXPECT_NE(std::string::npos, pending[0].text.find("net.fbj holds a change that was not finished"));

    // Replaces the pending journal with bytes that are no journal. The finding turns from a
    // warning into damage, and the earlier warning must be gone.
    write_file(base + ".fbj", "unfinished");
    EXPECT_EQ(std::vector<std::string>{"damage: " + base + ".fbj cannot be applied"}, texts());
    // An empty journal file holds no change and is not worth a finding, so the file may stay
    // beside a healthy base.
    write_file(base + ".fbj", "");
    EXPECT_TRUE(texts().empty());
    write_file(base + ".fbj.foreign", "x");
    write_file(base + ".fbj.damaged.2", "x");
    // A name that merely begins like a journal set aside. It must not be counted, which is why two
    // findings are expected for three files.
    write_file(base + ".fbj.damagedX", "not one"); // another name
    const auto aside = tessaly::check_area(base, tessaly::Kind::indexed).findings;
    ASSERT_EQ(2u, aside.size());
    EXPECT_FALSE(aside[0].damage);
    // Position 0 means the text starts with the full path. The file ending in .damaged.2 comes
    // first although .foreign was written before it, so the order does not follow the writing.
    EXPECT_EQ(0u, aside[0].text.find(base + ".fbj.damaged.2 is a journal set aside"));
    EXPECT_EQ(0u, aside[1].text.find(base + ".fbj.foreign is a journal set aside"));
}

// ---- Directory areas ----

namespace {

// An ordinary, sound message; the two mark builders below start from it and change what makes a
// mark.
MsgFile message(const std::string &from = "Ada", const std::string &subject = "Hello") {
    MsgFile m;
    m.from = from;
    m.to = "All";
    m.subject = subject;
    // The zero that ends the body is added as a character of its own, because a string built from
    // a literal stops before the literal's terminator.
    m.body = std::string("Text.\r") + '\0';
    return m;
}

// Builds a mark as the library's own form has it: special sender, the same name as addressee, and
// the mark's number in reply_to. The literal is split after \xff because B is a hexadecimal digit
// and would otherwise be taken into the escape.
MsgFile library_mark(std::uint16_t mark) {
    MsgFile m = message("-=|\xff" "Brindlemar\xff|=-", "High wadda' mark");
    m.to = m.from;
    m.reply_to = mark;
    return m;
}

// The other form of mark: it is told by sender and subject, and again keeps its number in
// reply_to, while the addressee stays "All".
MsgFile tosser_mark(std::uint16_t mark) {
    MsgFile m = message("CrashMail II", "HighWater mark");
    m.reply_to = mark;
    // One zero byte and no text. Given as a count and a character, since a string made from "\0"
    // would be empty.
    m.body = std::string(1, '\0');
    return m;
}

} // namespace

// Each case fills an empty directory and lists the complete output. Marks are judged against the
// highest message: 3 with a highest message of 3 is sound, 9 with a highest of 4 is damage. The
// case with 2.msg and 2.MSG needs a file system that tells upper from lower case, or the second
// write would replace the first file.
TEST(MaintCheck, DirectoryAreas) {
    // Unlike the table for bases, expected holds whole lines and has to match in number and order,
    // so an extra finding fails a case as much as a lacking one.
    struct Case {
        const char *name;
        std::function<void(const TempDir &)> make;
        std::vector<std::string> expected; // "damage: ..." or "warning: ..." lines, in order
    } cases[] = {
        {"healthy with the library's mark",
         [](const TempDir &d) { write_msg_file(d.file("1.msg"), library_mark(3)); write_msg_file(d.file("3.msg"), message()); },
         {}},
        {"healthy with a tosser's mark",
         [](const TempDir &d) { write_msg_file(d.file("1.msg"), tosser_mark(2)); write_msg_file(d.file("2.msg"), message()); },
         {}},
        {"an ordinary message 1",
         [](const TempDir &d) { write_msg_file(d.file("1.msg"), message()); write_msg_file(d.file("2.msg"), message()); },
         {"warning: message 1: an ordinary message where tossers keep their high-water mark: a tosser that keeps one "
          "there will not export it and will write over it"}},
        {"mark beyond the highest message",
         [](const TempDir &d) { write_msg_file(d.file("1.msg"), tosser_mark(9)); write_msg_file(d.file("4.msg"), message()); },
         {"damage: message 1: high-water mark 9 is beyond the highest message 4: new messages below it would not be scanned"}},
        {"short file", [](const TempDir &d) { write_file(d.file("5.msg"), std::string(100, 'x')); },
         {"damage: message 5: 5.msg: 100 bytes, shorter than a message header (190)"}},
        {"names that are not messages",
         [](const TempDir &d) {
             // A name with the right extension but no number in front. The lines are expected in
             // name order: 0.msg, 007.msg, lastread.msg.
             write_msg_file(d.file("lastread.msg"), message());
             // Zero is not a message number, so this is reported in the same words as a name
             // without digits.
             write_msg_file(d.file("0.msg"), message());
             // Still read as message 7, hence a warning that names the message; its leading zeros
             // are what is reported.
             write_msg_file(d.file("007.msg"), message());
             // Without the .msg extension a file is passed over silently, and no line is expected
             // for it.
             write_file(d.file("notes.txt"), "not a message file");
         },
         {"warning: 0.msg: not a message name (no message number)",
          "warning: message 7: 007.msg: read as message 7 though not named so",
          "warning: lastread.msg: not a message name (no message number)"}},
        {"two files for one number",
         [](const TempDir &d) { write_msg_file(d.file("2.msg"), message()); write_msg_file(d.file("2.MSG"), message()); },
         {"damage: message 2: files for one message number: 2.MSG, 2.msg"}},
        {"symbolic link",
         [](const TempDir &d) {
             // A sound message under a name that draws no finding itself, so the one line expected
             // can come from the link alone.
             write_msg_file(d.file("elsewhere"), message());
             std::filesystem::create_symlink(d.file("elsewhere"), d.file("3.msg"));
         },
         {"damage: message 3: 3.msg: a symbolic link, which the library does not follow"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for this case; files left from an earlier one would change the highest
        // message number and add lines.
        TempDir dir;
        c.make(dir);
        Findings found = tessaly::maint::check_dir_area(dir.path());
        std::vector<std::string> lines;
        for (const auto &f : found) lines.push_back(tessaly::maint::finding_line(f));
        EXPECT_EQ(c.expected, lines);
    }
}

// A data file of several MiB is walked through a window that is refilled
// as the walk goes on: the walk over the file finds what the walk over the
// same bytes in memory finds, also where a frame or a stretch without frame
// headers crosses the window's edge.
TEST(MaintCheck, TheFileWalkAgreesWithTheMemoryWalk) {
    // The texts alone come to 3000 times about 1450 bytes, some 4.3 million, so the data file
    // reaches beyond the last edge damaged below, at 3145728.
    TempDir dir;
    BaseFixture fixture;
    // Frame offsets in the order of adding, which is ascending. The binary search below relies on
    // that.
    std::vector<std::uint32_t> frames;
    for (int k = 0; k < 3000; ++k) {
        FixtureMessage m;
        // Lengths run from 700 to 2199: k = 1 gives 831, k = 12 gives 700 + 1572 % 1500 = 772.
        // Uneven lengths keep the frames from falling into a regular pattern against the edges.
        m.text = std::string(700 + (k * 131) % 1500, static_cast<char>('a' + k % 26));
        frames.push_back(fixture.add_message(m));
    }
    // Taken once, after the last message, and used for both the files and the image, so the two
    // walks get identical bytes.
    std::string data = fixture.data(), index = fixture.index();
    // Damage around the first three MiB edges.
    for (std::uint32_t edge : {1u << 20, 2u << 20, 3u << 20}) {
        // upper_bound finds the first frame that starts after the edge; one back is the last that
        // starts at or before it, the one lying across the edge.
        auto it = std::upper_bound(frames.begin(), frames.end(), edge) - 1;
        data[*it] = 'X';                                         // a frame crossing the edge loses its id
        // The frame between the two damaged ones stays whole, so the walk has to find its way back
        // to a header and then lose it again, giving two separate findings per edge.
        data.replace(*(it + 2) + 3, 1, 1, 'X');                  // and one further on
        // The entry five places on, whose frame is intact. For the frame at position 700 that is
        // entry 705, with its hash at 12 * 705 + 8 = 8468.
        put_u32_at(index, 12 * static_cast<std::size_t>(it - frames.begin() + 5) + 8, 1); // a To hash
    }
    write_file(dir.file("big.fbd"), data);
    write_file(dir.file("big.fbi"), index);
    tessaly::Checked from_file = tessaly::check_area(dir.file("big"), tessaly::Kind::indexed);
    ASSERT_EQ(MAINT_DAMAGED, from_file.result);
    std::string file_lines = all_lines(from_file.findings);
    // Same lines in the same order, offsets included. A window refilled at the wrong place would
    // show up as a shifted, lacking or additional finding.
    EXPECT_EQ(all_lines(tessaly::maint::check_base_image(image_of(data, index))), file_lines);
    std::size_t gaps = 0;
    // The step by one moves past the start of the last match, so the same text is not counted
    // twice.
    for (std::size_t at = 0; (at = file_lines.find("no frame header here", at)) != std::string::npos; ++at) ++gaps;
    // Three edges with two damaged frames each. Agreement alone would not show this, as both walks
    // could miss the same frame.
    EXPECT_EQ(6u, gaps) << file_lines;
}
