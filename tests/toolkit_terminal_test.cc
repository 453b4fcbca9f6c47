// The toolkit on a terminal: messages, kludges, header fields and file names
// holding ESC, BEL, other C0 controls, DEL and C1 characters reach a
// terminal only visibly escaped, from every command; a pipe gets the bytes
// as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/base_fixture.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/toolkit.h"

using namespace testing_support;

namespace {

struct TerminalRun {
    int exit_status = -1;
    std::string out, err; // what reached each terminal
};

// A pseudo-terminal whose driver passes output through as written (no CR
// added before LF), so what arrives is what the program wrote.
struct Pty {
    Pty() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        termios t{};
        tcgetattr(slave, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    int master = -1, slave = -1;
};

// Runs tessaly in cwd with standard output and standard error each on a
// terminal of its own and standard input empty.
TerminalRun run_on_terminal(const std::vector<std::string> &args, const std::string &cwd) {
    Pty out, err;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out.slave, 1) < 0 || dup2(err.slave, 2) < 0) _exit(126);
        for (int fd : {null, out.master, out.slave, err.master, err.slave}) close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char *> argv = {const_cast<char *>(TESSALY_TOOL_PATH)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(TESSALY_TOOL_PATH, argv.data());
        _exit(127);
    }
    close(out.slave);
    close(err.slave);
    out.slave = err.slave = -1;
    TerminalRun run;
    // A master reads EIO (or 0) once the program has closed its side.
    pollfd fds[2] = {{out.master, POLLIN, 0}, {err.master, POLLIN, 0}};
    std::string *into[2] = {&run.out, &run.err};
    for (int open_sides = 2; open_sides > 0;) {
        if (poll(fds, 2, 30000) <= 0) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                into[k]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[k].fd = -1;
                --open_sides;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

// The progress line the toolkit itself draws on a terminal's standard
// error (a carriage return before a progress word, and the clearing
// sequences), taken out so that the rest can be checked.
std::string without_progress(const std::string &err) {
    const std::string clears[] = {"\r\x1b[K", "\r" + std::string(40, ' ') + "\r"};
    const char *words[] = {"Reading ", "Scanning ", "checking: ", "packing: "};
    std::string out;
    for (std::size_t i = 0; i < err.size();) {
        std::size_t skip = 0;
        for (const std::string &c : clears)
            if (err.compare(i, c.size(), c) == 0) skip = c.size();
        for (const char *w : words)
            if (err[i] == '\r' && err.compare(i + 1, std::strlen(w), w) == 0) skip = 1;
        if (skip == 0) out += err[i++];
        i += skip;
    }
    return out;
}

// Empty when every character of s is one a terminal shows; else what the
// first one that it would act on is. The text must be valid UTF-8 (a byte
// 0x80-0x9F on its own is a C1 control to a terminal in an 8-bit mode) and
// hold no C0 control but TAB and LF, no DEL and no U+0080-U+009F.
std::string first_raw_control(const std::string &s) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv cannot decode UTF-8";
    std::u32string chars(s.size(), U'\0');
    char *in = const_cast<char *>(s.data());
    char *out = reinterpret_cast<char *>(chars.data());
    std::size_t in_left = s.size(), out_left = chars.size() * 4;
    std::size_t result = iconv(cd, &in, &in_left, &out, &out_left);
    iconv_close(cd);
    if (result == static_cast<std::size_t>(-1))
        return "invalid UTF-8 at byte " + std::to_string(s.size() - in_left);
    chars.resize(chars.size() - out_left / 4);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        char32_t c = chars[i];
        if ((c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F)) {
            char name[16];
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
            return name + std::string(" at character ") + std::to_string(i);
        }
    }
    return "";
}

// Names and texts that a terminal would act on. The directory's name holds
// a raw C1 byte: names are printed as they are, not converted.
const std::string kDir = "net\x1b]0;owned\x07\x9b";
const std::string kBase = "base\x1b[31m";
const std::string kEvilFile = "\x1b]2;title\x07.msg";

class ToolkitTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.file(kDir));
        // Latin-1: its bytes 0x80-0x9F are the C1 characters. The library
        // turns C0 controls of header fields into spaces; DEL and C1 stay.
        MsgFile latin;
        latin.from = "Mallory\x9b";
        latin.to = "Sysop\x1b";
        latin.subject = "Hi\x7f there\x85";
        latin.written_date = dos_date(2024, 1, 2);
        latin.body = "\x01" "CHRS: LATIN-1 2\r\x01X-EVIL: \x1b[2J\t\x9b\r"
                     "Text \x1b]0;owned\x07 with\tTAB\x7f, \x9b[31m CSI\rand \x0e\x0f\x1b\\ more\r";
        write_msg_file(dir.file(kDir + "/2.msg"), latin);
        MsgFile utf8;
        utf8.from = "Eve\xc2\x9b";
        utf8.subject = "\xc2\x9d\xc2\x85 \xd0\x9f\xd1\x80\xd0\xb8";
        utf8.written_date = dos_date(2024, 1, 3);
        utf8.body = "\x01" "CHRS: UTF-8 4\rGr\xc3\xbc\xc3\x9f\x65 \xc2\x9b" "31m\x1b" "c\r";
        write_msg_file(dir.file(kDir + "/3.msg"), utf8);
        write_file(dir.file(kDir + "/" + kEvilFile), std::string(200, 'x'));

        BaseFixture fx;
        FixtureMessage m;
        m.from = "Base\x7f";
        m.subject = "owned";
        m.control = std::string("\x01MSGID: \x1b]0;x\x07 1") + '\0';
        m.text = "Base \x1b[5mtext\x08\r";
        fx.add_message(m);
        fx.write(dir.file(kBase));

        write_file(dir.file("purge.cfg"), "area " + kDir + "\ns there\n\narea $" + kBase + "\nb \x1b[5mtext\n\n"
                                          "area gone\x1b[5m\nb x\n");
    }

    TempDir dir;
};

