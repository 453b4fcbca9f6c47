// The purge program's configuration reader: the input is the configuration
// file. Every area and pattern read has a text, the field bits are the four
// known ones, and no text comes from a line holding a zero byte. The same
// bytes read from memory (as tessaly purge reads them) give the same lists,
// and every problem names a line of the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "prog/purge/config.h"
#include "support/config_lists.h"

namespace {

// The lines as the reader takes them: CR LF as LF, Ctrl-Z ending the file,
// at most CONFIG_LINE_MAX - 1 characters a read, a read ending after LF.
std::vector<std::string> reads_of(const std::string &file) {
    std::vector<std::string> reads(1);
    for (std::size_t i = 0; i < file.size() && file[i] != '\x1A'; ++i) {
        if (reads.back().size() == CONFIG_LINE_MAX - 1) reads.emplace_back();
        char c = file[i];
        if (c == '\r' && i + 1 < file.size() && file[i + 1] == '\n') c = file[++i];
        reads.back() += c;
        if (c == '\n') reads.emplace_back();
    }
    return reads;
}

// True when s lies within a read that holds no zero byte: a line with one
// is never cut at it and used.
bool from_a_whole_line(const std::vector<std::string> &reads, const std::string &s) {
    for (const std::string &r : reads)
        if (r.find('\0') == std::string::npos && r.find(s) != std::string::npos) return true;
    return false;
}

bool same_lists(const ConfigArea *a, const ConfigArea *b) {
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (std::string(a->spec) != b->spec || a->jam != b->jam) return false;
        const KillPattern *p = a->patterns, *q = b->patterns;
        for (; p != nullptr && q != nullptr; p = p->next, q = q->next)
            if (p->fields != q->fields || std::string(p->text) != q->text) return false;
        if (p != q) return false;
    }
    return a == b;
}

// Every problem told names a line of the file, in order.
class LineChecker final : public ConfigListener {
public:
    explicit LineChecker(int lines) : lines_(lines) {}
    void problem(ConfigProblem, const ConfigLine &line) override {
        FUZZ_CHECK(line.number >= last_ && line.number >= 1 && line.number <= lines_, "problem on line %d of %d",
                   line.number, lines_);
        last_ = line.number;
    }

private:
    int lines_;
    int last_ = 1;
};

const std::string &config_path() {
    static const std::string path = "/dev/shm/tessaly-fuzz-config-" + std::to_string(getpid()) + ".cfg";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzing::silence_stdout();
    const std::string file(reinterpret_cast<const char *>(data), size);
    std::FILE *out = std::fopen(config_path().c_str(), "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0)
        std::abort();

    const std::vector<std::string> reads = reads_of(file);
    ConfigArea *head = nullptr;
    read_config(config_path().c_str(), &head);
    for (const ConfigArea *area = head; area != nullptr; area = area->next) {
        FUZZ_CHECK(area->spec != nullptr && area->spec[0] != '\0', "an area without a spec");
        FUZZ_CHECK(from_a_whole_line(reads, area->spec), "area spec '%s' cut at a zero byte", area->spec);
        for (const KillPattern *p = area->patterns; p != nullptr; p = p->next) {
            FUZZ_CHECK(p->text != nullptr && p->text[0] != '\0', "a pattern without a text");
            FUZZ_CHECK((p->fields & ~0x0F) == 0, "field bits %#x", p->fields);
            FUZZ_CHECK(from_a_whole_line(reads, p->text), "pattern '%s' cut at a zero byte", p->text);
        }
    }
    ConfigArea *from_memory = nullptr;
    LineChecker checker(static_cast<int>(reads.size()));
    read_config_text(file, &from_memory, checker);
    FUZZ_CHECK(same_lists(head, from_memory), "the file and its bytes in memory read differently");
    testing_support::free_config(from_memory);
    testing_support::free_config(head);
    return 0;
}
