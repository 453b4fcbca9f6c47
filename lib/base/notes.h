// The notes a change step of a locked batch leaves in the journal (what its
// commit makes of the index, the header and the frame headers), written by
// the steps (change_step.cc, deferred_headers.cc) and read back by the
// replay of a dead holder's batch (replay.cc).
#pragma once

#include <cstdint>

#include "lib/base/base_internal.h"

namespace tessaly::base {

enum NoteKind : std::uint8_t {
    kFrameWrite = 'W',   // offset, 28 frame header bytes
    kEntrySet = 'S',     // place, 12 entry bytes
    kEntryRemoved = 'K', // place
    kHeaderImage = 'H',  // 256 header bytes
    kHeaderChange = 'D', // runs of the header changed since the batch's last H or D note:
                         // each a 2-byte offset, a 1-byte length and the bytes
    kIndexImage = 'I',   // logical length, then the index file's bytes
};

// One note of a kind with its place (none for kHeaderImage) and bytes;
// *ok false when the journal would not take it.
void put_note(Journal *j, NoteKind kind, std::uint32_t place, const std::uint8_t *bytes,
              std::uint32_t length, bool *ok);
// The header as a step's note: whole the first time in a batch, then only
// the runs of bytes that changed since the last note.
void note_header(BaseAreaData *d, const std::uint8_t image[kBaseHeaderSize], bool *ok);

} // namespace tessaly::base
