// The memory budget: its rules as tables, its accounts (client inside
// source inside the total), the waits of a take, the cache and the messages
// that charge it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ovusbd/protocol/largebuffers.h"
#include "ovusbd/protocol/memorybudget.h"
#include "ovusbd/protocol/message.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t MiB = uint64_t(1) << 20;

TEST(MemoryRules, DefaultBudgetIsAQuarterOfTheMachineWithinBounds) {
    struct Case {
        uint64_t physical, budget;
    };
    const Case cases[] = {
        {0, 32 * MiB},                // unknown: the floor
        {64 * MiB, 32 * MiB},         // small machines: the floor
        {128 * MiB, 32 * MiB},
        {200 * MiB, 50 * MiB},
        {512 * MiB, 128 * MiB},       // 512 MiB lends clients 128 MiB
        {1024 * MiB, 256 * MiB},
        {1028 * MiB, 256 * MiB},      // the ceiling
        {uint64_t(23) << 30, 256 * MiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(defaultMemoryBudget(c.physical), c.budget) << c.physical;
    }
    const MemoryLimits limits = memoryLimitsFor(128 * MiB);
    EXPECT_EQ(limits.total, 128 * MiB);
    EXPECT_EQ(limits.sourceShare, 64 * MiB);
    EXPECT_EQ(limits.clientShare, 32 * MiB);
    EXPECT_EQ(limits.ceiling, 160 * MiB);
}

TEST(MemoryRules, EachLevelAdmitsWhileBelowItsLimitClientFirst) {
    const MemoryLimits limits{100, 50, 25};
    struct Case {
        const char* what;
        MemoryHeld held;
        MemoryVerdict verdict;
    };
    using V = MemoryVerdict;
    const Case cases[] = {
        {"nothing held", {0, 0, 0}, V::Take},
        {"each one below", {99, 49, 24}, V::Take},
        {"client at its share", {30, 25, 25}, V::WaitForClient},
        {"client past its share", {60, 40, 40}, V::WaitForClient},
        {"source at its share, client below", {50, 50, 10}, V::WaitForSource},
        {"total at its limit, the rest below", {100, 20, 10}, V::WaitForTotal},
        {"all full: the client's own share first", {100, 50, 25}, V::WaitForClient},
        {"source and total full", {100, 50, 0}, V::WaitForSource},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judgeMemory(limits, c.held), c.verdict) << c.what;
    }
}

// Past the total, a client still takes what keeps it within an equal share
// of it (at least a quarter of the room up to the ceiling), and everyone
// within the ceiling: thirty clients that do not read, each from its own
// address, cannot lock out one that reads and asks for little.
TEST(MemoryRules, PastTheTotalOnlyClientsUnderAnEqualShareTake) {
    const MemoryLimits limits = memoryLimitsFor(100);
    EXPECT_EQ(limits.ceiling, 125u);
    struct Case {
        const char* what;
        MemoryHeld held;
        MemoryVerdict verdict;
    };
    using V = MemoryVerdict;
    const Case cases[] = {
        {"total reached, alone and at the share", {100, 25, 25, 1}, V::WaitForClient},
        {"total reached, client below its equal share", {100, 9, 9, 10}, V::Take},
        {"total reached, client at its equal share", {100, 10, 10, 10}, V::WaitForTotal},
        {"total reached, nothing held yet", {110, 0, 0, 30}, V::Take},
        {"ceiling reached", {125, 0, 0, 30}, V::WaitForTotal},
        {"just below the ceiling", {124, 1, 1, 30}, V::Take},
        {"asks more than its equal share", {100, 0, 0, 10, 11}, V::WaitForTotal},
        {"asks exactly its equal share", {100, 0, 0, 10, 10}, V::Take},
        {"holds some, asks the rest of its share", {100, 4, 4, 10, 6}, V::Take},
        {"holds some, asks one past its share", {100, 4, 4, 10, 7}, V::WaitForTotal},
        {"many holders: the floor of the share", {100, 0, 0, 1000, 6}, V::Take},
        {"many holders: past the floor", {100, 0, 0, 1000, 7}, V::WaitForTotal},
        {"asks past the ceiling", {120, 0, 0, 2, 6}, V::WaitForTotal},
        {"asks up to the ceiling", {120, 0, 0, 2, 5}, V::Take},
        {"a huge ask does not wrap", {100, 0, 0, 1, UINT64_MAX}, V::WaitForTotal},
        {"below the total any size is admitted", {50, 0, 0, 30, 40}, V::Take},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judgeMemory(limits, c.held), c.verdict) << c.what;
    }
}

