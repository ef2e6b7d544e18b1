// The real ovusbd under crowds of sources that keep it full: many IPv4
// addresses and IPv6 /64s that hold every client place, addresses that
// trickle TLS handshakes and reopen every connection the server drops, and
// clients behind one address that hold frames they never finish. A
// well-behaved client, from a fresh address or from the crowd's own, is
// served throughout, and once the crowd has left the server's resident
// size, threads and descriptors are back where they were. The limits are
// scaled down (a low descriptor limit, a small memory budget), so a crowd
// is tens of connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovusbd/clients/clientlimit.h"
#include "tests/support/nsrun.h"
#include "tests/support/ovclient.h"
#include "tests/support/ovusbdfixture.h"
#include "tests/support/ovusbdproc.h"
#include "tests/support/tlsclient.h"
#include "tests/support/wait.h"

#ifndef IPV6_FREEBIND
#define IPV6_FREEBIND 78
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovclient::Message;
using ovclient::OvClient;
using ovusbdproc::Bytes;
using testwait::waitUntil;

// Puts the calling thread into the network namespace of pid: the sockets it
// makes from then on live there.
bool joinNetworkNamespace(pid_t pid) {
    const int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    return joined;
}

// fd00:0:0:N::1, each in a /64 of its own.
std::string ipv6Source(int n) {
    return "fd00:0:0:" + std::to_string(n) + "::1";
}

