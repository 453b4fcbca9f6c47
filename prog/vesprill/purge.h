// The purge run: every configured area is opened, walked by message number,
// and every message holding one of the area's patterns is deleted.
#pragma once

#include "prog/purge/config.h"
#include "tessaly/tessaly.h"

// Starts the message-base library; 0, or -1 when it would not start.
int start_library();
void stop_library();

// Opens, locks, walks and closes one configured area.
void scan_area(const ConfigArea *area);

// Tests every message of the open area from number 1 to its highest number
// and deletes those that match.
void scan_messages(const ConfigArea *config, AreaHandle *area);

// The string to report for the first pattern (in list order) found in one of
// its fields, To, From and Subject tested before the text; null when nothing
// matches. text must end with a zero byte.
const char *match_message(const ConfigArea *config, const MessageHeader *header, const char *text);
