/*
 * Tests how the core keeps its list of System V message queues for notifications: who may register
 * or unregister a queue (its owner, its creator or root), the bounds per user and in all,
 * duplicates and unknown ids, and dropping queues that vanish, fill up or go unread. The fixture
 * enters a private IPC namespace, then builds a core with fake dependencies. MakeQueue makes each
 * queue, in a forked child when the creator is not root, and then hands it to an owner. It keeps
 * each id so that TearDown can remove the queue after the core is gone.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "calvixd/app/usbcore.h"
#include "tests/calvixd/fakes.h"
#include "tests/calvixd/ipcnamespace.h"

namespace {

// The pid is fixed; the tests vary only the uid, which serves as both user and group id.
struct ucred Peer(uid_t uid)
{
    struct ucred peer = {1234, uid, uid};
    return peer;
}

struct QueueFixture : ::testing::Test {
    CoreJournal journal;
    CFakeFactory factory{&journal};
    std::unique_ptr<CUsbCore> core;
    std::vector<int> made;

    // The core is built only after the namespace is entered, so every queue it sees or removes
    // lives in that namespace.
    void SetUp() override
    {
        if (!EnterPrivateIpcNamespace())
            GTEST_SKIP() << "needs root for a private IPC namespace";
        core = std::make_unique<CUsbCore>(nullptr, &factory);
    }
    void TearDown() override
    {
        core.reset();
        // Queues a test has removed already are in the list too; msgctl simply fails for them.
        for (int id : made)
            msgctl(id, IPC_RMID, nullptr);
    }

    // A queue created by creator (in a child that takes that uid) and then
    // given to owner.
    int MakeQueue(uid_t creator = 0, uid_t owner = 0)
    {
        int id = -1;
        // Root creates the queue itself with mode 0600; any other creator needs a child process
        // that runs as that uid.
        if (creator == 0) {
            id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        } else {
            int pipeFds[2];
            EXPECT_EQ(pipe(pipeFds), 0);
            pid_t child = fork();
            if (child == 0) {
                int made = -1;
                // The group ids are set first: once setresuid drops root, the child could no
                // longer change them. The child sends -1 when either step or msgget fails, and
                // _exit keeps it from running the test framework's exit handlers.
                if (setresgid(creator, creator, creator) == 0 && setresuid(creator, creator, creator) == 0)
                    made = msgget(IPC_PRIVATE, IPC_CREAT | 0666);
                (void)!write(pipeFds[1], &made, sizeof(made));
                _exit(0);
            }
            // The parent closes its write end first, so a child that dies without writing gives a
            // short read instead of a hang.
            close(pipeFds[1]);
            EXPECT_EQ(read(pipeFds[0], &id, sizeof(id)), static_cast<ssize_t>(sizeof(id)));
            close(pipeFds[0]);
            waitpid(child, nullptr, 0);
        }
        EXPECT_GE(id, 0);
        struct msqid_ds status;
        EXPECT_EQ(msgctl(id, IPC_STAT, &status), 0);
        // IPC_SET changes only the owner; the creator's uid stays as it was, which is what
        // separates the "owner" and "creator" cases.
        status.msg_perm.uid = owner;
        EXPECT_EQ(msgctl(id, IPC_SET, &status), 0);
        made.push_back(id);
        return id;
    }
};

} // namespace

TEST_F(QueueFixture, RegistrationNeedsOwnerCreatorOrRoot)
{
    struct Case {
        const char* name;
        uid_t creator;
        uid_t owner;
        uid_t peer;
        bool accepted;
    };
    // For example, in "creator" the queue was made by 1002 and belongs to 2002, and peer 1002 is
    // accepted. In "root's queue", peer 3000 is neither owner nor creator and is refused.
    const Case cases[] = {
        {"owner", 0, 1001, 1001, true},
        {"creator", 1002, 2002, 1002, true},
        {"root may name any queue", 1003, 2003, 0, true},
        {"another user's queue", 1004, 2004, 3000, false},
        {"root's queue", 0, 0, 3000, false},
    };
    for (const Case& c : cases) {
        int queue = MakeQueue(c.creator, c.owner);
        try {
            // Acceptance returns 1; a refusal is thrown as a heap-allocated CExceptionEx, which
            // the catch deletes.
            EXPECT_EQ(core->RegisterNotifyQueue(queue, Peer(c.peer)), 1) << c.name;
            EXPECT_TRUE(c.accepted) << c.name;
        } catch (CExceptionEx* error) {
            EXPECT_FALSE(c.accepted) << c.name;
            EXPECT_EQ(error->GetModule(), MODULE_USBCORE) << c.name;
            EXPECT_EQ(error->GetError(), ERROR_ACCESS_DENIED) << c.name;
            delete error;
        }
        std::vector<int> listed = core->GetNotifyQueues();
        EXPECT_EQ(std::count(listed.begin(), listed.end(), queue), c.accepted ? 1 : 0) << c.name;
        // A refused queue is never written to by a notification.
        core->NotifyListeners();
        EXPECT_EQ(QueueLength(queue), c.accepted ? 1u : 0u) << c.name;
    }
}

TEST_F(QueueFixture, QueueThatDoesNotExistIsRefused)
{
    int queue = MakeQueue();
    // The id is removed before it is registered, so it no longer names a queue and the refusal is
    // ERROR_INVALID_PARAMETER.
    msgctl(queue, IPC_RMID, nullptr);
    try {
        core->RegisterNotifyQueue(queue, Peer(0));
        ADD_FAILURE() << "accepted a missing queue";
    } catch (CExceptionEx* error) {
        EXPECT_EQ(error->GetError(), ERROR_INVALID_PARAMETER);
        delete error;
    }
    EXPECT_TRUE(core->GetNotifyQueues().empty());
}

TEST_F(QueueFixture, DuplicatesAndUnknownIds)
{
    int first = MakeQueue();
    int second = MakeQueue();
    EXPECT_EQ(core->RegisterNotifyQueue(first, Peer(0)), 1);
    EXPECT_EQ(core->RegisterNotifyQueue(second, Peer(0)), 1);
    // Registering first again still returns 1, but the list keeps its first place and holds it
    // once.
    EXPECT_EQ(core->RegisterNotifyQueue(first, Peer(0)), 1);
    EXPECT_EQ(core->GetNotifyQueues(), (std::vector<int>{first, second}));
    core->NotifyListeners();
    EXPECT_EQ(QueueLength(first), 1u);
    EXPECT_EQ(QueueLength(second), 1u);

    EXPECT_NO_THROW(core->UnregisterNotifyQueue(999999, Peer(0)));
    core->UnregisterNotifyQueue(first, Peer(0));
    EXPECT_EQ(core->GetNotifyQueues(), (std::vector<int>{second}));
    core->ClearNotifyQueues();
    EXPECT_TRUE(core->GetNotifyQueues().empty());
}

// Every notification goes to each registered queue: a user registers at
// most 16, all users together 256; root is held only to the total. A queue
// listed already counts once, and one unregistered frees its place.
TEST_F(QueueFixture, RegistrationsAreBoundedPerUserAndInAll)
{
    auto refused = [&](int queue, uid_t peer) {
        try {
            core->RegisterNotifyQueue(queue, Peer(peer));
        } catch (CExceptionEx* error) {
            bool bounded = error->GetModule() == MODULE_USBCORE && error->GetError() == ERROR_NO_SYSTEM_RESOURCES;
            delete error;
            return bounded;
        }
        return false;
    };
    std::vector<int> own;
    // This fills user 1001's share exactly: one more listed queue is accepted, a new one is
    // refused with ERROR_NO_SYSTEM_RESOURCES.
    for (size_t i = 0; i < NOTIFY_QUEUES_PER_USER; i++) {
        own.push_back(MakeQueue(0, 1001));
        EXPECT_EQ(core->RegisterNotifyQueue(own.back(), Peer(1001)), 1);
    }
    EXPECT_EQ(core->RegisterNotifyQueue(own.front(), Peer(1001)), 1) << "listed already";
    int extra = MakeQueue(0, 1001);
    EXPECT_TRUE(refused(extra, 1001));
    // Another user, and root for the first user's queue, still may.
    EXPECT_EQ(core->RegisterNotifyQueue(MakeQueue(0, 1002), Peer(1002)), 1);
    // Root registers the queue 1001 was refused, since only the total binds root.
    EXPECT_EQ(core->RegisterNotifyQueue(extra, Peer(0)), 1);
    // Unregistering one of 1001's queues frees a place, so a new queue of 1001 fits again.
    core->UnregisterNotifyQueue(own.front(), Peer(1001));
    EXPECT_EQ(core->RegisterNotifyQueue(MakeQueue(0, 1001), Peer(1001)), 1);

    // Root's queues fill the list up to the total, after which both root and a user with no queues
    // yet are refused.
    while (core->GetNotifyQueues().size() < NOTIFY_QUEUES_IN_ALL)
        ASSERT_EQ(core->RegisterNotifyQueue(MakeQueue(), Peer(0)), 1);
    EXPECT_TRUE(refused(MakeQueue(), 0));
    EXPECT_TRUE(refused(MakeQueue(0, 1003), 1003));
    EXPECT_EQ(core->GetNotifyQueues().size(), NOTIFY_QUEUES_IN_ALL);
}

TEST_F(QueueFixture, UnregisterFollowsTheSameRule)
{
    int queue = MakeQueue(0, 1001);
    core->RegisterNotifyQueue(queue, Peer(1001));
    try {
        // Peer 3000 neither owns nor created the queue, so it may not remove the registration.
        core->UnregisterNotifyQueue(queue, Peer(3000));
        ADD_FAILURE() << "another user removed the registration";
    } catch (CExceptionEx* error) {
        EXPECT_EQ(error->GetError(), ERROR_ACCESS_DENIED);
        delete error;
    }
    EXPECT_EQ(core->GetNotifyQueues().size(), 1u);
    // Once the queue is gone there is nothing left to protect.
    msgctl(queue, IPC_RMID, nullptr);
    EXPECT_NO_THROW(core->UnregisterNotifyQueue(queue, Peer(3000)));
    EXPECT_TRUE(core->GetNotifyQueues().empty());
}

TEST_F(QueueFixture, VanishedQueueIsDropped)
{
    int gone = MakeQueue();
    int kept = MakeQueue();
    core->RegisterNotifyQueue(gone, Peer(0));
    core->RegisterNotifyQueue(kept, Peer(0));
    msgctl(gone, IPC_RMID, nullptr);
    core->NotifyListeners();
    EXPECT_EQ(core->GetNotifyQueues(), (std::vector<int>{kept}));
    EXPECT_EQ(QueueLength(kept), 1u);
}

TEST_F(QueueFixture, FullQueueIsRemovedAtOnce)
{
    int full = MakeQueue();
    int kept = MakeQueue();
    // Room for exactly one empty message.
    struct msqid_ds status;
    ASSERT_EQ(msgctl(full, IPC_STAT, &status), 0);
    status.msg_qbytes = 1;
    ASSERT_EQ(msgctl(full, IPC_SET, &status), 0);
    core->RegisterNotifyQueue(full, Peer(0));
    core->RegisterNotifyQueue(kept, Peer(0));
    // The first notification fits into the full queue; the second cannot, and the core then
    // deletes that queue outright. The kept queue still receives both messages.
    core->NotifyListeners();
    EXPECT_EQ(QueueLength(full), 1u);
    core->NotifyListeners();
    EXPECT_FALSE(QueueExists(full));
    EXPECT_EQ(core->GetNotifyQueues(), (std::vector<int>{kept}));
    EXPECT_EQ(QueueLength(kept), 2u);
}

TEST_F(QueueFixture, UnreadQueueIsRemovedAfterFiftyNotifications)
{
    int unread = MakeQueue();
    int read = MakeQueue();
    core->RegisterNotifyQueue(unread, Peer(0));
    core->RegisterNotifyQueue(read, Peer(0));
    // The read queue is drained each turn: msgrcv with size 0 takes the empty message, of type 1.
    // The unread queue reaches NOTIFY_QUEUE_LIMIT messages and stays listed until the next
    // notification, which deletes it.
    for (unsigned long i = 1; i <= NOTIFY_QUEUE_LIMIT; i++) {
        core->NotifyListeners();
        CORE_NOTIFY_MESSAGE message;
        ASSERT_EQ(msgrcv(read, &message, 0, 0, IPC_NOWAIT), 0);
        EXPECT_EQ(message.type, 1);
    }
    EXPECT_EQ(QueueLength(unread), NOTIFY_QUEUE_LIMIT);
    EXPECT_EQ(core->GetNotifyQueues().size(), 2u);
    core->NotifyListeners();
    EXPECT_FALSE(QueueExists(unread));
    EXPECT_EQ(core->GetNotifyQueues(), (std::vector<int>{read}));
    EXPECT_TRUE(QueueExists(read));
}