// A connection from source (an IPv4 or IPv6 address on lo) to the server's
// port on loopback; -1 when it is not made within timeoutMs. Made by the
// calling thread, which must be in the server's namespace.
int connectFromHere(const std::string& source, uint16_t port, int timeoutMs) {
    const bool six = source.find(':') != std::string::npos;
    const int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, six ? IPPROTO_IPV6 : IPPROTO_IP, six ? IPV6_FREEBIND : IP_FREEBIND, &on, sizeof on);
    sockaddr_storage from{}, to{};
    socklen_t length;
    if (six) {
        auto* f = reinterpret_cast<sockaddr_in6*>(&from);
        f->sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &f->sin6_addr);
        auto* t = reinterpret_cast<sockaddr_in6*>(&to);
        t->sin6_family = AF_INET6;
        t->sin6_port = htons(port);
        t->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* f = reinterpret_cast<sockaddr_in*>(&from);
        f->sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &f->sin_addr);
        auto* t = reinterpret_cast<sockaddr_in*>(&to);
        t->sin_family = AF_INET;
        t->sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &t->sin_addr);
        length = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0) {
        close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (poll(&writable, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 ||
        error != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A crowd: `perSource` connections from each of its sources, kept open. Its
// thread sends each connection's first bytes, then a keep-alive every
// second, reads and drops what the server sends, and reopens at once every
// connection the server closes.
class Crowd {
public:
    Crowd(pid_t pid, uint16_t port, std::vector<std::string> sources, int perSource, Bytes first, bool keepAlive)
        : pid_(pid), port_(port), first_(std::move(first)), keepAlive_(keepAlive) {
        for (const std::string& s : sources)
            for (int i = 0; i < perSource; i++) slots_.push_back({s, -1});
        thread_ = std::thread([this] { run(); });
    }
    ~Crowd() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (Slot& s : slots_)
            if (s.fd >= 0) close(s.fd);
        slots_.clear();
    }
    // Connections open now, and closed by the server so far.
    int open() const { return open_; }
    int closedByServer() const { return closed_; }
    bool joined() const { return joined_; }

private:
    struct Slot {
        std::string source;
        int fd;
    };
    void run() {
        joined_ = joinNetworkNamespace(pid_);
        if (!joined_) return;
        const Bytes keepAlive = ovclient::encodeFrame([] {
            Message m;
            m.type = kMsgKeepAlive;
            return m;
        }(), ovclient::Compression::Never);
        auto lastKeepAlive = Clock::now();
        while (!stop_) {
            int openNow = 0;
            for (Slot& s : slots_) {
                if (s.fd < 0) {
                    s.fd = connectFromHere(s.source, port_, 200);
                    if (s.fd >= 0 && !first_.empty()) send(s.fd, first_.data(), first_.size(), MSG_NOSIGNAL);
                }
                if (s.fd < 0) continue;
                uint8_t drop[4096];
                const ssize_t got = recv(s.fd, drop, sizeof drop, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    close(s.fd);
                    s.fd = -1;
                    closed_++;
                    continue;
                }
                openNow++;
            }
            open_ = openNow;
            if (keepAlive_ && Clock::now() - lastKeepAlive > 1s) {
                for (Slot& s : slots_)
                    if (s.fd >= 0) send(s.fd, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                lastKeepAlive = Clock::now();
            }
            std::this_thread::sleep_for(20ms);  // the crowd's pace between rounds, not a wait for the server
        }
    }

    pid_t pid_;
    uint16_t port_;
    Bytes first_;
    bool keepAlive_;
    std::vector<Slot> slots_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, joined_{false};
    std::atomic<int> open_{0}, closed_{0};
};

class CrowdProcess : public ovusbdproc::ServerTest {
protected:
    CrowdProcess() : ServerTest("ovusbd-crowd", 6000) {}

    // Starts the server with keys, its descriptor limit lowered to
    // openFiles (0: as it is), dual-stack.
    void start(std::map<std::string, std::string> keys, int openFiles, const std::string& listening) {
        ovusbdproc::writeConfig(dir_ + "/config.ini", {{"PingInterval", "1"}, {"UseAVAHI", "0"}}, keys);
        const std::string limit = openFiles > 0 ? "ulimit -n " + std::to_string(openFiles) + " && " : "";
        const std::vector<std::string> argv = {"/bin/sh", "-c", limit + "exec \"$0\" \"$@\"", OVUSBD_BIN, "-i",
                                               "-c", dir_ + "/config.ini", "-r", log_};
        std::string error;
        server_ = nsrun::Process::start(ovusbdproc::serverOptions(argv, dir_), &error);
        ASSERT_TRUE(server_) << error;
        ASSERT_TRUE(server_->waitForOut(ovusbdproc::kRunning, 30s)) << report();
        ASSERT_TRUE(waitUntil([&] { return logCount(listening) > 0; }, 10s)) << report();
        pid_ = server_->pid();
    }

    size_t logBytes() const { return std::filesystem::exists(log_) ? std::filesystem::file_size(log_) : 0; }

    // Adds fd00:0:0:N::1 for N in [1, count] to lo in the server's namespace.
    bool addIpv6Sources(int count) {
        return nsrun::inNetworkNamespace(pid_, [&] {
                   const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                   struct {
                       in6_addr address;
                       uint32_t prefixLength;
                       int index;
                   } request{};
                   request.prefixLength = 128;
                   request.index = int(if_nametoindex("lo"));
                   bool ok = s >= 0 && request.index > 0;
                   for (int n = 1; ok && n <= count; n++) {
                       inet_pton(AF_INET6, ipv6Source(n).c_str(), &request.address);
                       ok = ioctl(s, SIOCSIFADDR, &request) == 0;
                   }
                   if (s >= 0) close(s);
                   return ok ? 1 : 0;
               }) == 1;
    }

    int connectFrom(const std::string& source, uint16_t port = 7575) {
        return nsrun::inNetworkNamespace(pid_, [&] { return connectFromHere(source, port, 5000); });
    }

    uint64_t rssKb() const { return ovusbdproc::residentKb(pid_); }
    uint64_t threads() const { return ovusbdproc::threadCount(pid_); }

    // After one client has come and gone.
    ovusbdproc::Usage warmUp(std::function<bool()> serveOne) {
        EXPECT_TRUE(serveOne());
        EXPECT_TRUE(waitUntil([&] { return logCount("successfully removed") >= 1; }, 30s)) << report();
        return ovusbdproc::usageOf(pid_);
    }
    // Memory, threads and descriptors come back once a crowd has left.
    void expectBackTo(const ovusbdproc::Usage& base) { EXPECT_EQ(ovusbdproc::notBackTo(pid_, base), ""); }

    pid_t pid_ = 0;
};

// A client that says hello and leaves: served when the reply comes.
bool helloOnce(int fd, int timeoutMs) {
    if (fd < 0) return false;
    OvClient client;
    client.adopt(fd);
    ovclient::HelloReply hello;
    return client.hello("fresh", "", &hello, timeoutMs);
}

// With 48 places (16 from one address), sources on four IPv4 addresses and
// two IPv6 /64s keep 16 connections each open, reopening every one the
// server drops: the server stays full. A client from a fresh address (IPv4
// and IPv6 in turn) still gets in every time, in the place of a client of
// the address that holds the most.
TEST_F(CrowdProcess, FreshAddressesGetInWhileACrowdOfAddressesKeepsTheServerFull) {
    constexpr int kPlaces = 48, kTries = 10;
    start({{"PingTimeout", "10"}}, 64 + kPlaces, "(IPv6 dual-stack)");
    ASSERT_TRUE(addIpv6Sources(12)) << "IPv6 addresses on lo";
    ASSERT_TRUE(logCount("48 clients at most, 16 of them from one address") == 1) << report();
    const ovusbdproc::Usage base = warmUp([&] { return helloOnce(connectFrom("127.0.0.200"), 20000); });
    Message helloRequest;
    helloRequest.type = kMsgHello;
    helloRequest.payload.assign(128, 0);
    memcpy(helloRequest.payload.data(), "crowd", 5);
    const Bytes first = ovclient::encodeFrame(helloRequest, ovclient::Compression::Never);
    Crowd crowd(pid_, 7575, {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", ipv6Source(1), ipv6Source(2)}, 16,
                first, true);
    ASSERT_TRUE(waitUntil([&] { return crowd.open() >= kPlaces - 1 && crowd.closedByServer() > 0; }, 60s))
        << crowd.open() << " open\n" << report();
    const uint64_t fullThreads = threads(), fullRssKb = rssKb();
    int served = 0;
    long slowestMs = 0;
    for (int i = 0; i < kTries; i++) {
        // Each try finds the server full again: the crowd has had one more
        // connection refused since the last.
        const int closedBefore = crowd.closedByServer();
        EXPECT_TRUE(waitUntil([&] { return crowd.closedByServer() > closedBefore + 1; }, 30s));
        const std::string source = i % 2 == 0 ? "127.0.9." + std::to_string(i + 1) : ipv6Source(3 + i);
        const auto asked = Clock::now();
        if (helloOnce(connectFrom(source), 20000)) served++;
        slowestMs = std::max(slowestMs, long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    }
    EXPECT_EQ(served, kTries) << report();
    EXPECT_GT(logCount("the address that holds the most, idle"), 0u) << report();
    // Full, the server holds the threads of its places and no more: three a
    // client (transmit, receive, and the watchdog that also pings), and a
    // few beside.
    EXPECT_LE(fullThreads, base.threads + kPlaces * kThreadsPerClient + 8);
    crowd.stop();
    printf("%d of %d fresh clients served (slowest %ld ms); with the server full %llu threads and %llu KiB resident, "
           "baseline %llu and %llu KiB\n",
           served, kTries, slowestMs, (unsigned long long)fullThreads, (unsigned long long)fullRssKb,
           (unsigned long long)base.threads, (unsigned long long)base.rssKb);
    expectBackTo(base);
}

// Sixteen addresses each keep eight connections in the TLS handshake,
// sending the start of a ClientHello and no more, and reopen at once every
// connection the server drops: a TLS client from a fresh address is served
// at least 9 times in 10, and the log stays within what its counts allow.
TEST_F(CrowdProcess, TlsClientIsServedWhileSixteenAddressesTrickleHandshakes) {
    const tlsclient::TestCertificates& certs = tlsclient::sharedTestCertificates();
    ASSERT_FALSE(certs.serverPem.empty());
    constexpr int kSources = 16, kPerSource = 8, kTries = 10;
    start({{"SSLCert", certs.serverPem}, {"PingTimeout", "10"}}, 0, "at TCP SSL port 7574");
    auto tlsHello = [&](const std::string& source) {
        const int fd = connectFrom(source, 7574);
        if (fd < 0) return false;
        std::string error;
        auto relay = tlsclient::TlsRelay::start(fd, {}, &error);
        if (!relay) return false;
        OvClient client;
        client.adopt(relay->takePlainFd());
        ovclient::HelloReply hello;
        return client.hello("fresh", "", &hello, 20000);
    };
    const ovusbdproc::Usage base = warmUp([&] { return tlsHello("127.0.0.200"); });
    std::vector<std::string> sources;
    for (int i = 0; i < kSources; i++) sources.push_back("127.0.2." + std::to_string(i + 1));
    const Bytes stalledHello = {22, 3, 1, 1, 0, 1, 0, 0};
    const size_t logBefore = logBytes();
    const auto attackStarted = Clock::now();
    int served = 0;
    {
        Crowd crowd(pid_, 7574, sources, kPerSource, stalledHello, false);
        // The pool is full once the crowd has seen connections dropped.
        ASSERT_TRUE(waitUntil([&] { return crowd.closedByServer() > kSources; }, 60s)) << report();
        for (int i = 0; i < kTries; i++) {
            const int closedBefore = crowd.closedByServer();
            EXPECT_TRUE(waitUntil([&] { return crowd.closedByServer() > closedBefore + 1; }, 30s));
            if (tlsHello("127.0.9." + std::to_string(i + 1))) served++;
        }
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - attackStarted).count() / 60;
    const size_t logged = logBytes() - logBefore;
    EXPECT_GE(served, 9) << report();
    // Every line a peer causes here is counted per address and call site:
    // at most 10 lines and a count per 10 s window each, for the sixteen
    // addresses and the fresh ones, on a handful of call sites (a line of
    // 200 bytes at most).
    const double windows = minutes * 6 + 1;
    const double bound = (kSources + kTries) * 4 * 11 * windows * 200;
    EXPECT_LE(double(logged), bound) << logged << " bytes logged in " << minutes << " min";
    printf("TLS: %d of %d served; log %zu bytes in %.2f min (bound %.0f)\n", served, kTries, logged, minutes, bound);
    expectBackTo(base);
}

// Twenty-eight connections of one address send the start of a 9 MiB frame
// and stall; a reader behind the same address (users behind one NAT) makes
// 1 MiB round trips and small requests all the same, each served long
// before the stalled ones would time out.
TEST_F(CrowdProcess, ReaderBehindAnAddressWhoseOtherClientsStallIsServed) {
    constexpr int kStalled = 28, kTimeout = 60, kRounds = 5;
    constexpr uint64_t kBudgetMiB = 64;
    start({{"MemoryBudgetMB", std::to_string(kBudgetMiB)}, {"PingTimeout", std::to_string(kTimeout)}}, 0,
          "at TCP port 7575");
    const ovusbdproc::Usage base = warmUp([&] { return helloOnce(connectFrom("127.0.0.200"), 20000); });
    const std::vector<int> fds = ovusbdproc::connectAndSend([&](int) { return connectFrom("127.0.1.1"); }, kStalled,
                                                            ovusbdproc::largestFrameStart(1));
    ASSERT_EQ(fds.size(), size_t(kStalled));
    OvClient reader;
    reader.adopt(connectFrom("127.0.1.1"));
    ovclient::HelloReply hello;
    ASSERT_TRUE(reader.hello("reader", "", &hello)) << report();
    const Message forward = ovusbdproc::forwardTo(hello.uuid, ovusbdproc::incompressible(ovusbdproc::kMiB, 3));
    long slowestMs = 0;
    for (int round = 0; round < kRounds; round++) {
        const auto asked = Clock::now();
        ASSERT_TRUE(reader.send(forward));
        Message back;
        ASSERT_TRUE(reader.waitFor(kMsgForward, &back, kTimeout * 2000)) << "round " << round << "\n" << report();
        EXPECT_TRUE(back.payload == forward.payload);
        ASSERT_TRUE(reader.hello("reader", "", &hello, kTimeout * 1000)) << "small request, round " << round;
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
        slowestMs = std::max(slowestMs, ms);
        // Well within the time the stalled ones hold their frames (a quarter
        // of it: room for a loaded sanitizer build); waiting for them would
        // take all of it.
        EXPECT_LT(ms, kTimeout * 1000 / 4) << "round " << round;
    }
    printf("reader behind a stalled address: slowest round %ld ms\n", slowestMs);
    reader.close();
    for (int fd : fds) close(fd);
    expectBackTo(base);
}

}  // namespace
