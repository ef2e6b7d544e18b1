#include <gtest/gtest.h>

#include "ovusbd/base/fairshare.h"

namespace {

struct ShareCase {
    const char* what;
    ShareState state;
    ShareVerdict verdict;
};

constexpr ShareVerdict kTake = ShareVerdict::Take;
constexpr ShareVerdict kFromLargest = ShareVerdict::TakeFromLargest;
constexpr ShareVerdict kRefuse = ShareVerdict::Refuse;

// capacity, used, holders, claimant holds, largest holds, cap, asking
const ShareCase kCases[] = {
    {"room, under the cap", {896, 10, 2, 5, 5, 112, 1}, kTake},
    {"room, the cap reached", {896, 200, 3, 112, 50, 112, 1}, kRefuse},
    {"room, the last place exactly", {896, 895, 9, 0, 112, 112, 1}, kTake},
    {"a take larger than what is left", {100, 90, 2, 0, 90, 100, 11}, kFromLargest},
    // Ten addresses fill 896 places; an eleventh finds it full.
    {"full, a newcomer", {896, 896, 11, 0, 90, 112, 1}, kFromLargest},
    {"full, a newcomer up to its fair part", {896, 896, 11, 80, 90, 112, 1}, kFromLargest},
    {"full, a newcomer at its fair part", {896, 896, 11, 81, 90, 112, 1}, kRefuse},
    {"full, the largest at its fair part", {896, 896, 11, 0, 81, 112, 1}, kRefuse},
    {"full, the largest one over its fair part", {896, 896, 11, 0, 82, 112, 1}, kFromLargest},
    {"full, one holder takes nothing from itself", {64, 64, 1, 64, 0, 64, 1}, kRefuse},
    {"full, a large ask past the fair part", {100, 100, 2, 0, 100, 100, 51}, kRefuse},
    {"full, a large ask within it", {100, 100, 2, 0, 100, 100, 50}, kFromLargest},
    {"over-full counts as full", {100, 120, 2, 0, 120, 100, 1}, kFromLargest},
    {"no holders counted", {10, 10, 0, 0, 10, 10, 1}, kRefuse},
    // TLS handshake places: 64, 8 per source. Sixteen sources that reopen
    // every dropped connection hold 4 each; a genuine client's source none.
    {"handshakes, room within the cap", {64, 40, 6, 7, 8, 8, 1}, kTake},
    {"handshakes, room, the cap reached", {64, 40, 6, 8, 8, 8, 1}, kRefuse},
    {"handshakes full, a newcomer among sixteen", {64, 64, 17, 0, 4, 8, 1}, kFromLargest},
    {"handshakes full, a trickler at its fair part", {64, 64, 16, 4, 5, 8, 1}, kRefuse},
    {"handshakes full, a trickler under it", {64, 64, 16, 3, 5, 8, 1}, kFromLargest},
    {"handshakes full, one place each", {64, 64, 65, 0, 1, 8, 1}, kRefuse},
};

TEST(FairShare, Verdicts) {
    for (const ShareCase& c : kCases)
        EXPECT_EQ(judgeShare(c.state), c.verdict) << c.what;
}

// However the two alternate, once the claimant took from the largest it
// no longer qualifies for the other's places and the other cannot take
// them back: no ping-pong.
TEST(FairShare, TakesSettle) {
    const uint64_t capacity = 896;
    for (uint64_t a = 1; a <= capacity; ++a) {
        uint64_t b = capacity - a;
        ShareState claimB{capacity, capacity, 2, b, a, capacity, 1};
        if (judgeShare(claimB) != kFromLargest)
            continue;
        ShareState claimA{capacity, capacity, 2, a - 1, b + 1, capacity, 1};
        EXPECT_EQ(judgeShare(claimA), kRefuse) << a;
    }
}

TEST(FairShare, FairPart) {
    EXPECT_EQ(fairPart(896, 11), 81u);
    EXPECT_EQ(fairPart(64, 0), 64u);
    EXPECT_EQ(fairPart(5, 8), 0u);
}

}  // namespace
