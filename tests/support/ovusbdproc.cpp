/*
 * Helpers for the ovusbd process tests that prepare, watch and load a real server. makeDir,
 * writeConfig and serverOptions set up a test's directory, its config file and the namespaced run
 * of the server; vethLink and openMdnsSocket give mDNS a link inside that namespace. procKb reads
 * /proc lines, and usageOf and notBackTo use it to compare what the server holds against a
 * baseline taken earlier. largestFrameStart, connectAndSend, incompressible and forwardTo build
 * the bytes and messages that load it.
 */
#include "tests/support/ovusbdproc.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/mdnsquery.h"
#include "tests/support/wait.h"

namespace ovusbdproc {

using namespace std::chrono_literals;

std::string makeDir(const std::string& stem) {
    // mkdtemp replaces the six X's in path's own buffer, so on success path is already the new
    // directory's name.
    std::string path = "/tmp/" + stem + ".XXXXXX";
    return mkdtemp(path.data()) != nullptr ? path : "";
}

void writeConfig(const std::string& path, const std::map<std::string, std::string>& defaults,
                 const std::map<std::string, std::string>& keys) {
    // Keys override defaults because std::map keeps one value per key, and iteration is in key
    // order: defaults {a=1, b=2} with keys {b=3, c=4} writes a=1, b=3, c=4.
    std::map<std::string, std::string> all = defaults;
    for (auto& [k, v] : keys) all[k] = v;
    std::ofstream config(path);
    for (auto& [k, v] : all) config << k << "=" << v << "\n";
}

nsrun::RunOptions serverOptions(std::vector<std::string> argv, const std::string& dir) {
    nsrun::RunOptions s;
    s.argv = std::move(argv);
    s.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    s.mounts = nsrun::isolatedSystemMounts();
    s.files = {{"/etc/machine-id", kMachineId, 0644, 0, 0, nsrun::File::Type::Regular}};
    // The runner's files stay inside the test's directory, so the fixture's removal of dir also
    // removes them.
    s.workDir = dir + "/ns";
    return s;
}

std::string vethLink(const std::string& address) {
    return "ip link add d0 type veth peer name d1 && ip link set d1 up && ip addr add " + address +
           "/24 dev d0 && ip link set d0 up && ";
}

int openMdnsSocket(pid_t pid, const std::string& address) {
    int fd = -1;
    // The lambda writes fd on each try, so after waitUntil gives up fd holds the last failed
    // result, -1.
    testwait::waitUntil(
        [&] {
            fd = nsrun::inNetworkNamespace(pid, [&] { return mdnsquery::openSocket(address); });
            return fd >= 0;
        },
        5s, 100ms);
    return fd;
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Each search resumes one past the previous match's start, so overlapping matches count: "aa"
    // in "aaa" gives 2.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::string report(const nsrun::Process& server, const std::string& logPath, size_t tailBytes) {
    const std::string log = nsrun::readFile(logPath);
    const std::string head = "stdout:\n" + server.out() + "\nstderr:\n" + server.err();
    if (tailBytes == 0) return head + "\nlog:\n" + log;
    // With tailBytes set, only the log is cut; stdout and stderr are always whole.
    return head + "\nlog (end):\n" + (log.size() > tailBytes ? log.substr(log.size() - tailBytes) : log);
}

uint64_t procKb(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The needle includes the colon, so "Rss" matches "Rss:" but not "RssAnon:"; stoull skips
        // the spaces and stops at " kB", so "Rss:   2048 kB" gives 2048.
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

uint64_t residentKb(pid_t pid) {
    return procKb("/proc/" + std::to_string(pid) + "/smaps_rollup", "Rss");
}

uint64_t threadCount(pid_t pid) {
    return procKb("/proc/" + std::to_string(pid) + "/status", "Threads");
}

size_t descriptorCount(pid_t pid) {
    size_t n = 0;
    // Each entry of /proc/<pid>/fd is one open descriptor of pid; the iterator itself skips "."
    // and "..".
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) n++;
    return n;
}

Usage usageOf(pid_t pid) {
    return {residentKb(pid), threadCount(pid), descriptorCount(pid)};
}

std::string notBackTo(pid_t pid, const Usage& base) {
    using testwait::waitUntil;
    std::string missed;
    // Sizes are in kB, so 16 * 1024 is the 16 MiB margin; each of the three waits has its own 30
    // s, up to 90 s in all.
    if (kResidentSizeIsTheServers && !waitUntil([&] { return residentKb(pid) <= base.rssKb + 16 * 1024; }, 30s)) {
        missed += "RSS " + std::to_string(residentKb(pid) / 1024) + " MiB, baseline " +
                  std::to_string(base.rssKb / 1024) + " MiB\n";
    }
    if (!waitUntil([&] { return threadCount(pid) <= base.threads + 4; }, 30s)) {
        missed += std::to_string(threadCount(pid)) + " threads, baseline " + std::to_string(base.threads) + "\n";
    }
    // The removal's line comes before the link's descriptor is closed.
    if (!waitUntil([&] { return descriptorCount(pid) <= base.descriptors + 2; }, 30s)) {
        missed += std::to_string(descriptorCount(pid)) + " descriptors, baseline " +
                  std::to_string(base.descriptors) + "\n";
    }
    return missed;
}

Bytes largestFrameStart(size_t sent) {
    // The vector starts zero-filled, so after the two prefix words the sent body bytes are all
    // zeros.
    Bytes bytes(8 + sent);
    ovclient::putLe32(bytes, 0, 0);
    ovclient::putLe32(bytes, 4, kLargestBody);
    return bytes;
}

std::vector<int> connectAndSend(const std::function<int(int)>& connect, int count, const Bytes& bytes) {
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        const int fd = connect(i);
        // Stopping here returns the descriptors opened so far; the caller owns and closes them.
        if (fd < 0) break;
        // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; a short send
        // counts as failure and its descriptor is closed, not returned.
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

Bytes incompressible(size_t size, unsigned seed) {
    Bytes bytes(size);
    std::mt19937 rng(seed);
    // std::mt19937 is fully specified by the standard, so a seed gives the same bytes everywhere;
    // each byte is the low 8 bits of one output.
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

ovclient::Message forwardTo(const uint8_t uuid[16], const Bytes& data) {
    ovclient::Message m;
    m.type = kMsgForward;
    m.payload.reserve(16 + data.size());
    // The payload is the 16 uuid bytes followed by data, as sized by the reserve.
    for (int i = 0; i < 16; i++) m.payload.push_back(uuid[i]);
    m.payload.insert(m.payload.end(), data.begin(), data.end());
    return m;
}

} // namespace ovusbdproc
