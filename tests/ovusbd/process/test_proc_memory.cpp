// The real ovusbd under crowds of clients that make it hold memory: its
// resident size stays within its memory budget ("MemoryBudgetMB") while they
// are there and comes back once they have left, and a client of another
// address is served throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nsrun.h"
#include "tests/support/ovclient.h"
#include "tests/support/ovusbdfixture.h"
#include "tests/support/ovusbdproc.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovclient::Message;
using ovclient::OvClient;
using ovusbdproc::Bytes;
using testwait::waitUntil;

using ovusbdproc::forwardTo;
using ovusbdproc::incompressible;
using ovusbdproc::kLargestBody;
using ovusbdproc::kMiB;
using ovusbdproc::kResidentSizeIsTheServers;

class MemoryProcess : public ovusbdproc::ServerTest {
protected:
    MemoryProcess() : ServerTest("ovusbd-memory", 6000) {}

    void start(std::map<std::string, std::string> keys) {
        ovusbdproc::writeConfig(dir_ + "/config.ini", {{"PingInterval", "1"}, {"UseAVAHI", "0"}}, keys);
        std::string error;
        server_ = nsrun::Process::start(
            ovusbdproc::serverOptions({OVUSBD_BIN, "-c", dir_ + "/config.ini", "-r", log_}, dir_), &error);
        ASSERT_TRUE(server_) << error;
        ASSERT_TRUE(server_->waitForOut(ovusbdproc::kRunning, 30s)) << report();
        ASSERT_TRUE(waitUntil([&] { return logCount("at TCP port") > 0; }, 10s)) << report();
        pid_ = server_->pid();
    }

    // A connection from the loopback address `source` inside the server's
    // namespace (every 127.x address is loopback): one source per address.
    int connectFrom(const std::string& source) {
        return nsrun::inNetworkNamespace(pid_, [&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(7575);
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        });
    }

    uint64_t rssKb() const { return ovusbdproc::residentKb(pid_); }
    uint64_t peakKb() const { return ovusbdproc::procKb("/proc/" + std::to_string(pid_) + "/status", "VmHWM"); }
    // Starts the peak over from the resident size now.
    void resetPeak() const {
        std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    }

    // Sends a message and waits up to 30 s for the forwarded answer, keeping
    // alive meanwhile: a live client is not silent while its reply is on the
    // way, however slow a loaded server is to send it.
    static bool roundTrip(OvClient& client, const Message& forward, Message* back) {
        const auto deadline = Clock::now() + 30s;
        bool got = client.send(forward);
        while (got && !(got = client.waitFor(kMsgForward, back, 1000)) && Clock::now() < deadline) {
            got = client.keepAlive();
        }
        return got;
    }

    // The resident size of a server that has served one client once, and its
    // threads and descriptors with no client.
    ovusbdproc::Usage warmUp() {
        {
            OvClient client;
            client.adopt(connectFrom("127.0.0.200"));
            ovclient::HelloReply hello;
            EXPECT_TRUE(client.hello("warm-up", "", &hello));
            Message back;
            EXPECT_TRUE(roundTrip(client, forwardTo(hello.uuid, incompressible(kMiB, 99)), &back));
        }
        EXPECT_TRUE(waitUntil([&] { return logCount("successfully removed") == 1; }, 30s)) << report();
        return ovusbdproc::usageOf(pid_);
    }

    // A client of its own address that forwards 1 MiB to itself and reads it
    // back, over and over, until told to stop, keeping alive while it waits;
    // records the slowest round trip and any that failed.
    struct GoodClient {
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0}, failed{0};
        std::atomic<long> slowestMs{0};
        std::thread thread;
        ~GoodClient() { finish(); }
        void finish() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    };
    void runGoodClient(GoodClient* good, int fd) {
        good->thread = std::thread([good, fd] {
            OvClient client;
            client.adopt(fd);
            ovclient::HelloReply hello;
            if (!client.hello("good", "", &hello)) {
                good->failed++;
                return;
            }
            const Message forward = forwardTo(hello.uuid, incompressible(kMiB, 7));
            while (!good->stop) {
                const auto asked = Clock::now();
                Message back;
                if (!roundTrip(client, forward, &back) || back.payload != forward.payload) {
                    good->failed++;
                    return;
                }
                const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
                good->slowestMs = std::max(good->slowestMs.load(), ms);
                good->rounds++;
                client.keepAlive();
            }
        });
    }

    pid_t pid_ = 0;
};

