#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/files.h"
#include "support/file_size.h"
#include "support/temp_dir.h"

namespace {

using namespace tessaly;
using testing_support::file_size;
using testing_support::TempDir;
using testing_support::write_file;

// A directory "mail" holding two message files and one other file, and a
// plain file "plain" beside it.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.file("mail"));
        // The two message names differ in case on disk, so the *.msg listings below pass only if
        // matching ignores case.
        write_file(dir.file("mail/1.msg"), "abc");
        write_file(dir.file("mail/2.MSG"), "hello");
        write_file(dir.file("mail/x.txt"), "");
        write_file(dir.file("plain"), "12345");
        write_file(dir.file(".hidden"), "h");
    }
    std::string path(const std::string &name) const { return dir.file(name); }
    TempDir dir;
};

TEST_F(FilesTest, ExistenceTests) {
    constexpr std::uint32_t kNone = 0xFFFFFFFFu; // file_size when no plain file matches
    constexpr std::uint32_t kAny = 0xFFFFFFFEu;  // whichever file is listed first
    struct Case {
        std::string path;
        int file, directory;
        std::uint32_t size;
    } cases[] = {
        {path("plain"), 1, 0, 5},
        {path("mail"), 0, 1, kNone},
        {path("mail/"), 0, 1, kNone},
        {path("mail/*.msg"), 1, 0, kAny}, // a pattern exists when a file matches
        {path("mail/*.none"), 0, 0, kNone},
        {path("missing"), 0, 0, kNone},
        {path("missing/"), 0, 0, kNone},
        {path(".hidden"), 0, 0, kNone},   // hidden entries are not plain files
        {dir.path(), 0, 1, kNone},
        {"/", 0, 1, kNone},
        {"", 0, 0, kNone},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.file, file_exists(c.path.c_str())) << c.path;
        EXPECT_EQ(c.directory, dir_exists(c.path.c_str())) << c.path;
        if (c.size != kAny) {
            EXPECT_EQ(c.size, file_size(c.path.c_str())) << c.path;
        }
    }
    EXPECT_EQ(0, dir_exists(nullptr));
}

TEST_F(FilesTest, ListingFillsTheRecordInUpperCaseUntilNoneIsLeft) {
    FileFind *find = find_first(path("mail/*.msg").c_str(), 0);
    ASSERT_NE(nullptr, find);
    std::set<std::string> names;
    std::vector<std::uint32_t> sizes;
    // find_first has already filled the record with the first match, so the body runs before
    // find_next is called.
    do {
        names.insert(find->name);
        sizes.push_back(find->size);
        EXPECT_EQ(find->written.date, find->created.date);
        EXPECT_EQ(find->written.time, find->accessed.time);
        EXPECT_NE(0, find->written.date);
        EXPECT_EQ(0, find->attributes & platform::kAttrDirectory);
    } while (find_next(find) == 0);
    EXPECT_NE(0, find_next(find)); // stays exhausted
    find_close(find);

    EXPECT_EQ((std::set<std::string>{"1.MSG", "2.MSG"}), names);
    // Listing order is not fixed, so the sizes are sorted before comparing, as the set does for
    // the names.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ((std::vector<std::uint32_t>{3, 5}), sizes);

    EXPECT_EQ(nullptr, find_first(path("mail/*.none").c_str(), 0));
    EXPECT_NE(0, find_next(nullptr));
    find_close(nullptr);
}

// The inner listing starts and ends while the outer one is in progress, so state shared between
// them would upset the counts. Three outer entries times two inner matches give 6; an entry for
// "." or ".." would raise the outer count.
TEST_F(FilesTest, ListingsNestWithARecordEach) {
    FileFind *outer = find_first(path("mail/*").c_str(), 0);
    ASSERT_NE(nullptr, outer);
    int outer_count = 0, inner_total = 0;
    do {
        ++outer_count;
        FileFind *inner = find_first(path("mail/*.msg").c_str(), 0);
        ASSERT_NE(nullptr, inner);
        do ++inner_total; while (find_next(inner) == 0);
        find_close(inner);
    } while (find_next(outer) == 0);
    find_close(outer);
    EXPECT_EQ(3, outer_count);
    EXPECT_EQ(6, inner_total);
}

TEST_F(FilesTest, FlushedWritesShowInTheSize) {
    platform::File f = platform::open_file(path("plain").c_str(), platform::kReadWrite);
    ASSERT_NE(platform::kNoFile, f);
    ASSERT_EQ(5, platform::seek_file(f, 0, platform::Whence::kEnd));
    ASSERT_EQ(3, platform::write_file(f, "678", 3));
    flush_file(f);
    EXPECT_EQ(8u, file_size(path("plain").c_str()));
    platform::close_file(f);
}

TEST(AddTrailingCharTest, AppendsOnlyToANonEmptyStringWithoutIt) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"", ""}, {"a", "a/"}, {"a/", "a/"}, {"/", "/"}};
    for (const Case &c : cases) {
        char s[8] = {};
        std::strcpy(s, c.in);
        // Compares pointers: the result must be the caller's own buffer, which needs room for one
        // more character.
        EXPECT_EQ(s, add_trailing_char(s, '/'));
        EXPECT_STREQ(c.out, s);
    }
}

TEST(SortNumbersTest, SortsUnsigned16BitNumbersInPlace) {
    // Values on both sides of 32768 catch a signed comparison, which would put 40000 before 0.
    std::uint16_t numbers[] = {40000, 5, 65535, 0, 5, 300, 32768, 32767};
    sort_numbers(numbers, 8);
    const std::uint16_t sorted[] = {0, 5, 5, 300, 32767, 32768, 40000, 65535};
    EXPECT_TRUE(std::equal(std::begin(sorted), std::end(sorted), numbers));

    std::uint16_t part[] = {9, 3, 7, 1};
    sort_numbers(part, 3); // only the count given
    EXPECT_EQ((std::vector<std::uint16_t>{3, 7, 9, 1}), std::vector<std::uint16_t>(part, part + 4));
    sort_numbers(part, 1);
    sort_numbers(part, 0);
    EXPECT_EQ(3, part[0]);
}

} // namespace
