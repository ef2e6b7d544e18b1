/*
 * Checks choosePlaceVictim against a table of cases. Each case gives candidates in the order they
 * connected and a minimum idle time. It expects the array index of the client that gives up its
 * place, or -1 when no candidate qualifies.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ovusbd/clients/placechoice.h"

namespace {

struct ChoiceCase {
    const char* what;
    std::vector<PlaceCandidate> candidates;  // in the order they connected
    // Threshold a candidate's idle value must reach. With 5, an idle value of 5 qualifies and 4
    // does not.
    int64_t minIdle;
    // Expected index into candidates, or -1. On equal idle times the lower index wins: with 4 and
    // 4 the case expects 0.
    int chosen;
};

TEST(PlaceChoice, TheClientIdleLongestThatHoldsNoDeviceGoes) {
    const ChoiceCase cases[] = {
        {"none", {}, 0, -1},
        {"the one idle longest", {{1, false, false, 3}, {2, false, false, 9}, {3, false, false, 5}}, 0, 1},
        {"equals: the oldest", {{1, false, false, 4}, {2, false, false, 4}}, 0, 0},
        {"a client holding a device never goes", {{1, true, false, 60}, {2, false, false, 1}}, 0, 1},
        {"every client holds a device", {{1, true, false, 60}, {2, true, false, 60}}, 0, -1},
        {"one being removed is not counted", {{1, false, true, 60}, {2, false, false, 2}}, 0, 1},
        {"a neighbour goes only once idle long enough", {{1, false, false, 4}, {2, false, false, 2}}, 5, -1},
        {"idle exactly long enough", {{1, false, false, 5}, {2, false, false, 2}}, 5, 0},
        {"a client at work keeps its place", {{1, false, false, 0}, {2, false, false, 7}}, 5, 1},
    };
    for (const ChoiceCase& c : cases) {
        EXPECT_EQ(choosePlaceVictim(c.candidates.data(), c.candidates.size(), c.minIdle), c.chosen) << c.what;
    }
}

}  // namespace
