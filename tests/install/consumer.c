/* A program built against an installed tessaly only: it checks that the
 * headers and the library it runs with agree, reads lib_error across the
 * library's boundary, and writes and reads back one message in each storage
 * kind under the directory it is given.
 *
 *   consumer DIR        prints "consumer: VERSION ok" and exits 0 on success
 */
#include <stdio.h>
#include <string.h>

#include <tessaly/tessaly.h>

static int failed(const char *what) {
    printf("consumer: %s (lib_error %u)\n", what, (unsigned)lib_error);
    return 1;
}

/* Writes one message into a new area of the given type and reads it back;
 * returns the number it was given, 0 on failure. */
static uint32_t write_and_read(const char *path, uint16_t type) {
    const char *text = "Written by the installed library.\r";
    MessageHeader header;
    MessageHandle *msg;
    uint32_t number = 0;
    AreaHandle *area = open_area(path, AREA_MODE_CREATE, type);
    if (area == NULL) return 0;

    memset(&header, 0, sizeof header);
    strcpy(header.from, "Consumer");
    strcpy(header.to, "All");
    strcpy(header.subject, "installed");
    if (date_text_to_stamp("20 Dec 26  10:00:00", &header.date_written) != 0) return 0;
    msg = area->operations->open_msg(area, MODE_CREATE, 0);
    if (msg == NULL ||
        area->operations->write_msg(msg, 0, &header, text, (uint32_t)strlen(text),
                                    (uint32_t)strlen(text), 0, NULL) != 0)
        return 0;
    area->operations->close_msg(msg);
    area->operations->close_area(area);

    area = open_area(path, AREA_MODE_EXISTING, type);
    if (area == NULL) return 0;
    msg = area->operations->open_msg(area, MODE_READ, area->highest_msg);
    if (msg != NULL) {
        char date[20];
        memset(&header, 0, sizeof header);
        if (area->operations->read_msg(msg, &header, 0, 0, NULL, 0, NULL) != 0xFFFFFFFFu &&
            strcmp(header.subject, "installed") == 0 &&
            strcmp(stamp_to_date_text(&header.date_written, date), "20 Dec 26  10:00:00") == 0)
            number = area->highest_msg;
        area->operations->close_msg(msg);
    }
    area->operations->close_area(area);
    return number;
}

int main(int argc, char **argv) {
    LibrarySetup setup;
    char path[512];
    if (argc != 2) return failed("usage: consumer DIR");
    if (strcmp(library_version(), TESSALY_VERSION_STRING) != 0) return failed("version differs");

    memset(&setup, 0, sizeof setup);
    setup.version = 1;
    setup.default_zone = 1;
    open_api(&setup);

    snprintf(path, sizeof path, "%s/no such area", argv[1]);
    lib_error = LIB_OK;
    if (open_area(path, AREA_MODE_EXISTING, AREA_DIRECTORY) != NULL || lib_error != LIB_NOT_FOUND)
        return failed("a missing area was not reported");

    /* An echo area: the first message gets number 2, never 1. */
    snprintf(path, sizeof path, "%s/netmail", argv[1]);
    if (write_and_read(path, AREA_DIRECTORY | AREA_ECHO) != 2) return failed("directory area");
    snprintf(path, sizeof path, "%s/general", argv[1]);
    if (write_and_read(path, AREA_INDEXED) != 1) return failed("indexed base");

    close_api();
    printf("consumer: %s ok\n", library_version());
    return 0;
}
