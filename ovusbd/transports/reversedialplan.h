// When each entry of the reverse-client list is dialled, as a pure state
// machine: the time is passed in, the dialler does the dialling.
//
// Every entry has its own turn: due at once when it first appears, then
// periodMs after its last dial ended, and never dialled twice at once. The
// administrator's entries (the list as config.ini held it at start) and the
// entries clients added since are two origins, each with its own bound on
// dials at once: however slow the clients' entries are (addresses that drop
// every packet, names whose DNS never answers), they wait only for each
// other, and the administrator's entries keep their own period. Within an
// origin, entries whose last dial failed come after the others.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum ReverseEntryOrigin : uint8_t {
    kReverseEntryAdministrator = 0,
    kReverseEntryClient = 1,
};
constexpr size_t kReverseEntryOrigins = 2;

struct ReverseDialEntry {
    std::string text;  // host[:port] as listed
    ReverseEntryOrigin origin;
    bool listed;       // in the list as last seen
    bool dialling;     // a dial of it runs
    bool failedLast;   // its last dial made no client
    int64_t dueMs;     // monotonic
};

struct ReverseDialPlan {
    std::vector<ReverseDialEntry> entries;  // in the order they first appeared
    std::vector<std::string> administrator; // the entries of config.ini at start
    int64_t periodMs;
    uint32_t maxDials[kReverseEntryOrigins];
    uint32_t dialling[kReverseEntryOrigins];
};

// administratorList: the list value at start (null or empty: none).
void initReverseDialPlan(ReverseDialPlan* plan, const char* administratorList, int64_t periodMs,
                         uint32_t maxAdministratorDials, uint32_t maxClientDials);

// The entries of a list value: split at ',', empty items skipped.
std::vector<std::string> splitReverseList(const char* list);

// The list as it stands now (null: no list). New entries are due at once;
// an entry no longer listed is forgotten, once its dial (if one runs) ends.
void updateReverseDialPlan(ReverseDialPlan* plan, const char* list, int64_t nowMs);

// The entries to dial now: due, not dialling, within their origin's bound,
// in order (per origin: not failed last time first, then list order). Each
// is marked dialling; the dialler reports its end with finishReverseDial.
std::vector<ReverseDialEntry> takeDueReverseDials(ReverseDialPlan* plan, int64_t nowMs);

// A dial of the entry ended (connected: it made a client, or the entry
// was already connected). It is due again periodMs from now.
void finishReverseDial(ReverseDialPlan* plan, const std::string& text, bool connected, int64_t nowMs);

// The earliest time an entry could be taken (not dialling, its origin
// below its bound), or INT64_MAX when none: until then only the end of a
// dial can change what is due.
int64_t nextReverseDialDue(const ReverseDialPlan* plan);
