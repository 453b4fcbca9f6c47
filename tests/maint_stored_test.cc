// The stored form through the public calls: a message's bytes as its area
// holds them, and a base's stored limits, read only from the area's own
// plain files.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/base_fixture.h"
#include "support/temp_dir.h"
#include "tessaly/maintenance.h"
#include "tessaly/tessaly.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The stored bytes of number, read with room for size; nullopt on -1.
std::optional<std::string> stored(const std::string &name, std::uint16_t type, std::uint32_t number,
                                  std::uint32_t size, std::int32_t *length = nullptr) {
    std::string out(size, '\0');
    const std::int32_t got = maint_stored_message(name.c_str(), type, number, out.data(), size);
    if (length != nullptr) *length = got;
    if (got < 0) return std::nullopt;
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(got), size));
    return out;
}

} // namespace

TEST(MaintStored, DirectoryMessageFilesByAnySpellingButNeverThroughALinkOrASpecialFile) {
    TempDir dir;
    const std::string area = dir.file("net");
    std::filesystem::create_directory(area);
    write_file(area + "/2.msg", std::string(300, 'a'));
    write_file(area + "/3.MSG", "DOS name");
    write_file(area + "/010.msg", "leading zeros");
    write_file(dir.file("secret"), "outside");
    std::filesystem::create_symlink(dir.file("secret"), area + "/4.msg");
    ASSERT_EQ(mkfifo((area + "/5.msg").c_str(), 0644), 0);
    std::filesystem::create_directory(area + "/6.msg");
    std::filesystem::create_symlink(dir.file("secret"), area + "/07.msg");

    std::int32_t length = 0;
    EXPECT_EQ(std::string(190, 'a'), stored(area, AREA_DIRECTORY, 2, 190, &length));
    EXPECT_EQ(300, length); // the whole length, beyond the room given
    EXPECT_EQ("DOS name", stored(area, AREA_DIRECTORY, 3, 100));
    EXPECT_EQ("leading zeros", stored(area, AREA_DIRECTORY, 10, 100));
    for (std::uint32_t number : {0u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(std::nullopt, stored(area, AREA_DIRECTORY, number, 100));
    }
    EXPECT_EQ(std::nullopt, stored(dir.file("nowhere"), AREA_DIRECTORY, 2, 100));
}

TEST(MaintStored, BaseMessagesAndLimitsThroughTheIndex) {
    TempDir dir;
    testing_support::BaseFixture fixture;
    testing_support::FixtureMessage m;
    m.control = "\x01MSGID: 1:2/3 4";
    m.text = "Stored text.\r";
    m.spare = 40;
    fixture.add_message({});
    const std::uint32_t second = fixture.add_message(m);
    fixture.message_limit = 500;
    fixture.age_limit_days = 30;
    const std::string base = dir.file("net");
    fixture.write(base);

    const auto bytes = stored(base, AREA_INDEXED, 2, 4096);
    ASSERT_TRUE(bytes.has_value());
    // The used part after the frame header: header, control, text; not the spare room.
    EXPECT_EQ(MESSAGE_HEADER_SIZE + m.control.size() + m.text.size(), bytes->size());
    EXPECT_EQ(fixture.data().substr(second + 28, bytes->size()), *bytes);
    for (std::uint32_t number : {0u, 3u, 1000000u}) EXPECT_EQ(std::nullopt, stored(base, AREA_INDEXED, number, 100));

    std::uint32_t limit = 0, kept = 1, days = 0;
    ASSERT_EQ(0, maint_stored_base_limits(base.c_str(), &limit, &kept, &days));
    EXPECT_EQ(500u, limit);
    EXPECT_EQ(0u, kept);
    EXPECT_EQ(30u, days);
    EXPECT_EQ(-1, maint_stored_base_limits(dir.file("none").c_str(), &limit, nullptr, nullptr));

    // A frame that no longer starts with the frame id is not read.
    std::string data = fixture.data();
    data[second] = 'X';
    write_file(base + ".fbd", data);
    EXPECT_EQ(std::nullopt, stored(base, AREA_INDEXED, 2, 4096));
    // Nor a data file that is a link.
    std::filesystem::rename(base + ".fbd", dir.file("elsewhere.fbd"));
    std::filesystem::create_symlink(dir.file("elsewhere.fbd"), base + ".fbd");
    EXPECT_EQ(-1, maint_stored_base_limits(base.c_str(), &limit, nullptr, nullptr));
}
