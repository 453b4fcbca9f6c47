// Soundness of an indexed base changed by a purge or a write, judged from
// its files before and after, independently of the library's own reading.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "prog/purge/config.h"
#include "support/base_fixture.h"

namespace testing_support {

// The purge's patterns: "kill" in the subject, "victim" in the To name,
// "spam" in the text.
const ConfigArea &soundness_patterns();

// The messages of a base as its files name them: the frames of the first
// message_count index places (a place the file cuts short included) that
// hold a message frame, with how many places name each, and the frames
// reached along the message chain.
struct Messages {
    std::map<std::uint32_t, int> indexed;
    std::map<std::uint32_t, bool> on_chain;
};
Messages messages_of(const BaseView &view);

// True when the message in the frame could match soundness_patterns(),
// each looked for ignoring the case of A-Z, the text's anywhere in the rest
// of the frame. Generous on purpose: every message the purge may delete
// passes it.
bool could_match(const BaseView &view, std::uint32_t frame);

// "" when after follows from before through deletions of messages that
// could match (of any message when any_may_go) and the addition of at most
// new_messages messages, and nothing else: no other message lost, changed,
// named more often or cut off the message chain (where the chain agreed
// with the index before). Otherwise what broke.
std::string judge_change(const BaseView &before, const BaseView &after,
                         bool any_may_go, int new_messages);

} // namespace testing_support
