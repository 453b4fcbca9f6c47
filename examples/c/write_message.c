/* Writes one message into an indexed base, creating the base when it does
 * not exist yet, and reads its subject back.
 *
 *   write_message [AREA]     (default: "example", giving example.fbd and
 *                             example.fbi; -h or --help: this usage; any
 *                             other argument starting with '-' is refused,
 *                             so that no mistyped option becomes a base)
 */
#include <stdio.h>
#include <string.h>

#include "tessaly/tessaly.h"

static const char usage[] = "usage: write_message [AREA]\n";

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "example";
    LibrarySetup setup;
    AreaHandle *area;
    MessageHandle *msg;
    MessageHeader header;
    const char *text = "Hello from the example.\r";
    /* Control information: kludge lines, each starting with 0x01. */
    const char *control = "\001MSGID: 1:2/3 12345678";
    int status = 0;

    if (argc == 2 && (strcmp(path, "-h") == 0 || strcmp(path, "--help") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc > 2 || path[0] == '-' || path[0] == '\0') {
        fputs(usage, stderr);
        return 2;
    }

    memset(&setup, 0, sizeof setup);
    setup.version = 1;
    setup.default_zone = 1;
    if (open_api(&setup) != 0) return 1;

    area = open_area(path, AREA_MODE_OPEN_OR_CREATE, AREA_INDEXED);
    if (area == NULL) {
        printf("cannot open %s (error %u)\n", path, (unsigned)lib_error);
        return 1;
    }

    memset(&header, 0, sizeof header);
    strcpy(header.from, "Example Writer");
    strcpy(header.to, "All");
    strcpy(header.subject, "A first message");
    header.origin.zone = 1;
    header.origin.net = 2;
    header.origin.node = 3;

    /* Number 0 with MODE_CREATE: a new message after the last one. */
    msg = area->operations->open_msg(area, MODE_CREATE, 0);
    /* One call places the message: header, control information (its count
     * may exceed the string; the terminator is stored with it) and the text,
     * whose total length is given so that room is made for all of it. */
    if (msg == NULL ||
        area->operations->write_msg(msg, 0, &header, text, (uint32_t)strlen(text),
                                    (uint32_t)strlen(text), (uint32_t)strlen(control) + 1,
                                    control) != 0) {
        printf("cannot write (error %u)\n", (unsigned)lib_error);
        if (msg != NULL) area->operations->close_msg(msg);
        area->operations->close_area(area);
        close_api();
        return 1;
    }
    area->operations->close_msg(msg);

    /* Read the header of the last message back: a text count of 0 reads
     * the header alone. read_msg returns the text bytes placed, all ones
     * on failure. */
    msg = area->operations->open_msg(area, MODE_READ, area->msg_count);
    if (msg == NULL || area->operations->read_msg(msg, &header, 0, 0, NULL, 0, NULL) == 0xFFFFFFFFu) {
        printf("cannot read it back (error %u)\n", (unsigned)lib_error);
        status = 1;
    } else {
        printf("%s now holds %lu messages; the last is \"%s\"\n", path,
               (unsigned long)area->msg_count, header.subject);
    }
    if (msg != NULL) area->operations->close_msg(msg);
    area->operations->close_area(area);
    close_api();
    return status;
}
