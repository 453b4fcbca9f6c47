// The files of an indexed base as a hostile user who may write the area's
// directory leaves them: a link, a hard link or a special file in the place
// of the data file, the index or the journal. Every program and command
// that opens a base is run against each; none may change or create a file
// outside the area, and none may hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/journal.h"
#include "platform/platform.h"
#include "support/alloc_hooks.h"
#include "support/base_fixture.h"
#include "support/base_writer.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"
#include "tessaly/tessaly.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BaseFixture;
using testing_support::FixtureMessage;
using testing_support::ProgramResult;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_tessaly;
using testing_support::run_tessaly_with_input;
using testing_support::TempDir;
using testing_support::write_file;

// A run that takes longer has hung: the purge waits at most 5 s for a lock.
constexpr unsigned kRunLimit = 30;

// Every entry under dir with its kind and, for a plain file, its bytes.
std::map<std::string, std::string> entries_of(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const fs::file_status st = e.symlink_status();
        std::string what = std::to_string(static_cast<int>(st.type()));
        if (st.type() == fs::file_type::regular) what += ":" + read_file(e.path().string());
        out[fs::relative(e.path(), dir).string()] = what;
    }
    return out;
}

BaseFixture spam_base(const std::string &name) {
    BaseFixture fx(name);
    for (const char *subject : {"Keep", "Spam one", "Spam two", "Keep too"}) {
        FixtureMessage m;
        m.subject = subject;
        fx.add_message(m);
    }
    return fx;
}

// The unprivileged user the tests act as beside root.
constexpr uid_t kOtherUser = 65534;

