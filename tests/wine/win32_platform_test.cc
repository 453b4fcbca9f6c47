// The Win32 platform layer, run under wine: what the stores rely on from
// files, locks, listings, roots, the clock and the fault hooks.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "platform/common/test_hooks.h"
#include "platform/platform.h"

namespace platform = tessaly::platform;
namespace fs = std::filesystem;

namespace {

// Each test works in a fresh directory of its own. Handles opened through open() are kept in
// open_, and TearDown closes them before it removes the directory, since Windows can refuse to
// remove a file that is still open. A test that closes such a handle itself must also take it out
// of open_, or TearDown closes it a second time. Faults and the pinned clock belong to the
// process, not to a file, so they are reset here too.
class Win32Platform : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two runs apart and the test name keeps the tests of one run apart.
        // Process ids are reused, so a directory left by an earlier run is removed first.
        dir_ = fs::temp_directory_path() / ("tessaly-" + std::to_string(GetCurrentProcessId()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        platform::clear_faults();
        platform::pin_clock(nullptr);
        for (platform::File f : open_) platform::close_file(f);
        // With an error code remove_all reports a failure instead of throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A path inside the test's directory, written with backslashes.
    std::string path(const std::string &name) const { return dir_.string() + '\\' + name; }

    // The flags go through unchanged. A refused open returns kNoFile and is not recorded, so tests
    // of refusals can call this as well.
    platform::File open(const std::string &name, unsigned flags) {
        platform::File f = platform::open_file(path(name).c_str(), flags);
        if (f != platform::kNoFile) open_.push_back(f);
        return f;
    }

    // Two handles of a new file of 256 zero bytes, as two processes hold it.
    std::pair<platform::File, platform::File> two_handles(const std::string &name) {
        // The file has to exist before it is opened, because kReadWrite alone does not create it.
        // Callers check both handles against kNoFile.
        write(name, std::string(256, '\0'));
        return {open(name, platform::kReadWrite), open(name, platform::kReadWrite)};
    }

    // Replaces what the file held. The temporary stream closes at the end of the statement, so the
    // bytes are in the file before the next platform call opens it.
    void write(const std::string &name, const std::string &bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    // Reads through the standard library, so injected platform faults do not reach it. A file that
    // cannot be opened gives an empty string, the same as an empty file.
    std::string contents(const std::string &name) {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Names a listing reports, in the order given.
    std::set<std::string> list(const std::string &pattern, std::uint16_t mask) {
        // The set sorts the names and merges equal ones, so tests compare which names are reported
        // and not their sequence.
        std::set<std::string> names;
        platform::FindEntry entry{};
        platform::FindState *state = platform::find_first(path(pattern).c_str(), mask, &entry);
        // No match means no state, and so nothing to close. Otherwise find_first has already
        // filled the entry, which is why the loop inserts before it asks for the next one.
        if (state == nullptr) return names;
        do names.insert(entry.name);
        while (platform::find_next(state, &entry) == 0);
        platform::find_close(state);
        return names;
    }

    fs::path dir_;
    std::vector<platform::File> open_;
};

TEST_F(Win32Platform, OpenFlagsCreateTruncateAndRefuseMissingFiles) {
    EXPECT_EQ(open("missing.bin", platform::kReadWrite), platform::kNoFile);
    // kTruncate does not imply kCreate: a missing file is still refused, and the next check shows
    // that none was left behind.
    EXPECT_EQ(open("missing.bin", platform::kReadWrite | platform::kTruncate), platform::kNoFile);
    EXPECT_FALSE(fs::exists(path("missing.bin")));

    write("kept.bin", "abc");
    platform::File kept = open("kept.bin", platform::kReadWrite | platform::kCreate);
    ASSERT_NE(kept, platform::kNoFile);
    // Seeking to the end returns the length. 3 means that kCreate on an existing file kept "abc";
    // only kTruncate, below, empties it.
    EXPECT_EQ(platform::seek_file(kept, 0, platform::Whence::kEnd), 3);

    write("emptied.bin", "abc");
    ASSERT_NE(open("emptied.bin", platform::kReadWrite | platform::kCreate | platform::kTruncate), platform::kNoFile);
    EXPECT_EQ(fs::file_size(path("emptied.bin")), 0u);

    ASSERT_NE(open("new.bin", platform::kWrite | platform::kCreate), platform::kNoFile);
    EXPECT_TRUE(fs::exists(path("new.bin")));

    fs::create_directory(path("adir"));
    EXPECT_EQ(open("adir", platform::kRead), platform::kNoFile);
    // Called directly because open() would put the test's directory in front of the empty name.
    EXPECT_EQ(platform::open_file("", platform::kRead), platform::kNoFile);
}

// A file of two names is read and written, but neither emptied (that would
// empty the other name's file too) nor, with kSoleName, opened at all.
TEST_F(Win32Platform, AFileOfTwoNamesIsNeverEmptied) {
    write("first.bin", "abc");
    // A hard link gives one file a second name, so a change made through second.bin would show in
    // first.bin.
    ASSERT_TRUE(CreateHardLinkA(path("second.bin").c_str(), path("first.bin").c_str(), nullptr));
    platform::File f = open("second.bin", platform::kReadWrite);
    ASSERT_NE(f, platform::kNoFile);
    EXPECT_EQ(platform::link_count(f), 2);
    EXPECT_EQ(open("second.bin", platform::kRead | platform::kSoleName), platform::kNoFile);
    EXPECT_EQ(open("second.bin", platform::kReadWrite | platform::kCreate | platform::kTruncate), platform::kNoFile);
    EXPECT_EQ(contents("first.bin"), "abc");
    // A file created by this call has just one name, so kSoleName lets it through.
    platform::File sole = open("kept.bin", platform::kReadWrite | platform::kCreate | platform::kSoleName);
    ASSERT_NE(sole, platform::kNoFile);
    EXPECT_EQ(platform::link_count(sole), 1);
}

TEST_F(Win32Platform, NamesMatchWithoutRegardToCase) {
    write("17.MSG", "x");
    // If case counted, kCreate would make a second file here. Instead the existing one opens at
    // position 0, and "yz" overwrites its "x".
    platform::File f = open("17.msg", platform::kReadWrite | platform::kCreate);
    ASSERT_NE(f, platform::kNoFile);
    EXPECT_EQ(platform::write_file(f, "yz", 2), 2);
    platform::close_file(f);
    // The only recorded handle was just closed by hand, so TearDown must not see it again.
    open_.clear();
    EXPECT_EQ(list("*.*", 0), std::set<std::string>{"17.MSG"}); // no second file
    EXPECT_EQ(contents("17.MSG"), "yz");

    EXPECT_EQ(platform::delete_file(path("17.Msg").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("17.MSG")));
}

TEST_F(Win32Platform, ReadWriteAndSeekMoveBytesAt32BitOffsets) {
    platform::File f = open("data.bin", platform::kReadWrite | platform::kCreate);
    ASSERT_NE(f, platform::kNoFile);
    EXPECT_EQ(platform::write_file(f, "hello world", 11), 11);
    EXPECT_EQ(platform::tell_file(f), 11);
    EXPECT_EQ(platform::seek_file(f, 6, platform::Whence::kStart), 6);
    // From 6 back by 2 gives 4. The file holds 11 bytes, so the read below gets the 7 from 4 to
    // 10, "o world"; the zeroed buffer supplies the terminator.
    EXPECT_EQ(platform::seek_file(f, -2, platform::Whence::kCurrent), 4);
    char buffer[16] = {};
    EXPECT_EQ(platform::read_file(f, buffer, sizeof buffer), 7); // short at the end of the file
    EXPECT_STREQ(buffer, "o world");
    EXPECT_EQ(platform::read_file(f, buffer, sizeof buffer), 0);
    EXPECT_EQ(platform::seek_file(f, 0, platform::Whence::kEnd), 11);

    // A position before the start is refused and the file stays where it was.
    EXPECT_EQ(platform::seek_file(f, -12, platform::Whence::kEnd), -1);
    EXPECT_EQ(platform::tell_file(f), 11);

    // Beyond the end: the gap reads as zeros once written past.
    EXPECT_EQ(platform::seek_file(f, 14, platform::Whence::kStart), 14);
    EXPECT_EQ(platform::write_file(f, "!", 1), 1);
    // 11 bytes, 3 zeros for the gap and the "!" at offset 14 make 15. The length is spelled out
    // because the literal contains zeros. The file is read while f is still open, so the
    // platform's handle must share reading.
    EXPECT_EQ(contents("data.bin"), std::string("hello world\0\0\0!", 15));

    // The largest 16-bit count moves whole.
    std::string big(65535, 'q');
    EXPECT_EQ(platform::seek_file(f, 0, platform::Whence::kStart), 0);
    // The count must come back as 65535. Squeezed into a signed 16-bit value it would be -1, the
    // same as a failure.
    EXPECT_EQ(platform::write_file(f, big.data(), 65535), 65535);
    EXPECT_EQ(platform::seek_file(f, 0, platform::Whence::kStart), 0);
    EXPECT_EQ(platform::read_file(f, big.data(), 65535), 65535);

    platform::File reader = open("data.bin", platform::kRead);
    ASSERT_NE(reader, platform::kNoFile);
    EXPECT_EQ(platform::write_file(reader, "x", 1), -1); // not opened for writing
    EXPECT_EQ(platform::read_file(platform::kNoFile, buffer, 1), -1);
}

TEST_F(Win32Platform, PositionedReadsAndWritesMoveBytesAtTheirOffset) {
    platform::File f = open("data.bin", platform::kReadWrite | platform::kCreate);
    ASSERT_NE(f, platform::kNoFile);
    EXPECT_EQ(platform::write_at(f, 0, "hello world", 11), 11);
    EXPECT_EQ(platform::write_at(f, 14, "!", 1), 1);
    EXPECT_EQ(platform::write_at(f, 6, "WORLD", 5), 5);
    char buffer[32] = {};
    // The write at 14 made the file 15 bytes long, so from 12 there are 3 left: two gap zeros and
    // the "!". A read that starts at or past the end gives 0, not an error.
    EXPECT_EQ(platform::read_at(f, 12, buffer, sizeof buffer), 3); // short at the end of the file
    EXPECT_EQ(platform::read_at(f, 15, buffer, 1), 0);
    EXPECT_EQ(platform::read_at(f, 1000, buffer, 1), 0);
    EXPECT_EQ(platform::read_at(f, 6, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "WORLD");

    // Positioned calls take counts above 65535 in one piece.
    std::string big(100000, 'q'), back(100000, '\0');
    EXPECT_EQ(platform::write_at(f, 3, big.data(), 100000), 100000);
    EXPECT_EQ(platform::read_at(f, 3, back.data(), 100000), 100000);
    EXPECT_EQ(back, big);
    // Two bytes from offset 4294967295 would end at 4294967297. The call fails as a whole, and the
    // length below is still 3 + 100000 = 100003.
    EXPECT_EQ(platform::write_at(f, 0xFFFFFFFFu, "xy", 2), -1) << "ends past 2^32";
    EXPECT_EQ(platform::seek_file(f, 0, platform::Whence::kEnd), 100003);
    platform::close_file(f);
    open_.clear();
    // "hel" is left from the first write; the run of q starts at offset 3.
    EXPECT_EQ(contents("data.bin").substr(0, 4), "helq");
}

TEST_F(Win32Platform, FilesOfAnOpenDirectoryAreMadeNewReplacedAndDeletedByName) {
    platform::Directory *d = platform::open_directory(dir_.string().c_str());
    ASSERT_NE(d, nullptr);
    // Starts as true, so the check below proves that create_new_in sets it to false for a new
    // file.
    bool exists = true;
    platform::File f = platform::create_new_in(d, "6.msg", &exists);
    ASSERT_NE(f, platform::kNoFile);
    EXPECT_FALSE(exists);
    EXPECT_EQ(platform::write_at(f, 0, "six", 3), 3);
    EXPECT_EQ(platform::file_length(f), 3);
    platform::close_file(f);
    EXPECT_EQ(platform::create_new_in(d, "6.MSG", &exists), platform::kNoFile); // never replaces
    // The flag tells a name already taken, here in another case, from any other reason for getting
    // kNoFile.
    EXPECT_TRUE(exists);

    f = platform::open_in(d, "6.Msg", platform::kRead);
    ASSERT_NE(f, platform::kNoFile);
    platform::close_file(f);
    EXPECT_EQ(platform::open_in(d, "7.msg", platform::kRead), platform::kNoFile);

    ASSERT_EQ(platform::replace_in(d, "6.MSG", "replaced", 8), 0);
    EXPECT_EQ(contents("6.msg"), "replaced");
    EXPECT_EQ(list("*.*", 0), std::set<std::string>{"6.MSG"}); // no temporary left behind
    // The first write from here on fails, once. The replacement must then leave the old contents
    // whole and no partly written file in the listing.
    platform::inject_fault(platform::FaultKind::kWrite, 1, false);
    EXPECT_EQ(platform::replace_in(d, "6.msg", "lost", 4), -1);
    EXPECT_EQ(contents("6.msg"), "replaced");
    EXPECT_EQ(list("*.*", 0), std::set<std::string>{"6.MSG"});

    // A directory with a message's name is neither opened nor deleted as a file.
    fs::create_directory(path("8.msg"));
    EXPECT_EQ(platform::open_in(d, "8.msg", platform::kRead), platform::kNoFile);
    EXPECT_EQ(platform::delete_in(d, "8.msg"), -1);
    EXPECT_EQ(platform::delete_in(d, "6.msg"), 0);
    EXPECT_FALSE(fs::exists(path("6.msg")));
    platform::close_directory(d);
    EXPECT_EQ(platform::open_directory(path("missing").c_str()), nullptr);
}

TEST_F(Win32Platform, SizeWrittenThroughOneHandleIsSeenThroughAnotherAtOnce) {
    platform::File writer = open("base.fbd", platform::kReadWrite | platform::kCreate);
    // The other spelling reaches the same file, so the length seen below is the one made through
    // writer.
    platform::File reader = open("BASE.FBD", platform::kRead);
    ASSERT_NE(writer, platform::kNoFile);
    ASSERT_NE(reader, platform::kNoFile);
    EXPECT_EQ(platform::write_file(writer, "0123456789", 10), 10);
    platform::flush_file(writer);
    EXPECT_EQ(platform::seek_file(reader, 0, platform::Whence::kEnd), 10);
    EXPECT_EQ(platform::write_file(writer, "ab", 2), 2); // the writer stays open
}

TEST_F(Win32Platform, SecondLockOfALockedRangeIsRefusedEvenToItsHolder) {
    const auto [a, b] = two_handles("base.fbd");
    ASSERT_NE(a, platform::kNoFile);
    ASSERT_NE(b, platform::kNoFile);

    ASSERT_EQ(platform::lock_region(a, 0, 1), 0);
    EXPECT_EQ(platform::lock_region(a, 0, 1), -1); // same handle
    EXPECT_EQ(platform::lock_region(b, 0, 1), -1); // another handle, as another process
    EXPECT_EQ(platform::lock_region(b, 0, 4), -1); // overlapping
    // Byte 1 lies outside the lock on byte 0, so b can hold it while a holds its own.
    EXPECT_EQ(platform::lock_region(b, 1, 1), 0);  // disjoint
    platform::flush_file(a);
    EXPECT_EQ(platform::lock_region(b, 0, 1), -1); // the flush kept the lock

    EXPECT_EQ(platform::unlock_region(a, 0, 1), 0);
    EXPECT_EQ(platform::unlock_region(a, 0, 1), -1); // nothing left to unlock
    EXPECT_EQ(platform::lock_region(b, 0, 1), 0);

    // At this point b holds bytes 0 and 1. The lock of two bytes through a below succeeds only if
    // closing released both.
    platform::close_file(b); // closing releases the handle's locks
    open_.erase(std::find(open_.begin(), open_.end(), b));
    EXPECT_EQ(platform::lock_region(a, 0, 2), 0);
}

// Windows names no holder: a range is told held (-1) or free (0), and
// asking takes no lock.
TEST_F(Win32Platform, ALockIsToldHeldWithoutItsHolder) {
    const auto [a, b] = two_handles("base.fbd");
    ASSERT_NE(a, platform::kNoFile);
    ASSERT_NE(b, platform::kNoFile);
    EXPECT_EQ(platform::lock_holder(b, 0, 1), 0);
    // The question above went through b. Had it left a lock on byte 0, this call through a would
    // be refused.
    EXPECT_EQ(platform::lock_region(a, 0, 1), 0); // still free
    EXPECT_EQ(platform::lock_holder(b, 0, 1), -1);
    EXPECT_EQ(platform::unlock_region(a, 0, 1), 0);
    EXPECT_EQ(platform::lock_holder(b, 0, 1), 0);
}

TEST_F(Win32Platform, ListingsSelectByAttributeMaskAndReportUpperCaseNames) {
    write("1.msg", "abcde");
    write("2.MSG", "");
    write("a-name-too-long.msg", "");
    write("hidden.msg", "");
    write("system.msg", "");
    write("other.txt", "");
    write("3.msgx", ""); // its short name 3~1.MSG matches *.msg; it does not
    fs::create_directory(path("sub.msg"));
    // Attributes are set once the files are written, since a read-only file could not be opened
    // for writing.
    SetFileAttributesA(path("hidden.msg").c_str(), FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesA(path("system.msg").c_str(), FILE_ATTRIBUTE_SYSTEM);
    SetFileAttributesA(path("2.MSG").c_str(), FILE_ATTRIBUTE_READONLY);

    struct Case {
        std::uint16_t mask;
        std::set<std::string> names;
    };
    // Hidden, system and directory entries appear only when the mask has their bit. The read-only
    // 2.MSG is listed even with mask 0. The long name is missing in each case, as it does not fit
    // the 13-byte entry name.
    const Case cases[] = {
        {0, {"1.MSG", "2.MSG"}},
        {platform::kAttrReadOnly | platform::kAttrArchive, {"1.MSG", "2.MSG"}},
        {platform::kAttrDirectory, {"1.MSG", "2.MSG", "SUB.MSG"}},
        {platform::kAttrHidden, {"1.MSG", "2.MSG", "HIDDEN.MSG"}},
        {platform::kAttrSystem, {"1.MSG", "2.MSG", "SYSTEM.MSG"}},
    };
    for (const Case &c : cases) EXPECT_EQ(list("*.MsG", c.mask), c.names) << "mask " << c.mask;

    platform::FindEntry entry{};
    platform::FindState *state = platform::find_first(path("1.MSG").c_str(), 0, &entry);
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(entry.name, "1.MSG");
    EXPECT_EQ(entry.size, 5u);
    // A packed date keeps the year minus 1980 in its top 7 bits, so 2020 gives 40.
    EXPECT_GE(entry.date >> 9, 40); // written in 2020 or later
    EXPECT_NE(platform::find_next(state, &entry), 0); // one entry only
    platform::find_close(state);
    // Windows can refuse to delete a read-only file, and TearDown ignores that error, so the
    // attribute is taken off here.
    SetFileAttributesA(path("2.MSG").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(platform::find_next(nullptr, &entry), 0);
    EXPECT_EQ(platform::find_first(path("*.none").c_str(), 0xFF, &entry), nullptr);
}

TEST_F(Win32Platform, ExactNamesAreFoundWhateverTheirLength) {
    write("plain.bin", "");
    fs::create_directory(path("a-long-directory-name"));
    platform::FindEntry entry{};

    // A directory is only reported to a mask that asks for directories.
    EXPECT_EQ(platform::find_first(path("a-long-directory-name").c_str(), 0, &entry), nullptr);
    platform::FindState *state = platform::find_first(path("A-LONG-DIRECTORY-NAME").c_str(), 0x13, &entry);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(entry.attributes & platform::kAttrDirectory, platform::kAttrDirectory);
    EXPECT_STREQ(entry.name, ""); // too long for the 13-byte name, so left empty
    platform::find_close(state);

    // A trailing separator of either kind names the directory itself.
    for (const char *name : {"a-long-directory-name\\", "a-long-directory-name/"}) {
        state = platform::find_first(path(name).c_str(), 0x13, &entry);
        ASSERT_NE(state, nullptr) << name;
        platform::find_close(state);
    }

    // The same mask finds plain files too, so a caller has to look at the directory bit to tell
    // which it got.
    state = platform::find_first(path("plain.bin").c_str(), 0x13, &entry);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(entry.attributes & platform::kAttrDirectory, 0);
    platform::find_close(state);
}

TEST_F(Win32Platform, DirectoriesAreMadeOneLevelAndFilesDeletedOnlyWhenPlain) {
    EXPECT_EQ(platform::make_directory(path("area").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("area")));
    EXPECT_EQ(platform::make_directory(path("AREA").c_str()), -1);
    // The parent x does not exist, and it is not made along the way.
    EXPECT_EQ(platform::make_directory(path("x\\y").c_str()), -1);

    EXPECT_EQ(platform::delete_file(path("area").c_str()), -1);
    EXPECT_EQ(platform::delete_file(path("missing.msg").c_str()), -1);
    write("2.msg", "x");
    EXPECT_EQ(platform::delete_file(path("2.MSG").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("2.msg")));
}

TEST(Win32System, RootPathsAreDriveRootsAndTheCurrentDrivesRoot) {
    struct Case {
        const char *path;
        bool root;
    };
    const Case cases[] = {
        {"C:\\", true},      {"c:/", true},  {"Z:/\\", true},    {"C:", true},     {"\\", true},
        {"/", true},          {"/\\", true}, {"", false},         {"C:\\MAIL\\", false}, {"1:\\", false},
        {"C\\", false},      {"CC:\\", false}, {"MAIL\\", false}, {"C:/x\\", false},
    };
    // Slashes of either kind count, also several in a row, and a drive letter with its colon is
    // enough. A digit is no drive, and a name after the separator makes the path no root.
    for (const Case &c : cases) EXPECT_EQ(platform::is_root_path(c.path), c.root) << c.path;
    EXPECT_FALSE(platform::is_root_path(nullptr));
    EXPECT_TRUE(platform::sharing_present());
}

TEST(Win32System, ClockIsTheLocalTimeUnlessPinned) {
    std::tm now{};
    platform::local_time(&now);
    // tm_year counts from 1900, so 120 is 2020.
    EXPECT_GE(now.tm_year, 120);

    std::tm fixed{};
    fixed.tm_year = 96;
    fixed.tm_mon = 1;
    fixed.tm_mday = 29;
    fixed.tm_hour = 23;
    platform::pin_clock(&fixed);
    std::tm got{};
    platform::local_time(&got);
    EXPECT_EQ(got.tm_year, 96);
    EXPECT_EQ(got.tm_mday, 29);
    // This test has no fixture to unpin the clock for it; left pinned, later tests would see 1996.
    platform::pin_clock(nullptr);
    platform::local_time(&got);
    EXPECT_GE(got.tm_year, 120);
}

TEST_F(Win32Platform, InjectedFaultsFailTheNthCallAndStickyOnesEveryLaterOne) {
    write("data.bin", "abcdef");
    platform::File f = open("data.bin", platform::kReadWrite);
    ASSERT_NE(f, platform::kNoFile);
    char c;
    // Counted from here: the first read succeeds, the second fails, and the third succeeds again
    // because the fault is not sticky.
    platform::inject_fault(platform::FaultKind::kRead, 2, false);
    EXPECT_EQ(platform::read_file(f, &c, 1), 1);
    EXPECT_EQ(platform::read_file(f, &c, 1), -1);
    EXPECT_EQ(platform::read_file(f, &c, 1), 1);

    // Sticky from the first call on, so both attempts fail. The same lock succeeds after
    // clear_faults below.
    platform::inject_fault(platform::FaultKind::kLock, 1, true);
    EXPECT_EQ(platform::lock_region(f, 0, 1), -1);
    EXPECT_EQ(platform::lock_region(f, 0, 1), -1);
    platform::inject_fault(platform::FaultKind::kSeek, 1, false);
    EXPECT_EQ(platform::seek_file(f, 0, platform::Whence::kStart), -1);
    platform::inject_fault(platform::FaultKind::kWrite, 1, false);
    EXPECT_EQ(platform::write_file(f, "x", 1), -1);
    platform::inject_fault(platform::FaultKind::kOpen, 1, false);
    EXPECT_EQ(open("data.bin", platform::kRead), platform::kNoFile);

    platform::clear_faults();
    EXPECT_EQ(platform::lock_region(f, 0, 1), 0);
    EXPECT_EQ(platform::unlock_region(f, 0, 1), 0);
    // The failed write of "x" must not have changed a byte.
    EXPECT_EQ(contents("data.bin"), "abcdef");
}

} // namespace
