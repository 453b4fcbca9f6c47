// The invariants of an indexed base, checked on its files: every frame
// between 256 and data_end lies on exactly one of the two chains, the index
// follows the message chain (entry 0 naming its head), unique ids increase
// strictly and stay below next_uid, places past the count are zero, frame
// kinds match the chains, lengths fit their frames and the counts equal the
// number of messages.
#pragma once

#include <string>

#include "support/base_fixture.h"

namespace testing_support {

// "" when every invariant holds; otherwise the first one found broken.
std::string check_base(const BaseView &view);
// The same for the files path.fbd and path.fbi.
std::string check_base(const std::string &path);

} // namespace testing_support
