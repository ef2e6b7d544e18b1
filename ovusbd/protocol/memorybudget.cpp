#include "ovusbd/protocol/memorybudget.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "ovusbd/base/util.h"

// ---- The rules. ----

uint64_t defaultMemoryBudget(uint64_t physicalBytes) {
    const uint64_t quarter = physicalBytes / 4;
    if (quarter < kMemoryBudgetFloor) {
        return kMemoryBudgetFloor;
    }
    return quarter > kMemoryBudgetCeiling ? kMemoryBudgetCeiling : quarter;
}

MemoryLimits memoryLimitsFor(uint64_t total) {
    return {total, total / 2, total / 4, total + total / 4};
}

namespace {

bool admits(uint64_t limit, uint64_t held) {
    return held < limit;
}

} // namespace

MemoryVerdict judgeMemory(const MemoryLimits& limits, const MemoryHeld& held) {
    if (!admits(limits.clientShare, held.client)) {
        return MemoryVerdict::WaitForClient;
    }
    if (!admits(limits.sourceShare, held.source)) {
        return MemoryVerdict::WaitForSource;
    }
    if (admits(limits.total, held.total)) {
        return MemoryVerdict::Take;
    }
    if (limits.ceiling <= limits.total) {
        return MemoryVerdict::WaitForTotal;
    }
    uint64_t equalShare = limits.total / (held.holders > 0 ? held.holders : 1);
    const uint64_t floor = (limits.ceiling - limits.total) / 4;
    if (equalShare < floor) {
        equalShare = floor;
    }
    // Sizes only a peer bounds: compared without sums that could wrap.
    const bool withinShare = held.client < equalShare && held.asking <= equalShare - held.client;
    const bool withinCeiling = held.total < limits.ceiling && held.asking <= limits.ceiling - held.total;
    return withinShare && withinCeiling ? MemoryVerdict::Take : MemoryVerdict::WaitForTotal;
}

bool trimDue(uint64_t releasedSinceTrim, uint64_t releasedLastSecond, int64_t msSinceTrim) {
    return releasedSinceTrim >= kTrimAfterBytes &&
           (releasedLastSecond < kTrimAfterBytes / 4 || msSinceTrim >= kTrimEveryMs);
}

// ---- The accounts. ----

// One word per account, changed only atomically: the bytes charged (low
// bits), the accounts open inside it (counted in kChildUnit) and whether
// its owner still has it (kOpenBit). The thread whose change leaves the
// word at 0 frees the account; no other thread touches it after its own
// change, so no lock guards the lifetime.
struct MemoryAccount {
    alignas(8) uint64_t state;  // 8-aligned for the 64-bit atomics on 32-bit x86 too
    MemoryAccount* source;  // null for a source's own account; holds one child unit of it
};

namespace {

constexpr uint64_t kByteMask = (uint64_t(1) << 40) - 1;
constexpr uint64_t kChildUnit = uint64_t(1) << 40;
constexpr uint64_t kOpenBit = uint64_t(1) << 63;
constexpr long kStopCheckMs = 100;

// One for the process.
struct Budget {
    pthread_mutex_t mutex;    // serialises takes with each other and the waits; never held while stop is asked
    pthread_cond_t released;  // CLOCK_MONOTONIC; broadcast when bytes come back and a take waits
    alignas(8) MemoryLimits limits;  // each field atomic: written under mutex, read anywhere
    alignas(8) uint64_t inUse;           // atomic: every byte charged, the server's own too
    alignas(8) uint64_t serverHeld;      // atomic: the server's own account (the cache)
    alignas(8) uint64_t peak;            // atomic
    int waiters;              // atomic
    void (*reclaim)();        // written once, before any client
    // The trimmer: releasedTotal only grows; trimmerIdle tells a release to
    // wake the trimmer, which sleeps until kTrimAfterBytes were released
    // since trimFrom (releasedTotal at its last trim). Releases below that
    // leave it asleep: every message freed releases, and a wake for each
    // would cost a thread switch per transfer.
    alignas(8) uint64_t releasedTotal;  // atomic
    alignas(8) uint64_t trimFrom;       // atomic: written by the trimmer before it sleeps
    alignas(8) uint64_t trimmerWakes;   // atomic: wakes releases asked for
    uint8_t trimmerIdle;     // atomic
    uint8_t trimmerStop;     // under mutex
    bool trimmerRunning;     // main thread only
    pthread_t trimmer;
    pthread_cond_t trimmerWake;  // CLOCK_MONOTONIC
    alignas(8) uint64_t trims;          // atomic
    uint32_t holders;        // atomic: client accounts holding any bytes
};

Budget budget = {PTHREAD_MUTEX_INITIALIZER, {}, memoryLimitsFor(kMemoryBudgetCeiling), 0, 0, 0, 0, nullptr, 0, 0, 0, 0,
                 0, false, {}, {}, 0, 0};
pthread_once_t conditionsOnce = PTHREAD_ONCE_INIT;
thread_local const MemoryPayer* currentPayer = nullptr;

void initConditions() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&budget.released, &attributes);
    pthread_cond_init(&budget.trimmerWake, &attributes);
    pthread_condattr_destroy(&attributes);
}

