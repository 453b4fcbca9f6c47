// The pack of a healthy JAM base under its lock byte, every survivor keeping
// its number (so reply fields and .jlr stay true and are not touched):
// deleted headers and their texts leave .jhr and .jdt, the base number is
// raised past the deleted messages (and holes) at the start and their index
// records dropped, and a deleted message further on leaves a hole record
// (all ones). The index, each header and a window of bytes are in memory at
// once, no more.
//
// No journal, as other programs that change JAM bases know none: the texts,
// then the headers, move down in file order, each copy written where
// nothing live lies (a piece that would overlap its own old place goes past
// the end of the file first) before the one header word or index record
// that points at it is switched, and the files are cut last; at every
// moment each message reads back from the files as they are. The one
// exception is the raised base number: its index shift is one write of the
// index, then the base number, and a death between the two leaves the index
// one base number off. Every header still names its own number there, so
// `repair` rebuilds the index from them with every message and number (the
// base number stays where it was until the next pack); check reports it.
#pragma once

#include <string>

#include "lib/maintenance/maintenance.h"

namespace tessaly::maint {

[[nodiscard]] ChangeReport pack_jam_area(const std::string &path, const Progress &progress);

} // namespace tessaly::maint
