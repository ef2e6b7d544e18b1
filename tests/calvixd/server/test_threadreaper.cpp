/*
 * Tests CThreadReaper::JoinOrAbandon and Sweep using a worker thread that blocks on a CEvent and
 * then touches a shared Work. The worker is given a pointer to a shared_ptr, so Work lives as long
 * as any reference to it does. The second test checks that an abandoned thread keeps its Work
 * alive while it runs, and that Sweep drops it from the abandoned count only after it ends.
 */
#include "calvixd/server/threadreaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "calvixd/app/usbcore.h"
#include "tests/calvixd/fakes.h"
#include "tests/calvixd/tempdir.h"

namespace {

struct Work {
    CEvent release;
    std::atomic<int> touched{0};
};

int Worker(void* argument)
{
    // The argument points to a shared_ptr owned by the caller's frame or, in the second test, by
    // the thread's own lambda.
    auto* work = static_cast<std::shared_ptr<Work>*>(argument);
    (*work)->release.Wait(-1);
    (*work)->touched++; // would be a use after free if the work were not kept
    return 0;
}

bool WaitFor(const std::function<bool()>& condition, int ms)
{
    // Unsigned subtraction keeps the elapsed time correct across a wraparound of the millisecond
    // tick.
    for (uint32_t start = GetTickCountMs(); GetTickCountMs() - start < static_cast<uint32_t>(ms); SleepMs(5)) {
        if (condition())
            return true;
    }
    // One last check after time runs out, so a condition met during the final sleep still counts.
    return condition();
}

} // namespace

TEST(ThreadReaper, JoinedThreadIsDeleted)
{
    auto work = std::make_shared<Work>();
    // Released before the thread starts, so the join below ends well within 5000 ms.
    work->release.Set();
    std::shared_ptr<Work> handle = work;
    CThread* thread = CThread::Create(Worker, &handle, CTHREAD_JOINABLE);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(CThreadReaper::JoinOrAbandon(&thread, 5000, work, nullptr, 1, 10), SYNC_OK);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(work->touched.load(), 1);
}

TEST(ThreadReaper, TimedOutJoinLeavesTheThreadRunningWithWhatItUses)
{
    CTempDir dir;
    std::string path = dir.File("calvixd.log");
    CEventLog log(path.c_str());
    CoreWithDebugLines started(&log);

    size_t before = CThreadReaper::GetAbandonedCount();
    std::weak_ptr<Work> watch;
    // Allocated on the heap so the thread owns it: the lambda deletes it when Worker returns,
    // whatever this frame does.
    auto* handle = new std::shared_ptr<Work>(std::make_shared<Work>());
    watch = *handle;
    CThread* thread = CThread::Create(
        [](void* argument) {
            std::unique_ptr<std::shared_ptr<Work>> own(static_cast<std::shared_ptr<Work>*>(argument));
            return Worker(own.get());
        },
        handle, CTHREAD_JOINABLE);
    ASSERT_NE(thread, nullptr);
    {
        // The owner lets go of its reference right after the join, as an
        // object being destroyed would.
        std::shared_ptr<Work> ownerReference = watch.lock();
        EXPECT_EQ(CThreadReaper::JoinOrAbandon(&thread, 30, ownerReference, &started.core, 1, 4321), SYNC_TIMEOUT);
    }
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(CThreadReaper::GetAbandonedCount(), before + 1);
    ASSERT_FALSE(watch.expired());

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The log line carries module 1, the line passed to JoinOrAbandon, and error 1460.
    EXPECT_NE(text.str().find("Debug: Module 0x0001 Line 4321 Error 1460\n"), std::string::npos) << text.str();

    // Still running: a sweep keeps it.
    CThreadReaper::Sweep();
    EXPECT_EQ(CThreadReaper::GetAbandonedCount(), before + 1);

    // Releasing the event lets the thread finish. Sweep repeats until it drops the thread, after
    // which the last reference to Work is gone.
    watch.lock()->release.Set();
    EXPECT_TRUE(WaitFor(
        [&] {
            CThreadReaper::Sweep();
            return CThreadReaper::GetAbandonedCount() == before;
        },
        5000));
    EXPECT_TRUE(watch.expired());
}
