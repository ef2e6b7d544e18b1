/*
 * Applies the share rule in a fixed order: room left, then the ceiling, then the fair part, which
 * is raised to leastFair.
 */
#include "ovusbd/base/fairshare.h"

uint64_t fairPart(uint64_t capacity, uint32_t holders) {
    return capacity / (holders == 0 ? 1 : holders);
}

namespace {

// holds + asking <= limit, without a sum that a peer's size could wrap.
bool within(uint64_t holds, uint64_t asking, uint64_t limit) {
    // Testing asking first keeps limit - asking from wrapping: holds 3, asking 2 and limit 4 fail
    // because 3 > 2.
    return asking <= limit && holds <= limit - asking;
}

}  // namespace

ShareVerdict judgeShare(const ShareState& s) {
    if (within(s.used, s.asking, s.capacity))
        return within(s.claimantHolds, s.asking, s.cap) ? ShareVerdict::Take : ShareVerdict::Refuse;
    uint64_t fair = fairPart(s.capacity, s.holders);
    if (fair < s.leastFair)
        fair = s.leastFair;
    if (s.ceiling != 0 && !within(s.used, s.asking, s.ceiling))
        return ShareVerdict::Refuse;
    if (within(s.claimantHolds, s.asking, fair) && s.largestHolds > fair)
        return ShareVerdict::TakeFromLargest;
    return ShareVerdict::Refuse;
}