uint64_t load(const uint64_t& word) {
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}

uint64_t bytesOf(const MemoryAccount* account) {
    return account != nullptr ? load(account->state) & kByteMask : 0;
}

// A client's account (one inside a source) counts among the holders while
// it holds bytes.
bool isClientAccount(const MemoryAccount* account) {
    return account->source != nullptr;
}

// Drops `amount` from the account's word; frees it (and gives up its place
// in its source) when that leaves nothing.
void dropFromAccount(MemoryAccount* account, uint64_t amount) {
    // Read before the drop: once it is made, whoever drops the rest (a reply
    // freed on a device thread, the close of a client's record) may free
    // the account at once.
    MemoryAccount* const source = account->source;
    const bool clientAccount = isClientAccount(account);
    const uint64_t after = __atomic_sub_fetch(&account->state, amount, __ATOMIC_SEQ_CST);
    if ((amount & kByteMask) != 0 && (after & kByteMask) == 0 && clientAccount) {
        __atomic_sub_fetch(&budget.holders, 1, __ATOMIC_SEQ_CST);
    }
    if (after != 0) {
        return;
    }
    free(account);
    if (source != nullptr) {
        dropFromAccount(source, kChildUnit);
    }
}

void notePeak(uint64_t inUse) {
    uint64_t peak = load(budget.peak);
    while (inUse > peak &&
           !__atomic_compare_exchange_n(&budget.peak, &peak, inUse, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

void addCharge(MemoryAccount* account, uint64_t bytes) {
    if (account == nullptr) {
        __atomic_add_fetch(&budget.serverHeld, bytes, __ATOMIC_SEQ_CST);
    } else {
        if (account->source != nullptr) {
            __atomic_add_fetch(&account->source->state, bytes, __ATOMIC_SEQ_CST);
        }
        const uint64_t before = __atomic_fetch_add(&account->state, bytes, __ATOMIC_SEQ_CST);
        if ((before & kByteMask) == 0 && isClientAccount(account)) {
            __atomic_add_fetch(&budget.holders, 1, __ATOMIC_SEQ_CST);
        }
    }
    notePeak(__atomic_add_fetch(&budget.inUse, bytes, __ATOMIC_SEQ_CST));
}

// The account's own change comes last: it may free the account, and with it
// the place that kept its source.
void dropCharge(MemoryAccount* account, uint64_t bytes) {
    __atomic_sub_fetch(&budget.inUse, bytes, __ATOMIC_SEQ_CST);
    if (account == nullptr) {
        __atomic_sub_fetch(&budget.serverHeld, bytes, __ATOMIC_SEQ_CST);
        return;
    }
    if (account->source != nullptr) {
        dropFromAccount(account->source, bytes);
    }
    dropFromAccount(account, bytes);
}

MemoryHeld heldFor(const MemoryAccount* account) {
    return {load(budget.inUse), account != nullptr ? bytesOf(account->source != nullptr ? account->source : account) : 0,
            bytesOf(account), __atomic_load_n(&budget.holders, __ATOMIC_SEQ_CST)};
}

// Reads atomics only. The server's own account is bounded by the total
// alone; a source's own account (never charged directly) by its share.
MemoryLimits loadLimits() {
    return {load(budget.limits.total), load(budget.limits.sourceShare), load(budget.limits.clientShare),
            load(budget.limits.ceiling)};
}

MemoryVerdict judgeNow(const MemoryAccount* account, uint64_t bytes) {
    MemoryLimits limits = loadLimits();
    if (account == nullptr || account->source == nullptr) {
        // Only clients go past the total, each to its equal share.
        limits.ceiling = 0;
        limits.sourceShare = account == nullptr ? UINT64_MAX : limits.sourceShare;
        limits.clientShare = UINT64_MAX;
    }
    MemoryHeld held = heldFor(account);
    held.asking = bytes;
    return judgeMemory(limits, held);
}

void wakeWaiters() {
    if (__atomic_load_n(&budget.waiters, __ATOMIC_SEQ_CST) > 0) {
        pthread_mutex_lock(&budget.mutex);
        pthread_cond_broadcast(&budget.released);
        pthread_mutex_unlock(&budget.mutex);
    }
}

// The trimmer sets trimmerIdle before it reads releasedTotal, and a release
// adds to releasedTotal before it reads trimmerIdle: one of the two sees the
// other, so no wake that is due is missed.
void noteReleased(uint64_t bytes) {
    const uint64_t released = __atomic_add_fetch(&budget.releasedTotal, bytes, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&budget.trimmerIdle, __ATOMIC_SEQ_CST) != 0 &&
        released - load(budget.trimFrom) >= kTrimAfterBytes) {
        __atomic_add_fetch(&budget.trimmerWakes, 1, __ATOMIC_SEQ_CST);
        pthread_mutex_lock(&budget.mutex);
        pthread_cond_signal(&budget.trimmerWake);
        pthread_mutex_unlock(&budget.mutex);
    }
}

int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void* trimmerThread(void*) {
    uint64_t atTrim = load(budget.releasedTotal), atTick = atTrim;
    int64_t lastTrim = monotonicMs();
    pthread_mutex_lock(&budget.mutex);
    while (budget.trimmerStop == 0) {
        if (load(budget.releasedTotal) - atTrim < kTrimAfterBytes) {
            // Nothing worth trimming: sleep until releases make it worth it.
            __atomic_store_n(&budget.trimFrom, atTrim, __ATOMIC_SEQ_CST);
            __atomic_store_n(&budget.trimmerIdle, 1, __ATOMIC_SEQ_CST);
            if (load(budget.releasedTotal) - atTrim < kTrimAfterBytes && budget.trimmerStop == 0) {
                pthread_cond_wait(&budget.trimmerWake, &budget.mutex);
            }
            __atomic_store_n(&budget.trimmerIdle, 0, __ATOMIC_SEQ_CST);
            atTick = load(budget.releasedTotal);
            continue;
        }
        const timespec until = monotonicDeadline(1000);
        pthread_cond_timedwait(&budget.trimmerWake, &budget.mutex, &until);
        if (budget.trimmerStop != 0) {
            break;
        }
        const uint64_t released = load(budget.releasedTotal);
        const int64_t now = monotonicMs();
        if (trimDue(released - atTrim, released - atTick, now - lastTrim)) {
            // The cache serves bursts; between them it would only keep
            // memory from the system.
            void (*reclaim)() = budget.reclaim;
            pthread_mutex_unlock(&budget.mutex);
            if (reclaim != nullptr) {
                reclaim();
            }
            malloc_trim(0);
            __atomic_add_fetch(&budget.trims, 1, __ATOMIC_SEQ_CST);
            pthread_mutex_lock(&budget.mutex);
            atTrim = load(budget.releasedTotal);
            lastTrim = now;
        }
        atTick = load(budget.releasedTotal);
    }
    pthread_mutex_unlock(&budget.mutex);
    return nullptr;
}

} // namespace

void setMemoryBudget(uint64_t total) {
    pthread_once(&conditionsOnce, initConditions);
    const MemoryLimits limits = memoryLimitsFor(total);
    pthread_mutex_lock(&budget.mutex);
    __atomic_store_n(&budget.limits.total, limits.total, __ATOMIC_SEQ_CST);
    __atomic_store_n(&budget.limits.sourceShare, limits.sourceShare, __ATOMIC_SEQ_CST);
    __atomic_store_n(&budget.limits.clientShare, limits.clientShare, __ATOMIC_SEQ_CST);
    __atomic_store_n(&budget.limits.ceiling, limits.ceiling, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&budget.released);
    pthread_mutex_unlock(&budget.mutex);
}

MemoryLimits memoryLimits() {
    return loadLimits();
}

MemoryAccount* openMemoryAccount(MemoryAccount* source) {
    auto* account = static_cast<MemoryAccount*>(malloc(sizeof(MemoryAccount)));
    if (account == nullptr) {
        return nullptr;
    }
    account->state = kOpenBit;
    account->source = source;
    if (source != nullptr) {
        __atomic_add_fetch(&source->state, kChildUnit, __ATOMIC_SEQ_CST);
    }
    return account;
}

void closeMemoryAccount(MemoryAccount* account) {
    if (account != nullptr) {
        dropFromAccount(account, kOpenBit);
    }
}

bool takeMemory(MemoryAccount* account, uint64_t bytes, MemoryWait wait) {
    // Asking leave to go on takes nothing: every frame asks, without the lock.
    if (bytes == 0 && judgeNow(account, bytes) == MemoryVerdict::Take) {
        return true;
    }
    pthread_once(&conditionsOnce, initConditions);
    pthread_mutex_lock(&budget.mutex);
    for (;;) {
        void (*reclaim)() = budget.reclaim;
        if (load(budget.serverHeld) != 0 && reclaim != nullptr &&
            load(budget.inUse) + bytes > load(budget.limits.total)) {
            // The cache only lends what nobody needs: it goes before a take
            // waits for the total or goes past it.
            pthread_mutex_unlock(&budget.mutex);
            reclaim();
            pthread_mutex_lock(&budget.mutex);
        }
        const MemoryVerdict verdict = judgeNow(account, bytes);
        if (verdict == MemoryVerdict::Take) {
            break;
        }
        const timespec until = monotonicDeadline(kStopCheckMs);
        __atomic_add_fetch(&budget.waiters, 1, __ATOMIC_SEQ_CST);
        const int rc = pthread_cond_timedwait(&budget.released, &budget.mutex, &until);
        __atomic_sub_fetch(&budget.waiters, 1, __ATOMIC_SEQ_CST);
        if (rc == 0 && judgeNow(account, bytes) == MemoryVerdict::Take) {
            break;
        }
        // The stop check may take other locks: asked unlocked, so no lock
        // order ties this mutex to them.
        pthread_mutex_unlock(&budget.mutex);
        if (wait.stopped != nullptr && wait.stopped(wait.argument, verdict)) {
            return false;
        }
        pthread_mutex_lock(&budget.mutex);
    }
    if (bytes != 0) {
        addCharge(account, bytes);
    }
    pthread_mutex_unlock(&budget.mutex);
    return true;
}

bool tryTakeMemory(MemoryAccount* account, uint64_t bytes) {
    pthread_mutex_lock(&budget.mutex);
    bool take = judgeNow(account, bytes) == MemoryVerdict::Take;
    if (account == nullptr) {
        const uint64_t inUse = load(budget.inUse);
        const uint64_t total = load(budget.limits.total);
        take = bytes <= total && inUse <= total - bytes &&
               __atomic_load_n(&budget.waiters, __ATOMIC_SEQ_CST) == 0;
    }
    if (take && bytes != 0) {
        addCharge(account, bytes);
    }
    pthread_mutex_unlock(&budget.mutex);
    return take;
}

void chargeMemory(MemoryAccount* account, uint64_t bytes) {
    if (bytes != 0) {
        addCharge(account, bytes);
    }
}

void releaseMemory(MemoryAccount* account, uint64_t bytes) {
    if (bytes == 0) {
        return;
    }
    dropCharge(account, bytes);
    noteReleased(bytes);
    wakeWaiters();
}

void moveMemory(MemoryAccount* from, MemoryAccount* to, uint64_t bytes) {
    if (from == to || bytes == 0) {
        return;
    }
    // Charged first, so the total never dips and no waiter takes the bytes
    // in between.
    addCharge(to, bytes);
    dropCharge(from, bytes);
    wakeWaiters();
}

uint64_t memoryHeldBy(const MemoryAccount* account) {
    return account != nullptr ? bytesOf(account) : load(budget.serverHeld);
}

uint64_t memoryInUse() {
    return load(budget.inUse);
}

uint64_t memoryPeak() {
    return load(budget.peak);
}

void resetMemoryPeak() {
    __atomic_store_n(&budget.peak, load(budget.inUse), __ATOMIC_SEQ_CST);
}

int memoryWaiters() {
    return __atomic_load_n(&budget.waiters, __ATOMIC_SEQ_CST);
}

void setMemoryPayer(const MemoryPayer* payer) {
    currentPayer = payer;
}

const MemoryPayer* memoryPayer() {
    return currentPayer;
}

void setMemoryReclaimer(void (*reclaim)()) {
    pthread_mutex_lock(&budget.mutex);
    budget.reclaim = reclaim;
    pthread_mutex_unlock(&budget.mutex);
}

int startMemoryTrimmer() {
    pthread_once(&conditionsOnce, initConditions);
    if (budget.trimmerRunning) {
        return -EALREADY;
    }
    pthread_mutex_lock(&budget.mutex);
    budget.trimmerStop = 0;
    pthread_mutex_unlock(&budget.mutex);
    const int rc = pthread_create(&budget.trimmer, nullptr, trimmerThread, nullptr);
    budget.trimmerRunning = rc == 0;
    return -rc;
}

void stopMemoryTrimmer() {
    if (!budget.trimmerRunning) {
        return;
    }
    pthread_mutex_lock(&budget.mutex);
    budget.trimmerStop = 1;
    pthread_cond_signal(&budget.trimmerWake);
    pthread_mutex_unlock(&budget.mutex);
    pthread_join(budget.trimmer, nullptr);
    budget.trimmerRunning = false;
    __atomic_store_n(&budget.trimmerIdle, 0, __ATOMIC_SEQ_CST);
}

uint64_t memoryTrims() {
    return load(budget.trims);
}

bool memoryTrimmerAsleep() {
    return __atomic_load_n(&budget.trimmerIdle, __ATOMIC_SEQ_CST) != 0;
}

uint64_t memoryTrimmerWakes() {
    return load(budget.trimmerWakes);
}
