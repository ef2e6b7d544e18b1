// What the process tests of ovusbd share: how the real server is run in
// private namespaces, what it prints once it serves, its configuration
// file and log as they read them, what its /proc entries say, and the
// messages they load it with.
//
//   nsrun::RunOptions s = ovusbdproc::serverOptions({OVUSBD_BIN, "-c", config, "-r", log}, dir);
//   server = nsrun::Process::start(s, &error);
//   server->waitForOut(ovusbdproc::kRunning, 30s);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/nsrun.h"
#include "tests/support/ovclient.h"

namespace ovusbdproc {

using Bytes = std::vector<uint8_t>;

// The line the server prints on stdout once it serves.
inline constexpr char kRunning[] = "Orvanta USB Server is running...press CTRL-C to stop\n";
// The isolated system's /etc/machine-id, which the server takes for its
// serial.
inline constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef\n";
// The DNS-SD service type the server announces by default.
inline constexpr char kServiceType[] = "_ovusb._tcp.local";
inline constexpr uint64_t kMiB = uint64_t(1) << 20;
// The largest frame body the server takes.
inline constexpr uint32_t kLargestBody = 0x900000;

// The sanitizers' allocators keep freed memory back (quarantine) and add
// their own beside every block: the resident size says nothing of the
// server's there, so only what it does is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsTheServers = false;
#else
inline constexpr bool kResidentSizeIsTheServers = true;
#endif

// A new directory /tmp/<stem>.XXXXXX; "" when it cannot be made.
std::string makeDir(const std::string& stem);

// Writes path as key=value lines, in key order: defaults, each replaced
// by the value keys gives it, and the rest of keys.
void writeConfig(const std::string& path, const std::map<std::string, std::string>& defaults,
                 const std::map<std::string, std::string>& keys);

// argv run in private namespaces on an isolated system whose
// /etc/machine-id holds kMachineId, with the standard PATH; the runner's
// files go to dir/ns.
nsrun::RunOptions serverOptions(std::vector<std::string> argv, const std::string& dir);

// Shell commands that make a veth pair d0-d1 with address/24 on d0 (mDNS
// needs a multicast interface; lo is none), ending in "&& " for the
// command that follows.
std::string vethLink(const std::string& address);

// An mDNS socket on address in the network namespace of pid, tried every
// 100 ms for up to 5 s while the link comes up; -1 (errno set) when none.
int openMdnsSocket(pid_t pid, const std::string& address);

// How often needle stands in text.
size_t countOf(const std::string& text, const std::string& needle);

// The server's stdout and stderr and the log at logPath, for a failure
// message; with tailBytes, only the log's last tailBytes.
std::string report(const nsrun::Process& server, const std::string& logPath, size_t tailBytes = 0);

// A value from a /proc file of "Name:   value kB" lines; 0 when absent.
uint64_t procKb(const std::string& path, const std::string& name);

// What the process pid holds: its resident size (the sum over its
// mappings, exact where VmRSS lags per thread), its threads and its
// descriptors.
struct Usage {
    uint64_t rssKb, threads;
    size_t descriptors;
};
uint64_t residentKb(pid_t pid);
uint64_t threadCount(pid_t pid);
size_t descriptorCount(pid_t pid);
Usage usageOf(pid_t pid);

// Waits up to 30 s each until what pid holds is back to base with a margin:
// the resident size within 16 MiB (where it is the server's; the cache of
// large buffers is emptied when a burst ends), 4 threads and 2
// descriptors. "" when all came back, else what did not.
std::string notBackTo(pid_t pid, const Usage& base);

// The start of a raw frame of the largest body: its prefix (not
// compressed) and the body's first `sent` bytes, zeros. The server waits
// for the rest.
Bytes largestFrameStart(size_t sent);

// count connections, the i-th made by connect(i), each sent bytes: their
// descriptors, up to the first that could not be made or did not take all
// of bytes (closed).
std::vector<int> connectAndSend(const std::function<int(int)>& connect, int count, const Bytes& bytes);

// size bytes that LZ4 cannot shrink, the same for the same seed.
Bytes incompressible(size_t size, unsigned seed);

// A forward message with data for the client of uuid.
ovclient::Message forwardTo(const uint8_t uuid[16], const Bytes& data);

} // namespace ovusbdproc
