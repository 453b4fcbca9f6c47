// The purge walk over one open area, shared by vesprill and `tessaly
// purge`: every number from 1 to the area's highest, which deletions may
// lower; a message that holds a pattern is deleted and the same number
// tested again (in an indexed base the next message has moved down onto it).
// How a message is tested and what is said about it are the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "prog/purge/config.h"
#include "tessaly/tessaly.h"

namespace purge {

// An area of the configuration as the library takes it: a name marked
// "jam" is the JAM base of that name as written, "$NAME" the indexed base
// NAME, any other name the directory area of that name.
struct AreaSpec {
    const char *name; // as the area line writes it, without the "$" of an indexed base
    std::uint16_t type; // AREA_JAM, AREA_INDEXED or AREA_DIRECTORY
};
AreaSpec parse_area_spec(const ConfigArea &area);

// What a message was found to hold: the text the purge reports (a header
// field or a pattern) and the message's header fields, each as the caller
// reports it (vesprill as stored, the toolkit in UTF-8).
struct Finding {
    std::string text;
    std::string from, to, subject;
};

enum class Tested {
    absent,  // no message of that number (or it cannot be opened)
    kept,    // holds no pattern, or cannot be read: it stays
    matches, // holds a pattern: finding says which
};

// The test of one message, the caller's: vesprill's by bytes, the toolkit's
// by characters. It must leave no message open.
class MessageTest {
public:
    virtual ~MessageTest() = default;
    [[nodiscard]] virtual Tested test(AreaHandle *area, std::uint32_t n, Finding &finding) = 0;
};

struct AreaCounts {
    std::uint32_t kept = 0;
    std::uint32_t deleted = 0; // in a dry run, those a real run would delete
    std::uint32_t failed = 0;  // held a pattern, but the kill failed
};

// What the purge tells as it goes; every event is optional. The walk sends
// the message events, each program's run the area events around it.
class Report {
public:
    virtual ~Report() = default;
    virtual void cannot_open(const AreaSpec & /*spec*/) {}
    virtual void area_start(const AreaSpec & /*spec*/, const AreaHandle & /*area*/) {}
    // The walk is at number n (a progress display, a read-ahead follow it).
    virtual void reached(std::uint32_t /*n*/) {}
    virtual void kept(std::uint32_t /*n*/) {}
    // n as the purge numbers it: in a dry run of an indexed base, the number
    // the real run would give it after the deletions before it.
    virtual void deleted(std::uint32_t /*n*/, const Finding & /*finding*/) {}
    virtual void not_deleted(std::uint32_t /*n*/, const Finding & /*finding*/) {}
    virtual void area_end(const AreaSpec & /*spec*/, const AreaCounts & /*counts*/) {}
};

struct WalkOptions {
    bool dry_run = false; // test and report, delete nothing
};

// Walks the open area (locked or not: a kill refuses a number that has come
// to name another message meanwhile). counts.failed: the kills that failed.
[[nodiscard]] AreaCounts walk_area(AreaHandle *area, MessageTest &test, Report &report,
                                   const WalkOptions &options = {});

} // namespace purge
