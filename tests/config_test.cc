/*
 * Checks read_config by turning what it builds and prints into plain strings and comparing those
 * with a table of expected texts. A case's bytes go into a temporary file, the reader runs with
 * standard output captured, and the resulting linked lists are flattened by dump() before they are
 * freed. Two tests stand outside the table: a file that can't be opened, and an allocation that
 * can't be met, which ends the process and so runs in a child.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "prog/purge/config.h"
#include "support/config_lists.h"
#include "support/temp_dir.h"

namespace {

using testing_support::free_config;
using testing_support::TempDir;
using testing_support::write_file;

// Letters come out in the fixed order T, F, S, B, whatever order the config word had. The word
// "Subject" is read letter by letter and also sets the T and B bits, so it shows as "TSB". A
// pattern with no bits gives "-", which keeps it visible in the dump.
std::string field_letters(std::uint8_t fields) {
    std::string s;
    if (fields & FIELD_TO) s += 'T';
    if (fields & FIELD_FROM) s += 'F';
    if (fields & FIELD_SUBJECT) s += 'S';
    if (fields & FIELD_BODY) s += 'B';
    return s.empty() ? "-" : s;
}

// The lists in their order, one area per line: "spec: FIELDS=[text] ...".
std::string dump(const ConfigArea *area) {
    // A null list gives an empty string, which is what cases without a usable area expect. An area
    // without patterns still gets its line, as in "c:\n".
    std::string s;
    for (; area != nullptr; area = area->next) {
        s += area->spec;
        // The mark follows the spec and precedes the colon, so "area /m/base jam" dumps as
        // "/m/base (jam):".
        if (area->jam) s += " (jam)";
        s += ':';
        for (const KillPattern *p = area->patterns; p != nullptr; p = p->next) {
            // Appended piece by piece: gcc's -O3 -Wrestrict misfires on "..." + string.
            s += ' ';
            s += field_letters(p->fields);
            s += "=[";
            s += p->text;
            s += ']';
        }
        s += '\n';
    }
    return s;
}

// Holds copies only, so it stays valid after the lists are freed and the temporary directory is
// gone.
struct ReadResult {
    std::string lists;
    std::string output;
};

ReadResult read_config_text(const std::string &bytes) {
    TempDir dir;
    write_file(dir.file("test.cfg"), bytes);
    ConfigArea *head = nullptr;
    // Capture must start before the reader runs, or its messages would reach the real console and
    // the output would compare as empty.
    testing::internal::CaptureStdout();
    read_config(dir.file("test.cfg").c_str(), &head);
    // The lists are copied into text here because the next line frees them. Fetching the captured
    // text also ends the capture, so the following case can start its own.
    ReadResult result{dump(head), testing::internal::GetCapturedStdout()};
    free_config(head);
    return result;
}

// One row of the table: the bytes of a config file and the two texts that reading it must give.
struct ConfigCase {
    const char *name;
    std::string file;
    std::string lists;  // dump() of what was read
    std::string output; // console lines
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConfigCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

// Two characters plus 116 make 118, the longest line still read together with its newline. These
// two strings must stay above the table, since objects in one source file are initialized in order
// of definition.
const std::string line118 = "S " + std::string(116, 'x');
// One character longer: 119 fill a whole read and the newline is left for the next one, where it
// counts as an empty line and ends the block. "B after" then falls outside and is reported as
// invalid.
const std::string line119 = "S " + std::string(117, 'y');

// Areas and patterns are expected newest first, the reverse of the file. Files holding a zero byte
// need an explicit length, such as 25, because a string built from the bare literal would stop at
// the first zero. Update that number whenever such a literal changes.
const ConfigCase config_cases[] = {
    {"OneAreaOnePattern", "area C:\\MSGS\nS spam\n", "C:\\MSGS: S=[spam]\n", ""},
    {"BothListsInReverseFileOrder",
     "area one\nS first\nB second\n\narea $two\nT third\nF fourth\n",
     "$two: F=[fourth] T=[third]\none: B=[second] S=[first]\n", ""},
    {"FieldWordReadLetterByLetter", "area a\nSubject s1\nX x1\ntfsb all\nSSs same\n",
     "a: S=[same] TFSB=[all] -=[x1] TSB=[s1]\n", ""},
    {"KeywordInAnyCase", "AREA a\n\nArea b\n\narea c\n", "c:\nb:\na:\n", ""},
    {"WordsAfterTheSpecIgnored", "area a extra words\nS x\n", "a: S=[x]\n", ""},
    // "jam" as the third word, in any case, names a JAM base; anywhere else
    // it is a path or an ignored word.
    {"JamWordNamesAJamBase", "area /m/base jam\nS x\n\narea b JaM more words\n", "b (jam):\n/m/base (jam): S=[x]\n",
     ""},
    {"JamWordMissingOrElsewhere", "area jam\n\narea /m/jam\n\narea a x jam\n\narea $b jammed\n",
     "$b:\na:\n/m/jam:\njam:\n", ""},
    // A JAM base named by its header file is the base NAME, the ending in
    // any case; the ending alone, or without the word, stays as written.
    {"JamBaseNamedByItsHeaderFile",
     "area /m/base.jhr jam\nS x\n\narea C:\\FIDO\\ECHO.JHR Jam\n\narea .jhr jam\n\narea /m/base.jhr\n\n"
     "area /m/base.jhr.jhr jam\n",
     "/m/base.jhr (jam):\n/m/base.jhr:\n.jhr (jam):\nC:\\FIDO\\ECHO (jam):\n/m/base (jam): S=[x]\n", ""},
    {"IndentedAreaLineInvalid", " area a\nS spam\n", "",
     "Invalid line: ` area'\nInvalid line: `S'\n"},
    {"IndentedPatternLine", "area a\n \t S  spam\n", "a: S=[spam]\n", ""},
    {"PatternTextKeepsInnerAndTrailingBlanks", "area a\nS  spam mail  \n",
     "a: S=[spam mail  ]\n", ""},
    {"SameSpecTwice", "area a\nS one\n\narea a\nS two\n", "a: S=[two]\na: S=[one]\n", ""},
    {"AreaLineInsideBlockIsAPattern", "area a\narea b\n", "a: -=[b]\n", ""},
    {"CommentsAnywhere", ";top\narea a\n;inside\nS x\n ;not a comment\n",
     "a: T=[a comment] S=[x]\n", ""},
    {"IndentedCommentOutsideBlockInvalid", " ;note\n", "", "Invalid line: ` ;note'\n"},
    {"EmptyLinesOutsideBlockSkipped", "\n\narea a\nS x\n\n\n\narea b\n", "b:\na: S=[x]\n", ""},
    {"BlankLineOutsideBlockShownWhole", "  \t\n", "", "Invalid line: `  \t\n'\n"},
    {"BlankLineInsideBlockSkipped", "area a\nS x\n   \nB y\n", "a: B=[y] S=[x]\n", ""},
    {"OtherWordOutsideBlockShowsFirstWord", "spam mail\n", "", "Invalid line: `spam'\n"},
    {"BlockAtEndOfFileWithoutNewline", "area a\nS spam", "a: S=[spam]\n", ""},
    {"LineOf118ReadWhole", "area a\n" + line118 + "\nB after\n",
     "a: B=[after] S=[" + std::string(116, 'x') + "]\n", ""},
    {"LineOf119EndsTheBlock", "area a\n" + line119 + "\nB after\n",
     "a: S=[" + std::string(117, 'y') + "]\n", "Invalid line: `B'\n"},
    {"LongPatternLineCutAfter119",
     "area a\n" + line119 + "T rest of it\n",
     "a: T=[rest of it] S=[" + std::string(117, 'y') + "]\n", ""},
    {"LongLineOutsideBlockRemainderIsALine", std::string(119, ';') + "tail\n", "",
     "Invalid line: `tail'\n"},
    {"CrLfLineEnds", "area a\r\nS spam \r\n\r\narea b\r\n" + line118 + "\r\nB x\r\n",
     "b: B=[x] S=[" + std::string(116, 'x') + "]\na: S=[spam ]\n", ""},
    {"LoneCrIsText", "area a\nS sp\ram\n", "a: S=[sp\ram]\n", ""},
    {"CtrlZEndsTheFile", "area a\nS spam\n\x1a\ngarbage\n", "a: S=[spam]\n", ""},
    // An area line without a spec: reported, and its block is skipped.
    {"AreaWithoutSpec", "area \nS spam\nB eggs\n\narea b\nS x\n", "b: S=[x]\n",
     "Invalid line: `area '\n"},
    // A field word without a text: reported, no pattern.
    {"FieldWordWithoutText", "area a\nS\n  B  \nT x\n", "a: T=[x]\n",
     "Invalid line: `S'\nInvalid line: `  B  '\n"},
    // A zero byte never cuts a line into something else that is used.
    {"ZeroBytePatternLineSkipped", std::string("area a\ns e\0ggs\nS x\n\0\nB y\n", 25),
     "a: B=[y] S=[x]\n", "Invalid line: `s e'\nInvalid line: `'\n"},
    {"ZeroByteAreaLineSkipsItsBlock",
     std::string("area /pa\0th\nS spam\n\narea\0\nS x\n\narea b\nS y\n", 42), "b: S=[y]\n",
     "Invalid line: `area /pa'\nInvalid line: `area'\n"},
    {"ZeroByteCommentStaysAComment", std::string(";x\0y\narea a\n;\0\nS x\n", 19), "a: S=[x]\n", ""},
    {"ZeroByteOtherLineOutsideBlock", std::string("spam\0 mail\n", 11), "",
     "Invalid line: `spam'\n"},
};

class ConfigReaderTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigReaderTest, BuildsListsAndReports) {
    const ConfigCase &c = GetParam();
    ReadResult r = read_config_text(c.file);
    EXPECT_EQ(c.lists, r.lists);
    EXPECT_EQ(c.output, r.output);
}

INSTANTIATE_TEST_SUITE_P(Grammar, ConfigReaderTest, testing::ValuesIn(config_cases),
                         [](const testing::TestParamInfo<ConfigCase> &param) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

TEST(ConfigReaderTest, MissingFileGivesEmptyListAfterItsMessage) {
    TempDir dir;
    std::string name = dir.file("absent.cfg");
    // The head starts out pointing at a real object, so the null check at the end proves that the
    // reader cleared it. The object is on the stack and must never reach free_config.
    ConfigArea stale{};
    ConfigArea *head = &stale;
    testing::internal::CaptureStdout();
    read_config(name.c_str(), &head);
    EXPECT_EQ("Error opening `" + name + "'!\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, head);
}

TEST(ConfigReaderDeathTest, OutOfMemoryEndsWithStatusOne) {
    // In this style the child starts the test program afresh instead of only forking. The
    // sanitizer reads its options at startup, so the variable has to be set before EXPECT_EXIT to
    // have an effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sanitizer's allocator must return null, as the standard one does.
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0", 1);
    // The message goes to standard output; the death test reads standard error.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            static_cast<void>(alloc_or_exit(SIZE_MAX));
        },
        testing::ExitedWithCode(1), "Not enough memory for malloc!\n");
}

} // namespace
