/* A program built against an installed tessaly only, through
 * tessaly/maintenance.h: it writes a damaged indexed base byte by byte (its
 * message count wrong, one message missing from the index, a free frame),
 * then checks it, repairs it, packs it and checks it again, and reads every
 * message back through the library.
 *
 *   maintenance DIR     prints "consumer: VERSION ok" and exits 0 on success
 */
#include <stdio.h>
#include <string.h>

#include <tessaly/maintenance.h>
#include <tessaly/tessaly.h>

enum { kBaseHeader = 256, kFrameHeader = 28, kEntry = 12, kMessages = 3, kFreeRoom = 100 };

static const char *const kTexts[kMessages] = {"First text.\r", "Second text.\r", "Third text.\r"};

static int failed(const char *what) {
    printf("maintenance: %s\n", what);
    return 1;
}

static void put16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
static void put32(unsigned char *p, uint32_t v) {
    put16(p, v & 0xFFFFu);
    put16(p + 2, v >> 16);
}

/* A frame header at p: links, capacity, used length, kind (0 in use, 1 free). */
static void put_frame(unsigned char *p, uint32_t next, uint32_t prev, uint32_t capacity, uint32_t used,
                      unsigned kind) {
    memset(p, 0, kFrameHeader);
    put32(p, 0xAFAE4246u);
    put32(p + 4, next);
    put32(p + 8, prev);
    put32(p + 12, capacity);
    put32(p + 16, used);
    put16(p + 24, kind);
}

static int write_file(const char *path, const unsigned char *bytes, size_t count) {
    FILE *f = fopen(path, "wb");
    int ok = f != NULL && fwrite(bytes, 1, count, f) == count;
    if (f != NULL && fclose(f) != 0) ok = 0;
    return ok;
}

