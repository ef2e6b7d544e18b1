#include "ovusbd/base/fairshare.h"

uint64_t fairPart(uint64_t capacity, uint32_t holders) {
    return capacity / (holders == 0 ? 1 : holders);
}

ShareVerdict judgeShare(const ShareState& s) {
    uint64_t after = s.claimantHolds + s.asking;
    if (s.used <= s.capacity && s.asking <= s.capacity - s.used)
        return after <= s.cap ? ShareVerdict::Take : ShareVerdict::Refuse;
    uint64_t fair = fairPart(s.capacity, s.holders);
    if (after <= fair && s.largestHolds > fair)
        return ShareVerdict::TakeFromLargest;
    return ShareVerdict::Refuse;
}