// Past its source's share, a client of the source still takes what keeps
// it within an equal part of that share (at least a quarter of the room up
// to the source ceiling), within the source ceiling: clients of one address
// stalled in large frames cannot lock out their neighbour that reads.
TEST(MemoryRules, PastTheSourceShareOnlyClientsUnderAnEqualPartOfItTake) {
    constexpr uint64_t MiB = uint64_t(1) << 20;
    const MemoryLimits limits = memoryLimitsFor(64 * MiB);
    EXPECT_EQ(limits.sourceShare, 32 * MiB);
    EXPECT_EQ(limits.sourceCeiling, 40 * MiB);
    struct Case {
        const char* what;
        MemoryHeld held;  // total, source, client, holders, asking, source holders
        MemoryVerdict verdict;
    };
    using V = MemoryVerdict;
    const Case cases[] = {
        // Four frames of 9 MiB stalled on the address, the reader holds none.
        {"a reader asks leave to read", {36 * MiB, 36 * MiB, 0, 4, 0, 4}, V::Take},
        {"a reader asks for a 1 MiB frame", {36 * MiB, 36 * MiB, 0, 4, MiB + 41, 4}, V::Take},
        {"a stalled one asks for another 9 MiB", {36 * MiB, 36 * MiB, 0, 4, 9 * MiB, 4}, V::WaitForSource},
        {"one of the four asks leave to go on", {36 * MiB, 36 * MiB, 9 * MiB, 4, 0, 4}, V::WaitForSource},
        {"a reader holding its equal part", {38 * MiB, 38 * MiB, 7 * MiB, 5, MiB, 5}, V::WaitForSource},
        {"up to the source ceiling", {39 * MiB, 39 * MiB, 0, 5, MiB, 5}, V::Take},
        {"one byte past the source ceiling", {40 * MiB, 40 * MiB, 0, 5, 1, 5}, V::WaitForSource},
        {"past the total too, within both equal parts", {64 * MiB, 36 * MiB, 0, 30, MiB, 4}, V::Take},
        {"within the source part, but the total's ceiling", {80 * MiB, 36 * MiB, 0, 30, MiB, 4}, V::WaitForTotal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judgeMemory(limits, c.held), c.verdict) << c.what;
    }
    // Without a source ceiling nothing goes past the source share.
    MemoryLimits noCeiling = limits;
    noCeiling.sourceCeiling = 0;
    EXPECT_EQ(judgeMemory(noCeiling, cases[1].held), V::WaitForSource);
}

TEST(MemoryRules, TrimAfterABurstOrEveryTenSeconds) {
    struct Case {
        const char* what;
        uint64_t sinceTrim, lastSecond;
        int64_t msSinceTrim;
        bool due;
    };
    const Case cases[] = {
        {"too little released", kTrimAfterBytes - 1, 0, 60000, false},
        {"a burst that has ended", kTrimAfterBytes, 0, 0, true},
        {"quiet enough", 5 * MiB, kTrimAfterBytes / 4 - 1, 100, true},
        {"still releasing", 5 * MiB, kTrimAfterBytes / 4, 9999, false},
        {"still releasing, ten seconds on", 5 * MiB, 4 * MiB, 10000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimDue(c.sinceTrim, c.lastSecond, c.msSinceTrim), c.due) << c.what;
    }
}

// A budget for one test, back to the default after it; the cache is
// emptied so that it counts nothing.
struct BudgetOf {
    explicit BudgetOf(uint64_t total) {
        emptyLargeBufferCache();
        setMemoryBudget(total);
        resetMemoryPeak();
    }
    ~BudgetOf() {
        emptyLargeBufferCache();
        setMemoryBudget(kMemoryBudgetCeiling);
    }
};

struct Client {
    MemoryAccount* source;
    MemoryAccount* account;
};

constexpr MemoryWait kNeverStop = {nullptr, nullptr};

