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

// Memory inside one source: 32 MiB the source's share, 8 MiB a client's,
// a quarter more past the share, a fair part at least 2 MiB. Memory is not
// taken back, so past the share a take goes over it up to the ceiling.
constexpr uint64_t MiB = uint64_t(1) << 20;
const ShareCase kMemoryCases[] = {
    // capacity, used, holders, claimant, largest, cap, asking, least fair, ceiling
    {"below the share", {32 * MiB, 20 * MiB, 3, 1 * MiB, 9 * MiB, 8 * MiB, 1 * MiB, 2 * MiB, 40 * MiB}, kTake},
    // Four stalled 9 MiB frames and a reader of 1 MiB frames: fair 6.4 MiB.
    {"past the share, a reader", {32 * MiB, 36 * MiB, 5, 0, 9 * MiB, 8 * MiB, 1 * MiB + 41, 2 * MiB, 40 * MiB},
     kFromLargest},
    {"past the share, another 9 MiB frame", {32 * MiB, 36 * MiB, 5, 0, 9 * MiB, 8 * MiB, 9 * MiB, 2 * MiB, 40 * MiB},
     kRefuse},
    {"past the share, up to the ceiling", {32 * MiB, 39 * MiB, 5, 0, 9 * MiB, 8 * MiB, 1 * MiB, 2 * MiB, 40 * MiB},
     kFromLargest},
    {"past the share, one past the ceiling", {32 * MiB, 39 * MiB, 5, 0, 9 * MiB, 8 * MiB, 1 * MiB + 1, 2 * MiB, 40 * MiB},
     kRefuse},
    {"many holders: the least fair part", {32 * MiB, 33 * MiB, 100, 0, 9 * MiB, 8 * MiB, 2 * MiB, 2 * MiB, 40 * MiB},
     kFromLargest},
    {"many holders: past the least fair part",
     {32 * MiB, 33 * MiB, 100, 0, 9 * MiB, 8 * MiB, 2 * MiB + 1, 2 * MiB, 40 * MiB}, kRefuse},
    {"a huge ask does not wrap", {32 * MiB, 33 * MiB, 5, 1, 9 * MiB, 8 * MiB, UINT64_MAX, 2 * MiB, 40 * MiB}, kRefuse},
};

TEST(FairShare, Verdicts) {
    for (const ShareCase& c : kCases)
        EXPECT_EQ(judgeShare(c.state), c.verdict) << c.what;
    for (const ShareCase& c : kMemoryCases)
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
