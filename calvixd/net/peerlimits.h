// How many connections and threads peers may make the network server hold.
// Every accepted or dialled connection holds a descriptor, and a handshake
// or a data connection a thread or two; past the process's limits a flood
// of peers would take the descriptors and threads the daemon itself needs
// (event log, configuration, stub driver nodes, control socket, listeners).
// The connections are counted from what is free when the server starts to
// listen, so that the descriptors the daemon holds then are not counted
// twice; one source address may hold only a share of them, so that one
// host cannot lock the others out.
#pragma once

#include <cstdint>

struct ProcessLimits {
    uint64_t openFiles;       // RLIMIT_NOFILE, soft
    uint64_t processes;       // RLIMIT_NPROC, soft (threads count against it)
    uint64_t kernelThreads;   // /proc/sys/kernel/threads-max
    uint64_t openDescriptors; // held by the process when read
};
constexpr uint64_t NO_PROCESS_LIMIT = UINT64_MAX;

// A client needs at least its session connection and one data connection.
constexpr uint32_t PEERS_TO_SERVE_A_CLIENT = 2;

struct PeerLimits {
    uint32_t connections; // sockets held for peers at once
    uint32_t threads;     // detached threads of the network server at once
    uint32_t perSource;   // sockets one source address may hold; 0: the share of connections
};

// The limits of the running process.
ProcessLimits ReadProcessLimits();

// What is left for peers after the daemon's own headroom. Descriptors: of
// those free, an eighth of the limit (at least 16) is kept for what the
// daemon opens later (log and configuration writes, control connections,
// stub devices, name lookups); when that leaves less than a client needs,
// the headroom shrinks to 8 to make room for one. Threads: an eighth of the
// limit (at least 64) kept, two per peer. Each bound is at most 65535;
// a descriptor bound below PEERS_TO_SERVE_A_CLIENT means the limit is too
// small to serve anyone.
PeerLimits PeerLimitsFor(const ProcessLimits& limits);

// Sockets one source may hold out of `connections`: a quarter, at least a
// client's session and data connection when there is room for them.
uint32_t SourceShare(uint32_t connections);

// Descriptors the process needs to serve one client, given those it holds.
uint64_t DescriptorsToServeAClient(uint64_t openDescriptors);
