/*
 * Derives the client cap from the soft descriptor and process limits and the kernel's thread
 * maximum. Each limit first loses its headroom, then is divided by what one client uses. The
 * smaller of the descriptor and thread results is the cap.
 */
#include "ovusbd/clients/clientlimit.h"

#include <stdio.h>
#include <sys/resource.h>

namespace {

constexpr uint64_t kMinimumHeadroom = 64;

uint64_t softLimit(int resource) {
    rlimit limit{};
    // An unreadable or unlimited limit becomes kNoLimit, which clientsWithin passes through
    // unchanged.
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kNoLimit;
    }
    return uint64_t(limit.rlim_cur);
}

uint64_t readThreadsMax() {
    FILE* file = fopen("/proc/sys/kernel/threads-max", "re");
    if (file == nullptr) {
        return kNoLimit;
    }
    unsigned long long value = 0;
    const bool read = fscanf(file, "%llu", &value) == 1;
    fclose(file);
    // A zero or unparsable value counts as no limit.
    return read && value > 0 ? uint64_t(value) : kNoLimit;
}

// Clients that fit in limit when each needs perClient of it.
uint64_t clientsWithin(uint64_t limit, uint32_t perClient) {
    if (limit == kNoLimit) {
        return kNoLimit;
    }
    // Example: 1024 descriptors lose 128, leaving 896 clients at one each; 256 threads lose 64 (an
    // eighth is 32, raised to the minimum), leaving 192, which is 64 clients at three each.
    uint64_t headroom = limit / 8;
    if (headroom < kMinimumHeadroom) {
        headroom = kMinimumHeadroom;
    }
    return limit > headroom ? (limit - headroom) / perClient : 0;
}

} // namespace

SystemLimits readSystemLimits() {
    return {softLimit(RLIMIT_NOFILE), softLimit(RLIMIT_NPROC), readThreadsMax()};
}

uint64_t linkDescriptorBudget(const SystemLimits& limits) {
    return clientsWithin(limits.openFiles, 1);
}

uint32_t clientLimitFor(const SystemLimits& limits) {
    // Both the process limit and threads-max bound the threads, so the smaller of the two applies.
    const uint64_t threads = limits.processes < limits.kernelThreads ? limits.processes : limits.kernelThreads;
    uint64_t clients = clientsWithin(limits.openFiles, kDescriptorsPerClient);
    const uint64_t byThreads = clientsWithin(threads, kThreadsPerClient);
    if (byThreads < clients) {
        clients = byThreads;
    }
    if (clients > 0xFFFF) {
        clients = 0xFFFF;
    }
    return clients > 0 ? uint32_t(clients) : 1;
}
