// What `tessaly copy` compares: a message as it should stand in the target
// (the source's header, control information and text, its reply links
// given the target's numbers) against what the target gives back when the
// copy is read, field by field. What differs is what the target kind could
// not hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tessaly/tessaly.hpp"

namespace toolkit {

// The names of the fields of wanted that stored lost or changed, in a fixed
// order: "from", "to", "subject", "origin", "destination", "date written",
// "date arrived", "date text", "attribute NAME" for each attribute bit
// lost, "reply to", "replies", "kludge NAME" for each control line not
// stored as it stood (NAME its first word), "text". Control lines are
// compared as a set: an order changed is no loss. The address kludges
// (INTL, FMPT, TOPT) are not compared: what they say is compared in the
// addresses, where every store keeps it.
std::vector<std::string> lost_fields(const tessaly::MessageContents &wanted, const tessaly::MessageContents &stored);

// The source's reply links given the target's numbers (numbers maps the
// source's to the target's); a link to a number that is not in the map
// becomes 0. Returns how many links were cleared so.
std::uint32_t remap_links(MessageHeader *header, const std::map<std::uint32_t, std::uint32_t> &numbers);

} // namespace toolkit
