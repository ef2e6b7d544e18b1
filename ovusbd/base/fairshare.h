// One rule for every scarce thing peers share: client places, TLS handshake
// places, memory, usbfs memory. While there is room, a holder takes up to
// its cap. Once everything is taken, a claimant that would still hold no
// more than a fair part (what there is divided among the holders, the
// claimant counted) takes from the holder that holds the most, provided
// that one holds more than a fair part; otherwise it is refused. The
// holders are sources (an IPv4 address, an IPv6 /64) for what crowds of
// addresses compete for, and the clients of one source inside that
// source's part. So a crowd of sources cannot shut out another source, and
// a crowd behind one address cannot shut out its neighbour.
//
// Memory cannot be taken back from a holder: there "take from the largest"
// means going past capacity, up to a ceiling, while the largest waits
// until it is within its part again.
//
// Pure: the caller counts, and picks within the largest holder what is
// taken (the oldest place that holds nothing a client would lose, say).
// After a take from the largest the claimant holds at most a fair part and
// the largest at least one, so the two never take from each other in turn.
#pragma once

#include <stdint.h>

// capacity divided among holders (taken as 1 when 0), rounded down.
uint64_t fairPart(uint64_t capacity, uint32_t holders);

struct ShareState {
    uint64_t capacity;       // all there is
    uint64_t used;           // held by all holders together
    uint32_t holders;        // holders holding any, the claimant counted even when it holds none
    uint64_t claimantHolds;  // what the claimant holds now
    uint64_t largestHolds;   // what the holder that holds the most, other than the claimant, holds
    uint64_t cap;            // most one holder may hold while there is room
    uint64_t asking;         // what the claimant asks for (1 for a place)
    // A fair part is never less than this (memory: so that one frame still
    // fits however many hold a little). 0 for places.
    uint64_t leastFair = 0;
    // Not 0: a take from the largest that takes nothing away from it (memory,
    // where the largest is only made to wait) must leave used within this.
    // 0 for places, where the largest gives up the place it held.
    uint64_t ceiling = 0;
};

enum class ShareVerdict {
    Take,             // there is room within the claimant's cap
    TakeFromLargest,  // full: the claimant is within a fair part, the largest holder over it
    Refuse,
};

ShareVerdict judgeShare(const ShareState& state);