// A client's bytes count for its source and for the total; an account
// closed while bytes are still charged to it lives on until they come back
// (messages outlive their client), and its source with it.
TEST(MemoryAccounts, ClientInsideSourceInsideTotal) {
    BudgetOf budget(1000);
    const uint64_t before = memoryInUse();
    MemoryAccount* source = openMemoryAccount(nullptr);
    MemoryAccount* a = openMemoryAccount(source);
    MemoryAccount* b = openMemoryAccount(source);
    chargeMemory(a, 100);
    ASSERT_TRUE(tryTakeMemory(b, 50));
    EXPECT_EQ(memoryHeldBy(a), 100u);
    EXPECT_EQ(memoryHeldBy(b), 50u);
    EXPECT_EQ(memoryHeldBy(source), 150u);
    EXPECT_EQ(memoryInUse() - before, 150u);
    moveMemory(a, b, 40);
    EXPECT_EQ(memoryHeldBy(a), 60u);
    EXPECT_EQ(memoryHeldBy(b), 90u);
    EXPECT_EQ(memoryHeldBy(source), 150u);
    // The owners let go first; the bytes still charged keep both accounts.
    closeMemoryAccount(a);
    closeMemoryAccount(b);
    closeMemoryAccount(source);
    releaseMemory(b, 90);
    EXPECT_EQ(memoryHeldBy(a), 60u);
    releaseMemory(a, 60);
    EXPECT_EQ(memoryInUse(), before);
}

// A take waits while a level is full, for bytes to come back, and gives up
// when stopped, saying why it waits; a level below its limit admits one
// take of any size.
TEST(MemoryAccounts, TakesWaitForTheirLevelAndStopWhenAsked) {
    BudgetOf budget(400);  // total 400, source 200, client 100
    MemoryAccount* sourceA = openMemoryAccount(nullptr);
    MemoryAccount* a1 = openMemoryAccount(sourceA);
    MemoryAccount* a2 = openMemoryAccount(sourceA);
    MemoryAccount* sourceB = openMemoryAccount(nullptr);
    MemoryAccount* b = openMemoryAccount(sourceB);

    ASSERT_TRUE(takeMemory(a1, 99, kNeverStop));
    ASSERT_TRUE(takeMemory(a1, 150, kNeverStop));  // below its share: admitted whole
    EXPECT_FALSE(tryTakeMemory(a1, 1));
    std::atomic<bool> took{false};
    std::thread waiter([&] { took = takeMemory(a1, 10, kNeverStop); });
    ASSERT_TRUE(testwait::waitUntil([] { return memoryWaiters() == 1; }, 10s));
    EXPECT_FALSE(took);
    // Another client of the same source still takes within an equal part
    // of the source's share, up to the source ceiling (250), then waits for
    // the source; one of another source goes on.
    EXPECT_TRUE(tryTakeMemory(a2, 1));
    EXPECT_FALSE(tryTakeMemory(a2, 1));
    releaseMemory(a2, 1);
    EXPECT_TRUE(tryTakeMemory(b, 100));
    releaseMemory(a1, 150);
    waiter.join();
    EXPECT_TRUE(took);
    EXPECT_EQ(memoryHeldBy(a1), 109u);

    // The reason reaches the stop check; a stop ends the wait with nothing
    // taken.
    struct Stop {
        std::atomic<bool> stop{false};
        std::atomic<int> why{-1};
    } state;
    const MemoryWait stopWhenSet = {[](const void* argument, MemoryVerdict why) {
                                        auto* s = static_cast<Stop*>(const_cast<void*>(argument));
                                        s->why = int(why);
                                        return s->stop.load();
                                    },
                                    &state};
    std::thread stopped([&] { took = takeMemory(a1, 60, stopWhenSet); });
    ASSERT_TRUE(testwait::waitUntil([&] { return state.why == int(MemoryVerdict::WaitForClient); }, 10s));
    state.stop = true;
    stopped.join();
    EXPECT_FALSE(took);
    EXPECT_EQ(memoryHeldBy(a1), 109u);

    // The whole budget full: a client of another source waits for the total.
    chargeMemory(b, 300);
    state.stop = false;
    state.why = -1;
    std::thread total([&] { took = takeMemory(a2, 0, stopWhenSet); });
    ASSERT_TRUE(testwait::waitUntil([&] { return state.why == int(MemoryVerdict::WaitForTotal); }, 10s));
    releaseMemory(b, 300);
    total.join();
    EXPECT_TRUE(took);
    EXPECT_EQ(memoryHeldBy(a2), 0u);  // asking leave takes nothing

    releaseMemory(a1, 109);
    releaseMemory(b, 100);
    for (MemoryAccount* account : {a1, a2, b, sourceA, sourceB}) closeMemoryAccount(account);
}