struct Case {
    std::vector<std::string> args;
    std::string escaped; // printed on a terminal
    std::string raw;     // printed into a pipe
};

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {{"list", kDir}, "Mallory<U+009B>", "Mallory\xc2\x9b"},
        {{"list", "$" + kBase}, "Base^?", "Base\x7f"},
        {{"list", "--json", kDir}, "Mallory\\u009b", "Mallory\xc2\x9b"},
        {{"show", kDir, "2"}, "Text ^[]0;owned^G with\tTAB^?, <U+009B>[31m CSI\nand ^N^O^[\\ more\n",
         "Text \x1b]0;owned\x07 with\tTAB\x7f, \xc2\x9b[31m CSI\nand \x0e\x0f\x1b\\ more\n"},
        {{"show", kDir, "2"}, "^AX-EVIL: ^[[2J^I<U+009B>\n", "^AX-EVIL: \x1b[2J\t\xc2\x9b\n"},
        {{"show", kDir, "3"}, "Grüße <U+009B>31m^[c\n", "Grüße \xc2\x9b" "31m\x1b" "c\n"},
        {{"show", "$" + kBase, "1"}, "^AMSGID: ^[]0;x^G 1\n\nBase ^[[5mtext^H\n",
         "^AMSGID: \x1b]0;x\x07 1\n\nBase \x1b[5mtext\x08\n"},
        {{"check", kDir}, "^[]2;title^G.msg: not a message name", kEvilFile + ": not a message name"},
        {{"check", kDir}, "net^[]0;owned^G<9B>: 0 damage", kDir + ": 0 damage"},
        {{"check", "--json", kDir}, "\\u001b]2;title\\u0007.msg", "\\u001b]2;title\\u0007.msg"},
        {{"check", "$" + kBase}, "base^[[31m: 0 damage", kBase + ": 0 damage"},
        {{"purge", "--dry-run", "purge.cfg"}, "Would delete #2 - Found `Hi^? there<U+0085>'",
         "Would delete #2 - Found `Hi\x7f there\xc2\x85'"},
        {{"purge", "--dry-run", "--raw", "purge.cfg"}, "Would delete #2 - Found `Hi^? there<85>'",
         "Would delete #2 - Found `Hi\x7f there\x85'"},
        {{"purge", "--dry-run", "purge.cfg"}, "Scanning net^[]0;owned^G<9B>:", "Scanning " + kDir + ":"},
        {{"purge", "--dry-run", "purge.cfg"}, "Can't open message area `gone^[[5m'!",
         "Can't open message area `gone\x1b[5m'!"},
        {{"trim", "--dry-run", "--keep", "0", kDir}, "Trimming net^[]0;owned^G<9B>:\n", "Trimming " + kDir + ":\n"},
        {{"trim", "--keep", "0", "gone\n\x1b[1m"}, "cannot open gone^J^[[1m: ", "cannot open gone\n\x1b[1m: "},
        {{"post", kDir, "--from", "a", "--to", "b", "--subject", "c", "--attr", "\x1b[8m"},
         "unknown attribute ^[[8m (", "unknown attribute \x1b[8m ("},
        {{"show", kDir + "\x9d", "2"}, "cannot open net^[]0;owned^G<9B><9D>: ",
         "cannot open " + kDir + "\x9d: "},
        {{"repair", "$gone\x1b[1m"}, "cannot open gone^[[1m.fbd: ", "cannot open gone\x1b[1m.fbd: "},
        {{"list", kDir, "extra\x1b[1m"}, "extra^[[1m", "extra\x1b[1m"},
        // The real purge last: it deletes.
        {{"purge", "purge.cfg"}, "Nuked #1 - Found `^[[5mtext'\n", "Nuked #1 - Found `\x1b[5mtext'\n"},
    };
    return all;
}

// s for the test's own messages, which may go to a terminal: every byte
// outside printable ASCII but LF as \xNN.
std::string printable(const std::string &s) {
    std::string out;
    for (char ch : s) {
        auto b = static_cast<unsigned char>(ch);
        if (b == '\n' || (b >= 0x20 && b < 0x7F)) {
            out += ch;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

std::string printable(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += (s.empty() ? "" : " ") + printable(a);
    return s;
}

} // namespace

TEST_F(ToolkitTerminal, NoControlReachesATerminalUnescaped) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(printable(c.args));
        TerminalRun r = run_on_terminal(c.args, dir.path());
        const std::string err = without_progress(r.err);
        EXPECT_EQ(first_raw_control(r.out), "") << printable(r.out);
        EXPECT_EQ(first_raw_control(err), "") << printable(err);
        EXPECT_NE((r.out + err).find(c.escaped), std::string::npos) << printable(r.out + err);
    }
}

TEST_F(ToolkitTerminal, APipeGetsTheBytesAsBefore) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(printable(c.args));
        ProgramResult r = run_tessaly(c.args, dir.path());
        EXPECT_NE(r.output.find(c.raw), std::string::npos) << printable(r.output);
    }
}

TEST_F(ToolkitTerminal, RawShowKeepsTheStoredBytes) {
    TerminalRun r = run_on_terminal({"show", "--raw", kDir, "2"}, dir.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, read_file(dir.file(kDir + "/2.msg")));
}
