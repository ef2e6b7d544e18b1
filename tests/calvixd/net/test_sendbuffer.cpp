// The bounds of what waits unsent on session connections, as rules on
// sizes and a test clock, and the buffer that counts its bytes into the
// server's sum.
#include <gtest/gtest.h>

#include "calvixd/net/sendbuffer.h"

namespace {

UnsentLimits Limits()
{
    UnsentLimits limits;
    limits.cap = 100;
    limits.connection = 1000;
    limits.total = 5000;
    limits.behindMs = 300;
    return limits;
}

TEST(UnsentBounds, RecordsAreTakenUntilAConnectionOrTheSumIsFull)
{
    struct Case {
        const char* what;
        size_t held, size;
        uint64_t total;
        uint32_t holders;
        bool behind;
        UnsentVerdict verdict;
    } cases[] = {
        {"empty", 0, 10, 0, 0, false, UnsentVerdict::Take},
        {"up to the connection's bound", 990, 10, 990, 1, true, UnsentVerdict::Take},
        {"one past it", 991, 10, 991, 1, true, UnsentVerdict::OverConnection},
        {"one past it, keeping up", 991, 10, 991, 1, false, UnsentVerdict::OverConnection},
        {"a record larger than the bound", 0, 1001, 0, 0, false, UnsentVerdict::OverConnection},
        {"a huge record", 10, SIZE_MAX, 10, 1, false, UnsentVerdict::OverConnection},
        // The sum is full: a connection that keeps up still takes it, also
        // when this turn's records have taken it past the cap...
        {"keeping up, sum full", 100, 10, 5000, 10, false, UnsentVerdict::Take},
        {"keeping up, this turn's records past the cap", 500, 10, 9000, 10, false, UnsentVerdict::Take},
        // ...one that is behind is ended when it holds more than its equal
        // share of the sum (5000 / holders)...
        {"behind, sum full, alone", 101, 10, 4991, 1, true, UnsentVerdict::Take},
        {"behind, sum full, over its share", 501, 10, 4991, 10, true, UnsentVerdict::OverTotal},
        {"behind, sum full, at its share", 490, 10, 4991, 10, true, UnsentVerdict::Take},
        {"behind, sum full, one past its share", 491, 10, 4991, 10, true, UnsentVerdict::OverTotal},
        {"behind, sum just fits", 900, 10, 4990, 10, true, UnsentVerdict::Take},
        {"behind and over its bound", 995, 10, 9000, 10, true, UnsentVerdict::OverConnection},
        // ...so a slow reader beside many that do not read keeps its session.
        {"behind a little among many holding much", 200, 10, 6000, 12, true, UnsentVerdict::Take},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JudgeRecord(Limits(), c.held, c.size, c.total, c.holders, c.behind), c.verdict) << c.what;
}

TEST(UnsentBounds, BehindPastTheDeadlineOnTheTestClock)
{
    struct Step {
        size_t held;
        uint32_t now;
        bool ended;
        bool behind;
    };
    const uint32_t wrap = 0xFFFFFF00u;
    const Step steps[] = {
        {100, 0, false, false},      // at the cap: not behind
        {101, 10, false, true},      // behind from 10
        {500, 310, false, true},     // 300 ms: not past the deadline yet
        {50, 311, false, false},     // caught up: the deadline starts again
        {200, 400, false, true},     // behind from 400
        {200, 701, true, true},      // past it
        {200, wrap, false, true},    // (a new connection) behind from the wrap
        {200, wrap + 300, false, true},
        {200, wrap + 301, true, true}, // across the wrap of the tick
    };
    bool behind = false;
    uint32_t since = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& s = steps[i];
        if (s.now == wrap)
            behind = false;
        EXPECT_EQ(BehindTooLong(Limits(), s.held, s.now, &behind, &since), s.ended) << "step " << i;
        EXPECT_EQ(behind, s.behind) << "step " << i;
    }
}