// Sockets that the test writes to on threads of their own, never reading:
// a write the server no longer takes blocks until the server drops the
// connection, or until the end of the test shuts the socket down.
struct Crowd {
    std::vector<int> fds;
    std::vector<std::thread> threads;
    ~Crowd() {
        for (int fd : fds) shutdown(fd, SHUT_RDWR);
        for (auto& t : threads) t.join();
        for (int fd : fds) close(fd);
    }
    void send(int fd, std::function<void(OvClient&)> what) {
        fds.push_back(fd);
        threads.emplace_back([fd, what] {
            OvClient client;
            client.adopt(dup(fd));
            what(client);
        });
    }
};

// 30 clients of one address each forward three 9 MiB messages to
// themselves and never read (the floods that had the server killed for
// memory), raw or as LZ4 blocks that inflate to 9 MiB: each is dropped once
// its unsent messages pass its share, the address holds at most its share
// of the budget meanwhile, and the server's resident size stays within the
// budget, where it was 27 MiB a client. A client of another address makes
// 1 MiB round trips throughout.
TEST_F(MemoryProcess, NonReadersForwardingToThemselvesStayWithinTheBudget) {
    constexpr int kFlooders = 30;
    constexpr uint64_t kBudgetMiB = 64;
    struct Case {
        const char* what;
        Bytes data;
        ovclient::Compression compression;
    };
    const Case cases[] = {
        {"raw", incompressible(kLargestBody - 33 - 16, 5), ovclient::Compression::Never},
        {"LZ4 bombs", Bytes(kLargestBody - 33 - 16, 0), ovclient::Compression::Always},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start({{"MemoryBudgetMB", std::to_string(kBudgetMiB)}, {"PingTimeout", "5"}});
        const ovusbdproc::Usage base = warmUp();
        resetPeak();
        GoodClient good;
        const int goodFd = connectFrom("127.0.0.2");
        ASSERT_GE(goodFd, 0);
        runGoodClient(&good, goodFd);
        ASSERT_TRUE(waitUntil([&] { return good.rounds > 0 || good.failed > 0; }, 30s));
        {
            Crowd crowd;
            for (int i = 0; i < kFlooders; i++) {
                // One address each: the lines of one address are counted
                // together past 10 in 10 s, and its removals with them.
                const int fd = connectFrom("127.0.1." + std::to_string(i + 1));
                ASSERT_GE(fd, 0);
                crowd.send(fd, [&c](OvClient& client) {
                    ovclient::HelloReply hello;
                    if (!client.hello("flood", "", &hello)) return;
                    const Bytes frame = ovclient::encodeFrame(forwardTo(hello.uuid, c.data), c.compression);
                    for (int n = 0; n < 3 && client.sendRaw(frame.data(), frame.size()); n++) {
                    }
                });
            }
            // Every flooder goes: dropped for its queue, or for its link
            // taking nothing, or for silence while its reads waited for its
            // share.
            EXPECT_TRUE(waitUntil([&] { return logCount("successfully removed") == size_t(1 + kFlooders); }, 240s))
                << logCount("successfully removed") << " removed\n" << report();
        }
        const uint64_t peak = peakKb();
        good.finish();
        EXPECT_EQ(good.failed, 0) << report();
        EXPECT_GT(good.rounds, 0);
        EXPECT_LT(good.slowestMs, 10000) << "the good client waited";
        // The budget, one take beyond it (a 9 MiB frame) and room for the
        // threads and code of 30 clients; the flood held 27 MiB a client.
        if (kResidentSizeIsTheServers) {
            EXPECT_LE(peak, base.rssKb + (kBudgetMiB + 9 + 48) * 1024)
                << "peak " << peak / 1024 << " MiB, baseline " << base.rssKb / 1024 << " MiB";
        }
        // Once they have left, the memory, threads and descriptors come back.
        EXPECT_EQ(ovusbdproc::notBackTo(pid_, base), "");
        printf("non-readers, %s: RSS baseline %llu KiB, peak %llu KiB, after %llu KiB; good client %d round trips, "
               "slowest %ld ms\n",
               c.what, (unsigned long long)base.rssKb, (unsigned long long)peak, (unsigned long long)rssKb(),
               good.rounds.load(), good.slowestMs.load());
        server_.reset();
        std::filesystem::remove(log_);
    }
}