// The C interface in a child process, bounded in time: open, lock, kill,
// write, close; as the other user when as_user is set. Its exit status, or
// -1 when it did not exit by itself.
int c_interface_changes(const std::string &path, bool as_user = false) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (as_user && (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)) _exit(3);
        alarm(kRunLimit);
        testing_support::start_default_library(1);
        AreaHandle *area = open_area(path.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        if (area != nullptr) {
            const AreaOperations *ops = area->operations;
            const bool locked = ops->lock_area(area) == 0;
            ops->kill_msg(area, 2);
            testing_support::write_message(area, {});
            if (locked) ops->unlock_area(area);
            ops->kill_msg(area, 1);
            testing_support::write_message(area, {});
            ops->close_area(area);
        }
        close_api();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Attack { kLinkToFile, kDanglingLink, kHardLink, kFifo, kDirectory, kDevice };

const char *name_of(Attack a) {
    switch (a) {
    case Attack::kLinkToFile: return "LinkToFile";
    case Attack::kDanglingLink: return "DanglingLink";
    case Attack::kHardLink: return "HardLink";
    case Attack::kFifo: return "Fifo";
    case Attack::kDirectory: return "Directory";
    case Attack::kDevice: return "Device";
    }
    return "?";
}

using Param = std::tuple<std::string, Attack>; // the file's extension, what is put there

class FileAttack : public testing::TestWithParam<Param> {
public:
    std::string ext() const { return std::get<0>(GetParam()); }
    Attack attack() const { return std::get<1>(GetParam()); }

    // The area "area/net" with its own base, another user's base and a
    // plain file outside it, and the attack in the place of net.EXT.
    void lay_out() {
        fs::remove_all(area_dir);
        fs::remove_all(outside);
        fs::create_directories(area_dir);
        fs::create_directories(outside);
        spam_base("other").write(outside + "/other");
        write_file(outside + "/victim", "these bytes belong to another file");
        spam_base("net").write(area_dir + "/net");
        const std::string slot = area_dir + "/net." + ext();
        // A link of the data file or index reaches the other base's file of
        // that kind; one of the journal reaches the plain file.
        const std::string target = ext() == "fbj" ? outside + "/victim" : outside + "/other." + ext();
        fs::remove(slot);
        switch (attack()) {
        case Attack::kLinkToFile: fs::create_symlink(target, slot); break;
        case Attack::kDanglingLink: fs::create_symlink(absent(), slot); break;
        case Attack::kHardLink: fs::create_hard_link(target, slot); break;
        case Attack::kFifo: ASSERT_EQ(0, mkfifo(slot.c_str(), 0666)); break;
        case Attack::kDirectory: fs::create_directory(slot); break;
        case Attack::kDevice:
            // A character device as root (the null device's numbers), else
            // a link to one.
            if (geteuid() != 0 || mknod(slot.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                fs::create_symlink("/dev/null", slot);
            break;
        }
        write_file(dir.file("purge.cfg"), "area $area/net\ns spam\n");
        before = entries_of(outside);
    }
    std::string absent() const { return outside + "/absent." + ext(); }

    // Runs one program against the laid-out area and checks what the
    // attack could have reached.
    void expect_contained(const char *what, const std::function<int()> &run) {
        SCOPED_TRACE(what);
        lay_out();
        const auto start = std::chrono::steady_clock::now();
        const int status = run();
        EXPECT_NE(-1, status) << "ended after " << kRunLimit << " s, or by a signal";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kRunLimit));
        EXPECT_EQ(before, entries_of(outside)) << "a file outside the area changed or appeared";
        EXPECT_FALSE(fs::exists(fs::symlink_status(absent())));
    }

    TempDir dir;
    std::string area_dir = dir.file("area");
    std::string outside = dir.file("outside");
    std::map<std::string, std::string> before;
};

TEST_P(FileAttack, NoProgramReachesOutsideTheAreaOrHangs) {
    const std::string area = "$area/net";
    auto tool = [&](std::vector<std::string> args) {
        return [this, args] { return run_tessaly(args, dir.path(), kRunLimit).exit_status; };
    };
    expect_contained("vesprill", [&] {
        write_file(dir.file("vesprill.cfg"), "area $area/net\ns spam\n");
        return run_program(VESPRILL_STATIC_PATH, {}, dir.path(), kRunLimit).exit_status;
    });
    expect_contained("list", tool({"list", area}));
    expect_contained("show", tool({"show", area, "2"}));
    expect_contained("show --raw", tool({"show", area, "2", "--raw"}));
    expect_contained("post", [&] {
        return run_tessaly_with_input({"post", area, "--from", "a", "--to", "b", "--subject", "c"}, dir.path(),
                                      "text\n", kRunLimit)
            .exit_status;
    });
    expect_contained("purge", tool({"purge", "purge.cfg"}));
    expect_contained("purge --dry-run", tool({"purge", "purge.cfg", "--dry-run"}));
    expect_contained("trim", tool({"trim", area, "--keep", "1"}));
    expect_contained("trim by the stored limits", tool({"trim", area}));
    expect_contained("trim --dry-run", tool({"trim", area, "--keep", "1", "--dry-run"}));
    expect_contained("check", tool({"check", area}));
    expect_contained("repair", tool({"repair", area}));
    expect_contained("repair --force", tool({"repair", area, "--force"}));
    expect_contained("pack", tool({"pack", area}));
    expect_contained("open_area and lock_area", [&] { return c_interface_changes(area_dir + "/net"); });
    // The same for a user without privileges who owns every file here: no
    // check depends on who runs.
    if (geteuid() != 0) return;
    expect_contained("open_area and lock_area, as another user", [&] {
        bool owned = chown(dir.path().c_str(), kOtherUser, kOtherUser) == 0;
        for (const auto &e : fs::recursive_directory_iterator(dir.path()))
            owned = lchown(e.path().c_str(), kOtherUser, kOtherUser) == 0 && owned;
        EXPECT_TRUE(owned);
        const int status = c_interface_changes(area_dir + "/net", true);
        EXPECT_EQ(0, status) << "3: the child could not become the other user";
        return status;
    });
}

INSTANTIATE_TEST_SUITE_P(EachFile, FileAttack,
                         testing::Combine(testing::Values("fbd", "fbi", "fbj"),
                                          testing::Values(Attack::kLinkToFile, Attack::kDanglingLink,
                                                          Attack::kHardLink, Attack::kFifo, Attack::kDirectory,
                                                          Attack::kDevice)),
                         [](const testing::TestParamInfo<Param> &p) {
                             return std::get<0>(p.param) + name_of(std::get<1>(p.param));
                         });

// The library's view of one base, in process.
class BaseTrust : public testing::Test {
protected:
    void SetUp() override { testing_support::start_default_library(1); }
    void TearDown() override { close_api(); }

    // Bytes of the base's three files (a missing one as "-").
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const char *ext : {".fbd", ".fbi", ".fbj"})
            out.push_back(testing_support::path_exists(base + ext) ? read_file(base + ext) : "-");
        return out;
    }
    // Every change the C interface offers, each refused: lib_error of the last.
    void expect_every_change_refused(AreaHandle *area) {
        const AreaOperations *ops = area->operations;
        lib_error = 0;
        EXPECT_EQ(-1, ops->lock_area(area));
        EXPECT_EQ(LIB_FILE_ERROR, lib_error);
        EXPECT_EQ(-1, ops->kill_msg(area, 1));
        EXPECT_NE(0, testing_support::write_message(area, {}));
        EXPECT_EQ(0, ops->close_area(area));
    }

    TempDir dir;
    std::string base = dir.file("net");
};