// The cache counts for the total, keeps a buffer only while the budget has
// room for it whole, and is emptied for a take that waits for the total.
TEST(MemoryAccounts, TheCacheLendsOnlyWhatNobodyNeeds) {
    BudgetOf budget(4 * MiB);
    const uint64_t before = memoryInUse();
    uint8_t* buffer = takeLargeBuffer(1 * MiB, false, nullptr);
    giveLargeBuffer(buffer);
    ASSERT_EQ(largeBufferCacheCount(), 1u);
    EXPECT_EQ(memoryInUse() - before, largeBufferCacheBytes());
    EXPECT_EQ(memoryHeldBy(nullptr), largeBufferCacheBytes());

    MemoryAccount* source = openMemoryAccount(nullptr);
    MemoryAccount* client = openMemoryAccount(source);
    const uint64_t filling = 4 * MiB - largeBufferCacheBytes() - before;
    chargeMemory(client, filling);  // the total is full now
    buffer = takeLargeBuffer(2 * MiB, false, nullptr);
    giveLargeBuffer(buffer);
    EXPECT_EQ(largeBufferCacheCount(), 1u) << "kept beyond the budget";
    // A take that would wait for the total empties the cache instead.
    MemoryAccount* otherSource = openMemoryAccount(nullptr);
    MemoryAccount* other = openMemoryAccount(otherSource);
    EXPECT_TRUE(takeMemory(other, 100, kNeverStop));
    EXPECT_EQ(largeBufferCacheCount(), 0u);
    EXPECT_EQ(memoryHeldBy(nullptr), 0u);
    releaseMemory(other, 100);
    releaseMemory(client, filling);
    EXPECT_EQ(memoryInUse(), before);
    for (MemoryAccount* account : {client, source, other, otherSource}) closeMemoryAccount(account);
}

// On a thread that pays for what it makes (a receive thread handing a
// message to a handler), a message is charged to the payer: a small one at
// once, a large one after a wait for room. Sent to a client it is charged
// to that client instead; freed, it gives the charge back.
TEST(MemoryAccounts, MessagesAreChargedToWhoeverHoldsThem) {
    BudgetOf budget(64 * MiB);  // client share 16 MiB
    MemoryAccount* source = openMemoryAccount(nullptr);
    MemoryAccount* asker = openMemoryAccount(source);
    MemoryAccount* targetSource = openMemoryAccount(nullptr);
    MemoryAccount* target = openMemoryAccount(targetSource);

    MessageHeader* offThread = newMessage({.type = kMsgTextNotice, .payloadLength = 100});
    EXPECT_EQ(messageCharge(offThread)->account, nullptr);
    EXPECT_EQ(messageCharge(offThread)->bytes, messageBufferBytes(100));

    const MemoryPayer payer{asker, kNeverStop};
    setMemoryPayer(&payer);
    MessageHeader* small = newMessage({.type = kMsgTextNotice, .payloadLength = 100});
    MessageHeader* large = newMessage({.type = kMsgBulkInterruptTransferReply, .payloadLength = 9 * uint32_t(MiB)});
    MessageHeader* copy = cloneMessage(small);
    setMemoryPayer(nullptr);
    ASSERT_NE(large, nullptr);
    const uint64_t smallBytes = messageBufferBytes(100), largeBytes = messageBufferBytes(9 * uint32_t(MiB));
    EXPECT_EQ(memoryHeldBy(asker), 2 * smallBytes + largeBytes);

    chargeMessageTo(large, target);
    chargeMessageTo(offThread, target);
    EXPECT_EQ(memoryHeldBy(asker), 2 * smallBytes);
    EXPECT_EQ(memoryHeldBy(target), largeBytes + smallBytes);
    freeMessage(large);
    freeMessage(offThread);
    EXPECT_EQ(memoryHeldBy(target), 0u);

    // Past its share a large message waits until the client's bytes come
    // back (here: a charge from elsewhere), and the payer's stop ends the
    // wait with no message.
    chargeMemory(asker, 16 * MiB);
    std::atomic<bool> stop{false};
    const MemoryPayer stoppable{asker, {[](const void* flag, MemoryVerdict) {
                                            return static_cast<const std::atomic<bool>*>(flag)->load();
                                        },
                                        &stop}};
    std::atomic<MessageHeader*> made{nullptr};
    std::atomic<bool> done{false};
    std::thread maker([&] {
        setMemoryPayer(&stoppable);
        made = newMessage({.type = kMsgBulkInterruptTransferReply, .payloadLength = uint32_t(MiB)});
        setMemoryPayer(nullptr);
        done = true;
    });
    ASSERT_TRUE(testwait::waitUntil([] { return memoryWaiters() == 1; }, 10s));
    EXPECT_FALSE(done);
    releaseMemory(asker, 16 * MiB);
    maker.join();
    ASSERT_NE(made.load(), nullptr);
    freeMessage(made.load());
    chargeMemory(asker, 16 * MiB);
    stop = true;
    std::thread refused([&] {
        setMemoryPayer(&stoppable);
        made = newMessage({.type = kMsgBulkInterruptTransferReply, .payloadLength = uint32_t(MiB)});
        setMemoryPayer(nullptr);
    });
    refused.join();
    EXPECT_EQ(made.load(), nullptr);
    releaseMemory(asker, 16 * MiB);

    freeMessage(small);
    freeMessage(copy);
    EXPECT_EQ(memoryHeldBy(asker), 0u);
    for (MemoryAccount* account : {asker, source, target, targetSource}) closeMemoryAccount(account);
}

