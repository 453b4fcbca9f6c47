// Writes the first inputs of every fuzz target, built from the byte-level
// fixtures of the tests, into DIR/<target>/. The committed corpus under
// tests/fuzz/corpus grew from these: run this again only to start afresh.
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/base_fixture.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"

using namespace testing_support;

namespace {

// Set by main before the first seed() call; while empty, the paths would start at the root.
std::string dir;
int written = 0;

// A literal's bytes, zero bytes inside it included.
template <std::size_t N> std::string bytes(const char (&literal)[N]) { return std::string(literal, N - 1); }

// The counter runs on across targets, so numbers don't restart in each directory, and adding or
// moving a call renames every later seed.
void seed(const std::string &target, const std::string &bytes) {
    std::filesystem::create_directories(dir + "/" + target);
    write_file(dir + "/" + target + "/seed-" + std::to_string(++written), bytes);
}

// The marker separates the data file from the index file, as neither has its length stored in
// front.
std::string base_input(char flags, const BaseFixture &base) {
    return std::string(1, flags) + '\x07' + base.data() + "<<fbi>>" + base.index();
}

void base_seeds() {
    BaseFixture empty("Empty");
    seed("fuzz_base", base_input(4, empty));

    BaseFixture base("Seeds");
    // One object is reused, so fields not assigned again carry over: the "please kill" message
    // still has the MSGID control of the one before.
    FixtureMessage m;
    base.add_message(m);
    m.to = "Victim";
    m.control = std::string("\x01MSGID: 1:2/3 12345678") + '\0';
    base.add_message(m);
    base.add_free(300);
    m.to = "Reader";
    m.subject = "please kill";
    m.spare = 40;
    base.add_message(m);
    m.subject = "Long";
    // The literal is split because a hex escape takes every hex digit after it: "\x01F" would be
    // the single byte 0x1F.
    m.control = std::string("\x01INTL 2:3/4 5:6/7\x01" "FMPT 9") + '\0';
    m.text = std::string(300, 't') + " spam\r";
    m.spare = 0;
    base.add_message(m);
    base.add_free(30);
    m.control.clear();
    m.text = "last\r";
    base.add_message(m);
    base.zero_places = 1;
    base.next_uid = 20;
    base.high_water_uid = 3;
    // Flags as fuzz_base reads them: 1 lock, 2 another handle holds the
    // lock, 4 write a new message, 8 replace message 1, 32 another area
    // writes first, 64 the write joins the purge's locked batch.
    for (char flags : {0, 1, 2, 5, 9, 13, 0x24, 0x29, 0x45, 0x49})
        seed("fuzz_base", base_input(flags, base));

    // Already holds as many messages as its limit, so a new one (flag 4 is set in both 5 and 0x45)
    // has to deal with the limit.
    BaseFixture limited("Limited");
    limited.add_messages(4);
    limited.message_limit = 4;
    limited.protected_count = 1;
    seed("fuzz_base", base_input(5, limited));
    seed("fuzz_base", base_input(0x45, limited));
}

// fuzz_base_files: echo, placements (three bits for each of .fbd, .fbi,
// .fbj, .fbj.damaged, .fbj.foreign), the journal's source, a change to the
// journal, eight operations (kind, handle, argument), then the files.
std::string files_input(unsigned placements, char journal, const BaseFixture &base, const std::string &ops,
                        const std::string &journal_bytes = "") {
    std::string in{'\0', static_cast<char>(placements & 0xFF), static_cast<char>(placements >> 8), journal,
                   '\x30', '\0', '\x41'};
    return in + ops + base.data() + "<<fbi>>" + base.index() + "<<fbj>>" + journal_bytes;
}

void base_files_seeds() {
    BaseFixture base("Files");
    FixtureMessage m;
    base.add_message(m);
    m.subject = "please kill";
    base.add_message(m);
    base.add_free(200);
    m.text = "last\r";
    base.add_message(m);
    // open, lock, walk, kill 1, write, unlock, close; a read-only handle walks.
    const std::string ops = bytes("\x00\x02\x03\x04\x05\x06\x09\x0B");
    const std::string reopen = bytes("\x00\x03\x07\x01\x03\x07\x00\x05");
    seed("fuzz_base_files", files_input(0, 0, base, ops));
    // Each placement on every name: symbolic, hard, FIFO, directory,
    // dangling, plain (set-aside journals), link to a directory.
    for (unsigned how = 1; how < 8; ++how)
        seed("fuzz_base_files", files_input(how * 0x1249, 0, base, ops, "journal bytes"));
    // Journals a killed batch and a batch whose writes failed left, as they
    // are and with a byte changed; with earlier set-aside journals beside
    // them; from the input's bytes.
    for (char journal : {'\x3A', '\x7A', '\x3E', '\x5E', '\x1B', '\x3B', '\x3F'})
        seed("fuzz_base_files", files_input(0, journal, base, reopen));
    seed("fuzz_base_files", files_input(0x6C00, '\x5E', base, reopen, "an old damaged journal"));
    seed("fuzz_base_files", files_input(0x0400, '\x3A', base, reopen));
    seed("fuzz_base_files", files_input(0, '\x01', base, reopen, std::string(96, '\x5A')));
}

// The flags byte picks the message number as 1 + (flags & 3) and the steps to run: 0x75 gives
// message 2 in an echo area with a high water file, then a replacement and a kill. The next two
// bytes set the read sizes and offsets.
void dir_seeds() {
    MsgFile plain;
    plain.from = "Ada Quill";
    plain.to = "All";
    plain.subject = "Hello";
    plain.date_text = "05 Mar 91  14:07:30";
    plain.written_date = plain.arrived_date = dos_date(1991, 3, 5);
    plain.written_time = plain.arrived_time = dos_time(14, 7, 30);
    plain.body = std::string("Some text.\r") + '\0';
    for (char flags : {0x01, 0x75, 0x2E})
        seed("fuzz_dir_message", std::string(1, flags) + "\x03\x10" + msg_file_bytes(plain));
    // 0x61 is message 2, replaced and then killed, without the echo flag.
    seed("fuzz_dir_message", bytes("\x61\x07\xF0") + msg_file_bytes(foreign_echo_message()));
    // No zero byte ends this text, unlike the one above.
    plain.body = std::string(600, 'x');
    seed("fuzz_dir_message", bytes("\x22\x00\x01") + msg_file_bytes(plain));
}

void other_seeds() {
    seed("fuzz_config", "; purge these\r\narea C:\\MAIL\\NET\r\nS spam\r\nTf  Mr. Spammer\r\n\r\n"
                        "AREA $base\nB buy now \nX never\n\narea\nS orphan\n\n   \n\x1A" "after");
    // Needs bytes(), since a plain conversion to std::string would stop at the zero inside
    // "e\0ggs".
    seed("fuzz_config", bytes("area a\ns e\0ggs\n"));
    seed("fuzz_control_dates", bytes("\x00\r\n\x01MSGID: 1:2/3 4\r\x01INTL 2:270/17 2:270/18\r"
                                     "\x01" "FMPT 3\r\x01TOPT 7\rAREA:X\rBody\x01 text"));
    seed("fuzz_control_dates", bytes("\x83\x01INTL 1:2/3.4 5:6/7.8\r\x01\x01\r\x8D\x01" "FMPT\r"));
    seed("fuzz_control_dates", bytes("\x01\x65\x1A\x00\x70" "05 Mar 91  14:07:30"));
    seed("fuzz_control_dates", bytes("\x03\x00\x00\x00\x00" "Tue 05 Mar 91 14:07"));
    seed("fuzz_control_dates", bytes("\x05\x21\x00\x00\x00" "03/05/91 14:07:30"));
    // The first byte is the pattern length: 4 takes "SpAm" and leaves "Cheap spam offer" as the
    // text.
    seed("fuzz_text_search", bytes("\x04SpAmCheap spam offer"));
    // A two-byte pattern, A4 40, found at offset 1 of the text; a lone A4 follows later.
    seed("fuzz_text_search", bytes("\x02\xA4\x40x\xA4\x40z\xA4" "a\x81\xA1"));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    dir = argv[1];
    base_seeds();
    base_files_seeds();
    dir_seeds();
    other_seeds();
    std::printf("%d seeds written to %s\n", written, dir.c_str());
    return 0;
}