// A base whose data file or index has another name is read as usual, but
// every change (and the creation of a new base over it) is refused: it
// would reach the file of that other name too.
TEST_F(BaseTrust, AHardLinkedBaseIsReadButNeverChanged) {
    for (const char *ext : {".fbd", ".fbi"}) {
        SCOPED_TRACE(ext);
        spam_base("net").write(base);
        const std::string other = dir.file("other") + ext;
        fs::remove(other);
        fs::create_hard_link(base + ext, other);
        const std::vector<std::string> before = files();

        AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        ASSERT_NE(nullptr, area);
        EXPECT_EQ(4u, area->msg_count);
        EXPECT_EQ("Spam one", std::string(testing_support::read_message(area, 2).header.subject));
        expect_every_change_refused(area);
        EXPECT_EQ(nullptr, open_area(base.c_str(), AREA_MODE_CREATE, AREA_INDEXED));
        EXPECT_EQ(LIB_FILE_ERROR, lib_error);
        // The toolkit lists it, and says why it writes nothing.
        const ProgramResult list = run_tessaly({"list", "$net"}, dir.path(), kRunLimit);
        EXPECT_EQ(0, list.exit_status);
        EXPECT_NE(std::string::npos, list.output.find("Spam two")) << list.output;
        const ProgramResult post =
            run_tessaly_with_input({"post", "$net", "--from", "a", "--to", "b", "--subject", "c"}, dir.path(), "x\n",
                                   kRunLimit);
        EXPECT_EQ(1, post.exit_status);
        EXPECT_NE(std::string::npos, post.output.find("net cannot be changed: a file of the base has another name"))
            << post.output;
        EXPECT_EQ(before, files());
        fs::remove(other);
    }
}

// Nothing is written into a data file that does not start with a base's
// header, and no journal beside it is rolled back into it: the journal
// here would write chosen bytes over its start. The same journal beside a
// base is rolled back (so it is one the library would apply), and a base
// damaged elsewhere is changed as ever.
TEST_F(BaseTrust, AFileThatIsNotABaseIsNeverWritten) {
    const std::string sound = spam_base("net").data();
    using Damage = std::function<void(std::string &)>;
    struct Case {
        const char *name;
        Damage damage;
        bool is_base;
    } cases[] = {
        {"a sound base", [](std::string &) {}, true},
        {"data_end past the end of the file",
         [](std::string &d) { testing_support::put_u32_at(d, testing_support::base_layout::kDataEnd, 1u << 30); }, true},
        {"a text file", [](std::string &d) { d = std::string(300, 'x'); }, false},
        {"record size 255", [](std::string &d) { d[0] = static_cast<char>(0xFF); }, false},
        {"frame header size 0", [](std::string &d) { d[testing_support::base_layout::kFrameHeaderSize] = 0; }, false},
        {"shorter than a header", [](std::string &d) { d.resize(200); }, false},
        {"data_end inside the header",
         [](std::string &d) { testing_support::put_u32_at(d, testing_support::base_layout::kDataEnd, 100); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = sound;
        c.damage(data);
        write_file(base + ".fbd", data);
        write_file(base + ".fbi", spam_base("net").index());
        fs::remove(base + ".fbj");
        {
            // A writer that died in a step that saved "chosen bytes" as the
            // start of the data file.
            namespace pf = tessaly::platform;
            pf::File fd = pf::open_file((base + ".fbd").c_str(), pf::kReadWrite);
            pf::File fi = pf::open_file((base + ".fbi").c_str(), pf::kReadWrite);
            tessaly::base::Journal journal;
            journal.attach((base + ".fbj").c_str(), fd, fi);
            journal.begin_batch();
            ASSERT_EQ(0, journal.begin_step());
            ASSERT_EQ(0, journal.save_bytes(0, 0, "chosen bytes", 12));
            ASSERT_EQ(0, journal.will_write(0, 0, 12));
            journal.detach();
            pf::close_file(fd);
            pf::close_file(fi);
        }
        const std::vector<std::string> before = files();
        AreaHandle *area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
        if (c.is_base) {
            ASSERT_NE(nullptr, area);
            EXPECT_EQ("chosen bytes", read_file(base + ".fbd").substr(0, 12)) << "the journal was rolled back";
            area->operations->close_area(area);
            write_file(base + ".fbd", data);
            fs::remove(base + ".fbj");
            area = open_area(base.c_str(), AREA_MODE_EXISTING, AREA_INDEXED);
            ASSERT_NE(nullptr, area);
            EXPECT_EQ(0, area->operations->kill_msg(area, 2));
            EXPECT_EQ(0, area->operations->close_area(area));
            continue;
        }
        if (area != nullptr) expect_every_change_refused(area);
        EXPECT_EQ(before, files());
        // Nor do the programs write into it; repair says why, and only
        // repair --force goes on.
        write_file(dir.file("purge.cfg"), "area $net\ns spam\n");
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"purge", "purge.cfg"}, {"trim", "$net", "--keep", "1"}, {"pack", "$net"}})
            run_tessaly(args, dir.path(), kRunLimit);
        write_file(dir.file("vesprill.cfg"), "area $net\ns spam\n");
        run_program(VESPRILL_STATIC_PATH, {}, dir.path(), kRunLimit);
        const ProgramResult repair = run_tessaly({"repair", "$net"}, dir.path(), kRunLimit);
        EXPECT_EQ(1, repair.exit_status);
        EXPECT_NE(std::string::npos, repair.output.find("does not start with an indexed base's header"))
            << repair.output;
        EXPECT_EQ(before, files());
        run_tessaly({"repair", "$net", "--force"}, dir.path(), kRunLimit);
        EXPECT_NE(before, files()) << "--force writes into it";
    }
}

} // namespace