static long file_size(const char *path) {
    FILE *f = fopen(path, "rb");
    long size = -1;
    if (f != NULL && fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (f != NULL) fclose(f);
    return size;
}

/* The base NAME.fbd/.fbi: three messages (an empty To name, so a To hash
 * of 0) with a free frame after the first; the header claims five
 * messages and the index names only the first and the third. */
static int write_damaged_base(const char *name) {
    static unsigned char data[4096], index[2 * kEntry];
    uint32_t at = kBaseHeader, offsets[kMessages], free_frame = 0, prev = 0;
    char path[600];
    int k;
    memset(data, 0, sizeof data);
    memset(index, 0, sizeof index);
    for (k = 0; k < kMessages; ++k) {
        const uint32_t text = (uint32_t)strlen(kTexts[k]);
        const uint32_t used = MESSAGE_HEADER_SIZE + text;
        offsets[k] = at;
        put_frame(data + at, 0, prev, used, used, 0);
        if (k > 0) put32(data + prev + 4, at);
        snprintf((char *)data + at + kFrameHeader + 4, 36, "Writer %d", k + 1); /* from */
        snprintf((char *)data + at + kFrameHeader + 76, 72, "Subject %d", k + 1);
        memcpy(data + at + kFrameHeader + MESSAGE_HEADER_SIZE, kTexts[k], text);
        prev = at;
        at += kFrameHeader + used;
        if (k == 0) {
            free_frame = at;
            put_frame(data + at, 0, 0, kFreeRoom, 0, 1);
            at += kFrameHeader + kFreeRoom;
        }
    }
    put16(data, kBaseHeader);
    put32(data + 4, 5);  /* message_count: wrong */
    put32(data + 8, 5);  /* highest_number: wrong */
    put32(data + 20, 4); /* next_uid */
    put32(data + 104, offsets[0]);
    put32(data + 108, offsets[kMessages - 1]);
    put32(data + 112, free_frame);
    put32(data + 116, free_frame);
    put32(data + 120, at); /* data_end */
    put16(data + 130, kFrameHeader);
    put32(index, offsets[0]);
    put32(index + 4, 1);
    put32(index + kEntry, offsets[2]); /* the second message's entry lost */
    put32(index + kEntry + 4, 3);
    snprintf(path, sizeof path, "%s.fbd", name);
    if (!write_file(path, data, at)) return 0;
    snprintf(path, sizeof path, "%s.fbi", name);
    return write_file(path, index, sizeof index);
}

struct Seen {
    unsigned damage, warnings, lines, progress;
};

static void on_finding(void *context, const MaintFinding *f) {
    struct Seen *seen = (struct Seen *)context;
    if (f->kind == MAINT_DAMAGE) ++seen->damage;
    else ++seen->warnings;
}
static void on_line(void *context, const char *line) {
    (void)line;
    ++((struct Seen *)context)->lines;
}
static void on_progress(void *context, uint64_t done, uint64_t total) {
    if (done <= total) ++((struct Seen *)context)->progress;
}

static int16_t check(const char *name, struct Seen *seen) {
    MaintCallbacks callbacks = {on_finding, on_line, on_progress, NULL};
    memset(seen, 0, sizeof *seen);
    callbacks.context = seen;
    return maint_check_area(name, AREA_INDEXED, &callbacks);
}

/* Every message back through the library, in its order, with its text. */
static int messages_kept(const char *name) {
    char text[64];
    MessageHeader header;
    uint32_t n;
    int k, found = 0;
    AreaHandle *area = open_area(name, AREA_MODE_EXISTING, AREA_INDEXED);
    if (area == NULL) return 0;
    for (n = 1; n <= area->msg_count; ++n) {
        MessageHandle *msg = area->operations->open_msg(area, MODE_READ, n);
        memset(text, 0, sizeof text);
        if (msg == NULL) continue;
        if (area->operations->read_msg(msg, &header, 0, sizeof text - 1, text, 0, NULL) != 0xFFFFFFFFu)
            for (k = 0; k < kMessages; ++k) found += strcmp(text, kTexts[k]) == 0;
        area->operations->close_msg(msg);
    }
    k = area->msg_count == kMessages && found == kMessages;
    area->operations->close_area(area);
    return k;
}

int main(int argc, char **argv) {
    LibrarySetup setup;
    MaintCallbacks quiet = {NULL, NULL, NULL, NULL};
    struct Seen seen;
    char name[512], reason[600];
    long before;
    if (argc != 2) return failed("usage: maintenance DIR");
    memset(&setup, 0, sizeof setup);
    setup.version = 1;
    setup.default_zone = 1;
    open_api(&setup);

    snprintf(name, sizeof name, "%s/damaged", argv[1]);
    if (!write_damaged_base(name)) return failed("cannot write the base");
    if (check(name, &seen) != MAINT_DAMAGED || seen.damage == 0 || seen.progress == 0)
        return failed("the damage was not found");
    if (maint_pack_area(name, AREA_INDEXED, &quiet) != MAINT_REFUSED) return failed("a damaged base was packed");

    memset(&seen, 0, sizeof seen);
    quiet.line = on_line;
    quiet.context = &seen;
    if (maint_repair_area(name, AREA_INDEXED, 0, &quiet) != MAINT_DONE || seen.lines == 0)
        return failed("repair");
    if (check(name, &seen) != MAINT_DONE || seen.damage != 0) return failed("damaged after the repair");
    if (!messages_kept(name)) return failed("a message was lost by the repair");

    snprintf(reason, sizeof reason, "%s.fbd", name);
    before = file_size(reason);
    if (maint_pack_area(name, AREA_INDEXED, NULL) != MAINT_DONE) return failed("pack");
    if (file_size(reason) != before - (kFrameHeader + kFreeRoom)) return failed("pack left the free frame");
    if (check(name, &seen) != MAINT_DONE || seen.damage + seen.warnings != 0) return failed("damaged after the pack");
    if (!messages_kept(name)) return failed("a message was lost by the pack");

    /* A directory area is checked but neither repaired nor packed; a
     * missing base says why. */
    if (maint_pack_area(argv[1], AREA_DIRECTORY, NULL) != MAINT_UNSUPPORTED) return failed("pack of a directory");
    snprintf(name, sizeof name, "%s/missing", argv[1]);
    if (maint_check_area(name, AREA_INDEXED, NULL) != MAINT_FAILED ||
        maint_area_refusal(name, AREA_INDEXED, MAINT_READ, reason, sizeof reason) != 1 ||
        strstr(reason, "cannot open") == NULL)
        return failed("a missing base");

    close_api();
    printf("consumer: %s ok\n", library_version());
    return 0;
}
