// The bounds for peers from the process's limits and the descriptors it
// holds, and the share of one source: a table with rows at the edges.
#include <gtest/gtest.h>

#include "calvixd/net/peerlimits.h"

namespace {

constexpr uint64_t NONE = NO_PROCESS_LIMIT;

TEST(PeerLimits, ConnectionsComeFromTheDescriptorsThatAreFree)
{
    struct Case {
        const char* what;
        uint64_t openFiles, openDescriptors;
        uint32_t connections, perSource;
    } cases[] = {
        // ulimit -n 64 with 16 held: 48 free, 16 kept.
        {"ulimit 64", 64, 16, 32, 8},
        {"ulimit 100", 100, 18, 66, 16},
        {"ulimit 1024", 1024, 20, 876, 219},
        // An eighth of the limit is kept once it is more than 16.
        {"eighth of 4096", 4096, 16, 3568, 892},
        // Headroom down to 8 to make room for one client.
        {"room for one client only", 30, 16, 2, 2},
        {"exactly room for one client", 26, 16, 2, 2},
        {"one short of a client", 25, 16, 0, 0},
        {"more held than the limit", 20, 30, 0, 0},
        {"no limit", NONE, 16, 65535, 16383},
        {"huge limit", uint64_t(1) << 40, 16, 65535, 16383},
    };
    for (const Case& c : cases) {
        PeerLimits limits = PeerLimitsFor({c.openFiles, NONE, NONE, c.openDescriptors});
        EXPECT_EQ(limits.connections, c.connections) << c.what;
        EXPECT_EQ(limits.perSource, c.perSource) << c.what;
    }
    EXPECT_EQ(DescriptorsToServeAClient(16), 26u);
}

TEST(PeerLimits, ThreadsKeepAnEighthOrSixtyFourTwoPerPeer)
{
    struct Case {
        uint64_t processes, kernelThreads;
        uint32_t threads;
    } cases[] = {
        {NONE, NONE, 65535}, {1024, NONE, 448}, {NONE, 1024, 448}, {100, 200, 18}, {64, NONE, 1}, {20, NONE, 1},
        {uint64_t(1) << 32, NONE, 65535},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeerLimitsFor({NONE, c.processes, c.kernelThreads, 0}).threads, c.threads)
            << c.processes << " " << c.kernelThreads;
}

TEST(PeerLimits, SourceShareIsAQuarterAndAClientAtLeast)
{
    struct Case {
        uint32_t connections, share;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {8, 2}, {11, 2}, {12, 3}, {32, 8}, {880, 220}, {65535, 16383}};
    for (const Case& c : cases)
        EXPECT_EQ(SourceShare(c.connections), c.share) << c.connections;
}

} // namespace
