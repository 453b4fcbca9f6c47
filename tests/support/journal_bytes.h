// The rollback journal's segments as bytes, for tests that change them:
// 48-byte headers (payload size at 40, checksum at 44, the writer's boot id
// at 24) each followed by its payload; the checksum is FNV-1a over the
// header's first 44 bytes and the payload.
#pragma once

#include <string>

namespace testing_support {

// Recomputes every segment's checksum after its bytes were changed.
void resign_journal(std::string &journal);
// Makes every segment look written before a restart of the system.
void journal_from_another_boot(std::string &journal);

} // namespace testing_support
