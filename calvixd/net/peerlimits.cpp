/*
 * Turns the process's soft resource limits, the kernel's thread maximum and the number of
 * descriptors already open into bounds on peer connections, peer threads and one source's share.
 * ReadProcessLimits gathers the four figures. PeerLimitsFor passes them through ConnectionsFor,
 * ThreadsFor and SourceShare. A figure that cannot be read, or is unlimited, becomes
 * NO_PROCESS_LIMIT, which maps to the largest bound.
 */
#include "calvixd/net/peerlimits.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>

namespace {

constexpr uint64_t DESCRIPTOR_HEADROOM = 16;
constexpr uint64_t DESCRIPTOR_HEADROOM_LEAST = 8;
constexpr uint64_t THREAD_HEADROOM = 64;
constexpr uint32_t THREADS_PER_PEER = 2;
constexpr uint64_t LARGEST_BOUND = 0xFFFF;
constexpr uint32_t SOURCE_SHARE_DIVISOR = 4;

// A failed getrlimit and an infinite soft limit both come back as NO_PROCESS_LIMIT, so an unknown
// limit is treated as no limit.
uint64_t SoftLimit(int resource)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return NO_PROCESS_LIMIT;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// A missing file, an unparsable value or a value of 0 all give NO_PROCESS_LIMIT. The "e" mode flag
// opens the file close-on-exec (glibc).
uint64_t ReadThreadsMax()
{
    FILE* file = fopen("/proc/sys/kernel/threads-max", "re");
    if (!file)
        return NO_PROCESS_LIMIT;
    unsigned long long value = 0;
    bool read = fscanf(file, "%llu", &value) == 1;
    fclose(file);
    return read && value > 0 ? static_cast<uint64_t>(value) : NO_PROCESS_LIMIT;
}

// Descriptors open now, the directory's own not counted; 0 when unknown.
uint64_t CountOpenDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    uint64_t count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count > 0 ? count - 1 : 0;
}

uint32_t Bounded(uint64_t peers)
{
    return static_cast<uint32_t>(peers > LARGEST_BOUND ? LARGEST_BOUND : peers);
}

// Example: a limit of 1024 with 40 open leaves 984 free; the headroom is 128, so 856 peers. A
// limit of 64 with 40 open leaves 24 free; the headroom is 16, so 8 peers.
uint32_t ConnectionsFor(uint64_t openFiles, uint64_t open)
{
    if (openFiles == NO_PROCESS_LIMIT)
        return Bounded(LARGEST_BOUND);
    uint64_t free = openFiles > open ? openFiles - open : 0;
    uint64_t headroom = openFiles / 8 < DESCRIPTOR_HEADROOM ? DESCRIPTOR_HEADROOM : openFiles / 8;
    uint64_t peers = free > headroom ? free - headroom : 0;
    // Example: a limit of 50 with 40 open leaves 10 free, under the headroom of 16, so peers is 0.
    // Since 10 >= 2 + 8, peers is raised to 2.
    if (peers < PEERS_TO_SERVE_A_CLIENT && free >= PEERS_TO_SERVE_A_CLIENT + DESCRIPTOR_HEADROOM_LEAST)
        peers = PEERS_TO_SERVE_A_CLIENT;
    return Bounded(peers);
}

// Example: a limit of 1024 keeps 128 and gives (1024 - 128) / 2 = 448. A limit of 50 is below the
// 64 kept, so peers is 0, and the result is 1, never 0.
uint32_t ThreadsFor(uint64_t limit)
{
    if (limit == NO_PROCESS_LIMIT)
        return Bounded(LARGEST_BOUND);
    uint64_t headroom = limit / 8 < THREAD_HEADROOM ? THREAD_HEADROOM : limit / 8;
    uint64_t peers = limit > headroom ? (limit - headroom) / THREADS_PER_PEER : 0;
    return peers > 0 ? Bounded(peers) : 1;
}

} // namespace

ProcessLimits ReadProcessLimits()
{
    return {SoftLimit(RLIMIT_NOFILE), SoftLimit(RLIMIT_NPROC), ReadThreadsMax(), CountOpenDescriptors()};
}

PeerLimits PeerLimitsFor(const ProcessLimits& limits)
{
    // The smaller of the two thread limits wins; it is unbounded only when both are
    // NO_PROCESS_LIMIT.
    uint64_t threads = limits.processes < limits.kernelThreads ? limits.processes : limits.kernelThreads;
    uint32_t connections = ConnectionsFor(limits.openFiles, limits.openDescriptors);
    return {connections, ThreadsFor(threads), SourceShare(connections)};
}

// Examples: 100 connections give 25; 5 give max(1, 2) = 2; 1 gives 1; 0 gives 0.
uint32_t SourceShare(uint32_t connections)
{
    uint32_t share = connections / SOURCE_SHARE_DIVISOR;
    uint32_t least = connections < PEERS_TO_SERVE_A_CLIENT ? connections : PEERS_TO_SERVE_A_CLIENT;
    return share > least ? share : least;
}

// Example: 40 open gives 50, the smallest descriptor limit at which ConnectionsFor still grants
// PEERS_TO_SERVE_A_CLIENT (free 10 >= 2 + 8).
uint64_t DescriptorsToServeAClient(uint64_t openDescriptors)
{
    return openDescriptors + PEERS_TO_SERVE_A_CLIENT + DESCRIPTOR_HEADROOM_LEAST;
}