// 30 connections of one address send the prefix and one byte of a 9 MiB
// frame and stall (which filled the old 256 MiB frame budget and held
// every other client's large frames until the stalled ones timed out):
// they hold at most their address's share, and a client of another
// address is served at once.
TEST_F(MemoryProcess, StalledFramesOfOneAddressDoNotHoldUpOthers) {
    constexpr int kStalled = 30;
    constexpr int kTimeout = 60;
    constexpr uint64_t kBudgetMiB = 64;
    start({{"MemoryBudgetMB", std::to_string(kBudgetMiB)}, {"PingTimeout", std::to_string(kTimeout)}});
    const ovusbdproc::Usage base = warmUp();
    resetPeak();
    const std::vector<int> fds = ovusbdproc::connectAndSend([&](int) { return connectFrom("127.0.0.1"); }, kStalled,
                                                            ovusbdproc::largestFrameStart(1));
    ASSERT_EQ(fds.size(), size_t(kStalled));
    OvClient good;
    good.adopt(connectFrom("127.0.0.2"));
    ovclient::HelloReply hello;
    ASSERT_TRUE(good.hello("good", "", &hello));
    // Larger than what the old frame budget had left beside the stalled
    // frames.
    const Message forward = forwardTo(hello.uuid, incompressible(5 * kMiB, 3));
    for (int round = 0; round < 5; round++) {
        const auto asked = Clock::now();
        ASSERT_TRUE(good.send(forward));
        Message back;
        ASSERT_TRUE(good.waitFor(kMsgForward, &back, kTimeout * 2000)) << "round " << round << "\n" << report();
        // Half the time the stalled frames are kept (room for the sanitizers
        // on a loaded machine): a round trip that waited for them would take
        // the rest.
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(kTimeout / 2)) << "round " << round;
    }
    const uint64_t peak = peakKb();
    if (kResidentSizeIsTheServers) {
        EXPECT_LE(peak, base.rssKb + (kBudgetMiB / 2 + 9 + 32) * 1024)
            << "peak " << peak / 1024 << " MiB, baseline " << base.rssKb / 1024 << " MiB";
    }
    for (int fd : fds) close(fd);
    printf("stalled frames: RSS baseline %llu KiB, peak %llu KiB\n", (unsigned long long)base.rssKb,
           (unsigned long long)peak);
}

// Rounds of connections that send the prefix of a 9 MiB frame and close,
// then clients that send two whole 9 MiB frames each and close: once they
// have gone the resident size is back near the baseline within seconds,
// not hundreds of MiB above it (the freed frames stayed in glibc's heaps).
TEST_F(MemoryProcess, MemoryComesBackAfterTheClientsLeave) {
    // Every client here closes or is served; the time-out only has to let a
    // loaded sanitizer build take the warm-up's 1 MiB frame (2 s did not).
    start({{"MemoryBudgetMB", "128"}, {"PingTimeout", "10"}});
    const ovusbdproc::Usage base = warmUp();
    size_t gone = 1;
    const Bytes prefixAndSome = ovusbdproc::largestFrameStart(4096);
    for (int round = 0; round < 3; round++) {
        const std::vector<int> fds = ovusbdproc::connectAndSend(
            [&](int i) { return connectFrom("127.0.1." + std::to_string(i + 1)); }, 28, prefixAndSome);
        ASSERT_EQ(fds.size(), 28u);
        for (int fd : fds) close(fd);
        gone += fds.size();
        ASSERT_TRUE(waitUntil([&] { return logCount("successfully removed") == gone; }, 60s)) << report();
    }
    Message request;
    request.type = kMsgType2Request;
    request.payload = incompressible(kLargestBody - 33, 11);
    const Bytes frame = ovclient::encodeFrame(request, ovclient::Compression::Never);
    {
        Crowd crowd;
        for (int i = 0; i < 40; i++) {
            const int fd = connectFrom("127.0.2." + std::to_string(i + 1));
            ASSERT_GE(fd, 0);
            crowd.send(fd, [&frame](OvClient& client) {
                for (int n = 0; n < 2 && client.sendRaw(frame.data(), frame.size()); n++) {
                }
                Message reply;
                client.waitFor(kMsgType2Reply, &reply, 60000);
                client.waitFor(kMsgType2Reply, &reply, 60000);
            });
        }
    }
    gone += 40;
    ASSERT_TRUE(waitUntil([&] { return logCount("successfully removed") == gone; }, 60s)) << report();
    const uint64_t peak = peakKb();
    // Within the budget, a take beyond it (a 9 MiB frame and its inflated
    // body) and a margin: freed buffers are not kept while new ones are made.
    if (kResidentSizeIsTheServers) {
        EXPECT_LE(peak, base.rssKb + (128 + 18 + 32) * 1024)
            << "peak " << peak / 1024 << " MiB, baseline " << base.rssKb / 1024 << " MiB";
    }
    EXPECT_EQ(ovusbdproc::notBackTo(pid_, base), "") << "peak " << peak / 1024 << " MiB";
    printf("bursts: RSS baseline %llu KiB, peak %llu KiB, after %llu KiB\n", (unsigned long long)base.rssKb,
           (unsigned long long)peak, (unsigned long long)rssKb());
}

} // namespace
