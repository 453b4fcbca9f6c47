// Soundness of an indexed base changed by a purge or a write, judged from
// its files before and after, independently of the library's own reading.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/base_fixture.h"

namespace fuzzing {

// The messages of a base as its files name them: the frames of the first
// message_count index places that hold a message frame, with how many
// places name each, and the frames reached along the message chain.
struct Messages {
    std::map<std::uint32_t, int> indexed;
    std::map<std::uint32_t, bool> on_chain;
};
Messages messages_of(const testing_support::BaseView &view);

// True when the message in the frame could match the purge's patterns:
// "kill" in its subject, "victim" in its To name, "spam" anywhere in the
// rest of the frame, each ignoring the case of A-Z. Generous on purpose:
// every message the purge may delete passes it.
bool could_match(const testing_support::BaseView &view, std::uint32_t frame);

// "" when after follows from before through deletions of messages that
// could match (of any message when any_may_go) and the addition of at most
// new_messages messages, and nothing else: no other message lost, changed,
// named more often or cut off the message chain. Otherwise what broke.
std::string judge_change(const testing_support::BaseView &before, const testing_support::BaseView &after,
                         bool any_may_go, int new_messages);

} // namespace fuzzing
