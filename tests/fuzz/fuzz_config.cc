// The purge program's configuration reader: the input is the configuration
// file. Every area and pattern read has a text, the field bits are the four
// known ones, and no text was cut short at a zero byte of its line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "prog/vesprill/config.h"
#include "support/config_lists.h"

namespace {

// True when s occurs in the file other than right before a zero byte: a
// text ends at its line's end (or at the file's), never at a zero.
bool occurs_whole(const std::string &file, const std::string &s) {
    for (std::size_t at = file.find(s); at != std::string::npos; at = file.find(s, at + 1))
        if (at + s.size() == file.size() || file[at + s.size()] != '\0') return true;
    return false;
}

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

    ConfigArea *head = nullptr;
    read_config(config_path().c_str(), &head);
    for (const ConfigArea *area = head; area != nullptr; area = area->next) {
        FUZZ_CHECK(area->spec != nullptr && area->spec[0] != '\0', "an area without a spec");
        FUZZ_CHECK(occurs_whole(file, area->spec), "area spec '%s' cut at a zero byte", area->spec);
        for (const KillPattern *p = area->patterns; p != nullptr; p = p->next) {
            FUZZ_CHECK(p->text != nullptr && p->text[0] != '\0', "a pattern without a text");
            FUZZ_CHECK((p->fields & ~0x0F) == 0, "field bits %#x", p->fields);
            FUZZ_CHECK(occurs_whole(file, p->text), "pattern '%s' cut at a zero byte", p->text);
        }
    }
    testing_support::free_config(head);
    return 0;
}
