// One budget for the memory clients can make the server hold: the buffers
// receive threads read frames into, the messages that wait for a device to
// fill them or for a client to read them, the compression buffers of the
// transmit threads and the cache of large buffers. Each client pays from an
// account of its own, which is part of the account of its source address,
// so that one client holds at most a share of the budget and the clients of
// one address together at most a larger share. A receive thread takes from
// its client's account before it reads a frame or builds a large reply,
// waiting while the account, its source or the whole budget is full: the
// client's bytes stay in its socket meanwhile and TCP pushes back on it.
// What a client is sent is charged to it unconditionally (every request gets
// its reply), and a client that lets its unsent messages pass its share is
// dropped (clienttransmit.h).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- The rules: pure functions of the state. ----

// The default budget is a quarter of the machine's memory within these
// bounds, so a machine of 512 MiB lends clients at most 128 MiB.
constexpr uint64_t kMemoryBudgetFloor = uint64_t(32) << 20;
constexpr uint64_t kMemoryBudgetCeiling = uint64_t(256) << 20;
uint64_t defaultMemoryBudget(uint64_t physicalBytes);

struct MemoryLimits {
    uint64_t total;        // all clients together, the cache included
    uint64_t sourceShare;  // the clients of one source address: half of it
    uint64_t clientShare;  // one client: a quarter of it
    // Past the total, a client that holds less than an equal share of it
    // still takes, up to here (a quarter more): many clients that do not
    // read cannot lock out one that does. 0: nothing past the total.
    uint64_t ceiling = 0;
    // The same inside a source: past its share, a client of the source that
    // holds less than an equal share of it still takes, up to here (a
    // quarter more), so clients of one address that do not read cannot
    // lock out their neighbour that does. 0: nothing past the source share.
    uint64_t sourceCeiling = 0;
};
MemoryLimits memoryLimitsFor(uint64_t total);

// What is held now by everyone, by the client's source and by the client,
// how many clients hold anything, and what the take asks for (0: leave to
// go on reading).
struct MemoryHeld {
    uint64_t total;
    uint64_t source;
    uint64_t client;
    uint32_t holders = 1;
    uint64_t asking = 0;
    uint32_t sourceHolders = 1;  // clients of the source that hold anything
};

enum class MemoryVerdict { Take, WaitForClient, WaitForSource, WaitForTotal };

// Whether a client may take more or go on reading: each level (the client,
// its source, everyone) admits while it holds less than its limit, whatever
// the size asked, so a level is passed by one take at most (a frame and its
// inflated body, under 18 MiB) and a request larger than a whole limit is
// never held up for ever. The client's own limit is judged first, then its
// source's, then the total's. Past its source's share a client still takes
// what keeps it within an equal part of that share (the share divided by
// the source's holders, at least a quarter of the room up to the source
// ceiling), within the source ceiling: the rule of fairshare.h, the
// clients of one source being the holders. Once the total is reached, a client still
// takes what keeps it within its equal share (the total divided by the
// holders, at least a quarter of the room up to the ceiling) and everyone
// within the ceiling: those that hold more, or ask for more, wait. So
// clients that hold large frames or replies they do not read cannot lock
// out one that asks for little, newcomers included.
MemoryVerdict judgeMemory(const MemoryLimits& limits, const MemoryHeld& held);

// Freed heap memory goes back to the system (malloc_trim), and the cache of
// large buffers is emptied, once at least kTrimAfterBytes were released
// since the last trim and either the burst has ended (less than a quarter
// of that released in the last second) or kTrimEveryMs have passed since
// the last trim.
constexpr uint64_t kTrimAfterBytes = uint64_t(1) << 20;
constexpr int64_t kTrimEveryMs = 10000;
bool trimDue(uint64_t releasedSinceTrim, uint64_t releasedLastSecond, int64_t msSinceTrim);

// ---- The accounts. ----

// Opaque. A client's account lies inside its source's: every byte charged
// to the client also counts for its source, and for the total.
struct MemoryAccount;

// The total; the shares follow (memoryLimitsFor). Start-up sets it once,
// tests set small ones. Until set: kMemoryBudgetCeiling.
void setMemoryBudget(uint64_t total);
MemoryLimits memoryLimits();

// A new account inside source (null: a source's own account). Null when
// memory runs out. The caller owns it until closeMemoryAccount; it is freed
// once it is closed and nothing is charged to it any more, so messages may
// outlive the client they are charged to.
MemoryAccount* openMemoryAccount(MemoryAccount* source);
void closeMemoryAccount(MemoryAccount* account);

// How a waiting take is ended: stopped is asked at least every 100 ms with
// the reason of the wait, and true ends it. Removal does not reach the
// wait itself, so it waits that long at most. stopped may be null.
struct MemoryWait {
    bool (*stopped)(const void* argument, MemoryVerdict why);
    const void* argument;
};

// In every call below a null account is the server's own (the cache of
// large buffers): it counts for the total alone.
//
// Takes bytes for the account, waiting while judgeMemory says so (the cache
// is emptied first when only the total is short). False, with nothing
// taken, when wait.stopped ended the wait. 0 bytes only waits until the
// account may go on.
bool takeMemory(MemoryAccount* account, uint64_t bytes, MemoryWait wait);
// The same without waiting: false when it would have to wait. The server's
// own account takes only bytes that fit whole while no take waits: the
// cache lends nothing that anyone needs.
bool tryTakeMemory(MemoryAccount* account, uint64_t bytes);
// Charges bytes whatever the limits say: for what must not be refused.
void chargeMemory(MemoryAccount* account, uint64_t bytes);
// Gives back bytes taken or charged, and wakes the waiting takes.
void releaseMemory(MemoryAccount* account, uint64_t bytes);
// Moves bytes from one account to another (a message that changes hands).
void moveMemory(MemoryAccount* from, MemoryAccount* to, uint64_t bytes);

// Bytes charged to the account (with its clients' for a source).
uint64_t memoryHeldBy(const MemoryAccount* account);
// Bytes held by all, the most ever held since the last reset, takes
// waiting now.
uint64_t memoryInUse();
uint64_t memoryPeak();
void resetMemoryPeak();
int memoryWaiters();

// The account a receive thread pays from while it hands a message to a
// handler: large messages made on that thread take from it (and may wait,
// so a handler holds no lock while it makes one), small ones are charged.
// Per thread; null clears it.
struct MemoryPayer {
    MemoryAccount* account;
    MemoryWait wait;
};
void setMemoryPayer(const MemoryPayer* payer);
const MemoryPayer* memoryPayer();

// Called by a take that waits for the total while the server's own account
// holds bytes: it gives back what it can (the cache of large buffers).
void setMemoryReclaimer(void (*reclaim)());

// The thread that trims the heap after bursts (trimDue). Start-up starts
// it, shutdown stops it; tests run without it. 0 or a negative errno.
int startMemoryTrimmer();
void stopMemoryTrimmer();
// Trims done since the process started.
uint64_t memoryTrims();
// Whether the trimmer sleeps until enough is released, and how often
// releases have woken it from that sleep since the process started: only
// a release that finds kTrimAfterBytes come back since its last trim wakes
// it, not every release.
bool memoryTrimmerAsleep();
uint64_t memoryTrimmerWakes();
