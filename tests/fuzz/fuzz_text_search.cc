// The text search against its plain character-by-character form: the same
// answer for every text and pattern. Input: a byte giving the pattern's
// length, the pattern, then the text (each taken up to a zero byte).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/reference_search.h"
#include "tessaly/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzing::Input in(data, size);
    const std::string pattern = in.take(in.byte() % 32);
    const std::string text = in.rest();
    const char *t = text.c_str(), *p = pattern.c_str();
    const char *fast = text_search(t, p);
    const char *plain = testing_support::reference_search(t, p);
    FUZZ_CHECK(fast == plain, "text_search at %ld, the plain search at %ld", fast ? long(fast - t) : -1L,
               plain ? long(plain - t) : -1L);
    return 0;
}