// Behind: over the cap, or, with many holding something, over an equal
// share of the sum, so that those that are not behind hold no more than
// the sum together.
TEST(UnsentBounds, BehindIsOverTheCapOrAnEqualShare)
{
    struct Case {
        size_t heldBefore;
        uint32_t holders;
        bool behind;
    } cases[] = {
        {100, 1, false},  {101, 1, true},    // the cap
        {100, 50, false}, {101, 50, true},   // 5000 / 50: the share is the cap
        {50, 100, false}, {51, 100, true},   // the share below the cap
        {0, 10000, false}, {1, 10000, true}, // a share of nothing
        {101, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsBehind(Limits(), c.heldBefore, c.holders), c.behind) << c.heldBefore << " of " << c.holders;
}

// What the kernel holds for the connection's socket counts with the bytes
// waiting here, in the sum and in the holders, until the buffer goes.
TEST(SendBuffer, WhatTheKernelHoldsCountsWithItsBytes)
{
    UnsentSum sum;
    {
        CSendBuffer a(&sum);
        a.SetKernelHeld(4608);
        EXPECT_EQ(sum.bytes.load(), 4608u);
        EXPECT_EQ(sum.holders.load(), 1u);
        EXPECT_TRUE(a.Empty()) << "nothing waits here";
        a.Append("abcd", 4);
        EXPECT_EQ(a.Held(), 4612u);
        EXPECT_EQ(sum.bytes.load(), 4612u);
        EXPECT_EQ(sum.holders.load(), 1u);
        a.Consume(4);
        a.SetKernelHeld(9000);
        EXPECT_EQ(sum.bytes.load(), 9000u);
        a.Clear();
        EXPECT_EQ(sum.bytes.load(), 9000u) << "the kernel still holds it";
        CSendBuffer b(std::move(a));
        EXPECT_EQ(sum.bytes.load(), 9000u);
        EXPECT_EQ(a.Held(), 0u);
        b.SetKernelHeld(0);
        EXPECT_EQ(sum.bytes.load(), 0u);
        EXPECT_EQ(sum.holders.load(), 0u);
        b.SetKernelHeld(100);
        CSendBuffer c(&sum);
        c.SetKernelHeld(50);
        EXPECT_EQ(sum.holders.load(), 2u);
        c = std::move(b);
        EXPECT_EQ(sum.bytes.load(), 100u) << "the buffer moved over drops what it held";
        EXPECT_EQ(sum.holders.load(), 1u);
    }
    EXPECT_EQ(sum.bytes.load(), 0u) << "destroyed buffers give the kernel's part back too";
    EXPECT_EQ(sum.holders.load(), 0u);
}

TEST(SendBuffer, CountsItsBytesIntoTheSumWhileItHoldsThem)
{
    UnsentSum sum;
    {
        CSendBuffer a(&sum);
        std::vector<uint8_t> bytes(1000);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i);
        a.Append(bytes.data(), bytes.size());
        EXPECT_EQ(sum.bytes.load(), 1000u);
        EXPECT_EQ(sum.holders.load(), 1u);
        a.Consume(300);
        EXPECT_EQ(sum.bytes.load(), 700u);
        EXPECT_EQ(a.Size(), 700u);
        EXPECT_EQ(a.Data()[0], static_cast<uint8_t>(300));
        a.Consume(400); // past half: the sent bytes are dropped
        EXPECT_EQ(a.Data()[0], static_cast<uint8_t>(700));
        a.Append(bytes.data(), 10);
        EXPECT_EQ(sum.bytes.load(), 310u);
        EXPECT_EQ(a.Data()[300], 0);

        CSendBuffer b(std::move(a));
        EXPECT_EQ(sum.bytes.load(), 310u) << "a move neither adds nor drops";
        EXPECT_TRUE(a.Empty());
        CSendBuffer c(&sum);
        c.Append(bytes.data(), 5);
        EXPECT_EQ(sum.holders.load(), 2u);
        c = std::move(b);
        EXPECT_EQ(sum.bytes.load(), 310u) << "the buffer moved over drops what it held";
        EXPECT_EQ(sum.holders.load(), 1u);
        c.Consume(10000);
        EXPECT_TRUE(c.Empty());
        EXPECT_EQ(sum.bytes.load(), 0u);
        EXPECT_EQ(sum.holders.load(), 0u);
        c.Append(bytes.data(), 20);
        b.Append(bytes.data(), 7); // a moved-from buffer still counts into its sum
        EXPECT_EQ(sum.bytes.load(), 27u);
        EXPECT_EQ(sum.holders.load(), 2u);
    }
    EXPECT_EQ(sum.bytes.load(), 0u) << "destroyed buffers give their bytes back";
    EXPECT_EQ(sum.holders.load(), 0u);
    CSendBuffer uncounted;
    uncounted.Append("x", 1);
    EXPECT_EQ(uncounted.Size(), 1u);
}

} // namespace
