// The purge's read-ahead: it brings files into memory ahead of a walk and
// must leave everything as it found it, whatever stands under a name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/read_ahead.h"
#include "support/temp_dir.h"

namespace pf = tessaly::platform;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(ReadAhead, ReadsNothingThroughLinksFifosOrDirectories) {
    TempDir dir;
    write_file(dir.file("1.msg"), std::string(3000, 'a'));
    write_file(dir.file("2.MSG"), std::string(500, 'b')); // found in upper case
    ASSERT_EQ(0, mkfifo(dir.file("3.msg").c_str(), 0600));
    // A writer keeps bytes in the FIFO: reading even one would take it away.
    const int reader = open(dir.file("3.msg").c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(dir.file("3.msg").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(4, write(writer, "kept", 4));
    write_file(dir.file("outside"), "secret");
    std::filesystem::create_symlink(dir.file("outside"), dir.file("4.msg"));
    std::filesystem::create_directory(dir.file("6.msg"));

    const std::vector<std::string> names{"1.msg", "2.msg", "3.msg", "4.msg", "5.msg", "6.msg"};
    // A window of one file: the helper waits for the walk between files.
    pf::ReadAhead *ahead = pf::start_read_ahead(dir.path().c_str(), names, 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        pf::read_ahead_reached(ahead, i);
        usleep(2000);
    }
    pf::stop_read_ahead(ahead);

    char bytes[8] = {};
    EXPECT_EQ(4, read(reader, bytes, sizeof bytes));
    EXPECT_EQ("kept", std::string(bytes, 4));
    close(writer);
    close(reader);
    EXPECT_EQ(std::string(3000, 'a'), read_file(dir.file("1.msg")));
    EXPECT_EQ(std::string(500, 'b'), read_file(dir.file("2.MSG")));
    EXPECT_EQ("secret", read_file(dir.file("outside")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("4.msg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("5.msg")));
}

TEST(ReadAhead, StopsWhileWaitingAndStartsOnlyWithWork) {
    TempDir dir;
    std::vector<std::string> names;
    for (int n = 1; n <= 100; ++n) {
        names.push_back(std::to_string(n) + ".msg");
        write_file(dir.file(names.back()), "x");
    }
    // The walk never moves: stopping must not wait for the helper to finish.
    pf::stop_read_ahead(pf::start_read_ahead(dir.path().c_str(), names, 2));
    EXPECT_EQ(nullptr, pf::start_read_ahead(dir.file("missing").c_str(), names, 2));
    EXPECT_EQ(nullptr, pf::start_read_ahead(dir.path().c_str(), {}, 2));
    pf::stop_read_ahead(nullptr);
}

} // namespace
