// Read-ahead on Windows: none. The system's cache manager reads ahead
// within a file; across small files the program reads as it would without.
#include "platform/read_ahead.h"

namespace tessaly::platform {

struct ReadAhead {};

ReadAhead *start_read_ahead(const char *, std::vector<std::string>, std::size_t) { return nullptr; }
void read_ahead_reached(ReadAhead *, std::size_t) {}
void stop_read_ahead(ReadAhead *) {}

} // namespace tessaly::platform
