// The library's text search written the plain way, character by character,
// as the reference the fast search is checked against.
#pragma once

namespace testing_support {

// The same answer as text_search for every text and pattern.
const char *reference_search(const char *text, const char *pattern);

} // namespace testing_support