// Every message freed gives its charge back. The trimmer sleeps through
// those until kTrimAfterBytes have come back since its last trim, so a
// stream of small transfers does not wake it once per reply: a release
// wakes it only past the mark, and after its trim it counts from there.
TEST(MemoryTrimmer, ReleasesWakeItOnlyPastTheMark) {
    BudgetOf budget(64 * MiB);
    MemoryAccount* source = openMemoryAccount(nullptr);
    MemoryAccount* client = openMemoryAccount(source);
    constexpr uint32_t kReplyPayload = 4096 + 4;  // a 4 KiB bulk read's reply
    const uint64_t replyBytes = messageBufferBytes(kReplyPayload);
    // Replies made, sent to the client and freed, `bytes` worth of them at
    // most; returns what they released.
    auto replies = [&](uint64_t bytes) {
        uint64_t released = 0;
        for (; released + replyBytes <= bytes; released += replyBytes) {
            MessageHeader* reply = newMessage({.type = kMsgBulkInterruptTransferReply, .payloadLength = kReplyPayload});
            if (reply == nullptr) {
                break;
            }
            chargeMessageTo(reply, client);
            freeMessage(reply);
        }
        return released;
    };
    const auto asleep = [] { return memoryTrimmerAsleep(); };

    ASSERT_EQ(startMemoryTrimmer(), 0);
    ASSERT_TRUE(testwait::waitUntil(asleep, 10s));
    uint64_t wakes = memoryTrimmerWakes();
    const uint64_t trims = memoryTrims();
    const uint64_t below = replies(kTrimAfterBytes - 1);
    EXPECT_GT(below, kTrimAfterBytes - 2 * replyBytes);
    EXPECT_EQ(memoryTrimmerWakes(), wakes) << "woken before the mark";

    replies(2 * replyBytes);
    EXPECT_GT(memoryTrimmerWakes(), wakes) << "not woken past the mark";
    ASSERT_TRUE(testwait::waitUntil([&] { return memoryTrims() > trims; }, 30s));

    ASSERT_TRUE(testwait::waitUntil(asleep, 10s));
    wakes = memoryTrimmerWakes();
    replies(kTrimAfterBytes - 1);
    EXPECT_EQ(memoryTrimmerWakes(), wakes) << "woken before the mark after a trim";

    stopMemoryTrimmer();
    EXPECT_EQ(memoryHeldBy(client), 0u);
    for (MemoryAccount* account : {client, source}) closeMemoryAccount(account);
}

} // namespace
