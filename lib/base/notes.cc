// The notes of a locked batch's steps, encoded for the journal.
#include <cstring>

#include "lib/base/notes.h"
#include "lib/coding.h"

namespace tessaly::base {

using coding::put_u32;

void put_note(Journal *j, NoteKind kind, std::uint32_t place, const std::uint8_t *bytes,
              std::uint32_t length, bool *ok) {
    std::uint8_t note[5 + kBaseHeaderSize];
    note[0] = kind;
    std::uint32_t size = 1;
    if (kind != kHeaderImage) {
        put_u32(note + 1, place);
        size = 5;
    }
    // A note without bytes passes none: memcpy's source may not be null
    // even for a length of 0.
    if (length != 0) std::memcpy(note + size, bytes, length);
    if (j->note(note, size + length) != 0) *ok = false;
}

// The header as a step's note: whole the first time in a batch, then only
// the runs of bytes that changed since the last note (most steps change a
// few counts and links of its 256 bytes).
void note_header(BaseAreaData *d, const std::uint8_t image[kBaseHeaderSize], bool *ok) {
    const DeferredHeaders *p = d->batch.deferred;
    if (!p->header_noted) {
        put_note(d->batch.journal, kHeaderImage, 0, image, kBaseHeaderSize, ok);
        return;
    }
    std::uint8_t note[1 + kBaseHeaderSize * 2];
    note[0] = kHeaderChange;
    std::uint32_t size = 1;
    const std::uint8_t *before = p->noted_header.data();
    for (std::uint32_t i = 0; i < kBaseHeaderSize;) {
        // Eight unchanged bytes at a time, most of the header.
        if (i % 8 == 0 && std::memcmp(image + i, before + i, 8) == 0) {
            i += 8;
            continue;
        }
        if (image[i] == before[i]) {
            ++i;
            continue;
        }
        // A run ends where four bytes in a row are unchanged.
        std::uint32_t end = i + 1, same = 0;
        while (end < kBaseHeaderSize && same < 4 && end - i < 0xFF) {
            same = image[end] == before[end] ? same + 1 : 0;
            ++end;
        }
        end -= same;
        coding::put_u16(note + size, static_cast<std::uint16_t>(i));
        note[size + 2] = static_cast<std::uint8_t>(end - i);
        std::memcpy(note + size + 3, image + i, end - i);
        size += 3 + (end - i);
        i = end;
    }
    if (size > 1 && d->batch.journal->note(note, size) != 0) *ok = false;
}


} // namespace tessaly::base
