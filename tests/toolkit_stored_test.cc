// The toolkit's own read of a directory message file (show, and list and
// trim where the header as read cannot be trusted for the date): only the
// plain file of the area is read, never through a link or from a special
// file, and not where the user may not read it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "prog/tessaly/stored.h"
#include "support/temp_dir.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::optional<std::string> message_file_start(const std::string &dir, std::uint32_t number, std::uint32_t limit) {
    return toolkit::MessageFiles(dir).start(number, limit);
}

} // namespace

TEST(ToolkitStored, OnlyThePlainMessageFileOfTheAreaIsRead) {
    TempDir dir;
    const std::string area = dir.file("net");
    std::filesystem::create_directory(area);
    write_file(area + "/2.msg", std::string(300, 'a'));
    write_file(area + "/3.MSG", "DOS name");
    write_file(dir.file("secret"), std::string(300, 's'));
    std::filesystem::create_symlink(dir.file("secret"), area + "/4.msg");
    ASSERT_EQ(mkfifo((area + "/5.msg").c_str(), 0644), 0);
    std::filesystem::create_directory(area + "/6.msg");

    toolkit::MessageFiles files(area);
    EXPECT_EQ(files.start(2, 190), std::string(190, 'a'));
    EXPECT_EQ(files.start(2, 1000), std::string(300, 'a'));
    EXPECT_EQ(files.start(3, 100), "DOS name");
    for (std::uint32_t number : {4u, 5u, 6u, 7u}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(files.start(number, 190), std::nullopt);
    }
}

TEST(ToolkitStored, AnotherUserReadsNoFileTheSystemDeniesHim) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user (uid 65534)";
    TempDir dir;
    const std::string area = dir.file("net");
    std::filesystem::create_directory(area);
    write_file(area + "/2.msg", "private");
    write_file(area + "/3.msg", "public");
    ASSERT_EQ(chmod((area + "/2.msg").c_str(), 0600), 0);
    ASSERT_EQ(chmod((area + "/3.msg").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(area.c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const bool refused = !message_file_start(area, 2, 100);
        const bool read = message_file_start(area, 3, 100) == std::optional<std::string>("public");
        _exit(refused && read ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // As root the same file is read.
    EXPECT_EQ(message_file_start(area, 2, 100), "private");
}
