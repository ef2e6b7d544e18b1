// calvixd_sim under hostile peers, with a low descriptor limit where that is
// the point: what peers make the daemon hold is bounded, comes back when
// they leave, and a good client is served again.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/calvixd/controlclient.h"
#include "tests/support/calvixwire.h"
#include "tests/support/controlwire_golden.h"
#include "tests/support/ravelsimdaemon.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace {

// Generous: the daemon may run under the sanitizers on a loaded machine.
constexpr auto GUARD = 30s;
constexpr rlim_t kFileLimit = 100;

size_t CountEntries(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return 0;
    size_t count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// The daemonised process's pid as the host sees it; 0 when not found.
pid_t DaemonHostPid(const ravelsim::SimDaemon& run)
{
    pid_t nsPid = run.DaemonPid();
    for (const nsrun::NsPid& entry : run.Run()->processes())
        if (entry.nsPid == nsPid)
            return entry.hostPid;
    return 0;
}

// Starts calvixd_sim with the soft descriptor limit given (inherited
// through the namespace runner), then puts the test's own limit back.
bool StartWithFileLimit(ravelsim::SimDaemon* run, rlim_t files, std::string* error, const std::string& config = "")
{
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = files;
    setrlimit(RLIMIT_NOFILE, &low);
    bool started = run->Start(CALVIXD_SIM_BIN, config, error);
    setrlimit(RLIMIT_NOFILE, &saved);
    return started;
}

// A TCP connection to the daemon's port that is never used; -1 when the
// socket could not be made. Non-blocking connect: a full backlog must not
// hold the test.
int IdleConnection()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(32032);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// A client that goes through the handshake and reads the greeting's start;
// empty when it was served.
std::string GoodClient()
{
    calvixwire::Connection client;
    std::vector<uint8_t> serverId;
    uint32_t id = 0;
    if (!client.connectTcp("127.0.0.1", 32032))
        return "no connection";
    if (!client.handshake('E'))
        return "handshake";
    if (!client.readGreetingStart(&serverId, &id))
        return "greeting";
    return "";
}

} // namespace

// With the descriptor limit at 100 a flood of idle connections from one
// address meets the daemon's bound (the share of one source of what is
// free less its headroom): the excess is closed with
// the resource message, the listener never ends, the daemon's descriptors
// and threads come back when the flood leaves, and a good client is served.
TEST(LimitsProcess, ConnectionFloodUnderLowDescriptorLimitLeavesTheListenerServing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ravelsim::SimDaemon run;
    std::string error;
    // A small bound, so that the flood meets it long before the handshake
    // deadline frees the first connections, however slowly the daemon
    // accepts on a loaded machine.
    ASSERT_TRUE(StartWithFileLimit(&run, kFileLimit, &error)) << error;
    pid_t daemon = DaemonHostPid(run);
    ASSERT_GT(daemon, 0);
    std::string fds = "/proc/" + std::to_string(daemon) + "/fd";
    std::string tasks = "/proc/" + std::to_string(daemon) + "/task";
    std::string served = "cannot enter the daemon's network namespace";
    run.InNetwork([&] { served = GoodClient(); });
    ASSERT_EQ(served, "");
    // The good client's connection is gone once the count is back here.
    size_t baseFds = 0;
    size_t baseTasks = 0;
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            baseFds = CountEntries(fds);
            baseTasks = CountEntries(tasks);
            return baseFds > 0 && run.Log().find("Client connected from 127.0.0.1") != std::string::npos;
        },
        GUARD));

    std::vector<int> flood;
    run.InNetwork([&] {
        for (int i = 0; i < 400; ++i)
            flood.push_back(IdleConnection());
    });
    ASSERT_EQ(flood.size(), 400u);
    EXPECT_TRUE(run.WaitForLog("but was rejected due to insufficient resources on server.\n", GUARD))
        << "waiting for the daemon to refuse past its bound\n"
        << run.Log();
    EXPECT_LE(CountEntries(fds), kFileLimit);
    for (int fd : flood)
        if (fd >= 0)
            close(fd);

    EXPECT_TRUE(testwait::waitUntil([&] { return CountEntries(fds) <= baseFds; }, GUARD))
        << "waiting for the daemon's descriptors to come back: " << CountEntries(fds) << " of " << baseFds;
    EXPECT_TRUE(testwait::waitUntil([&] { return CountEntries(tasks) <= baseTasks; }, GUARD))
        << "waiting for the daemon's threads to end: " << CountEntries(tasks) << " of " << baseTasks;
    served = "cannot enter the daemon's network namespace";
    run.InNetwork([&] { served = GoodClient(); });
    EXPECT_EQ(served, "");
    EXPECT_EQ(run.Log().find("Server stopped"), std::string::npos) << run.Log();
    ASSERT_TRUE(run.Stop()) << run.Log();
}

// A peer that connects and sends nothing, and one that trickles its hello a
// byte at a time, are both closed by the handshake's deadline.
TEST(LimitsProcess, HandshakeHasADeadline)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ravelsim::SimDaemon run;
    std::string error;
    ASSERT_TRUE(run.Start(CALVIXD_SIM_BIN, "", &error)) << error;
    std::string failure = "cannot enter the daemon's network namespace";
    run.InNetwork([&] {
        calvixwire::Connection silent;
        calvixwire::Connection trickle;
        if (!silent.connectTcp("127.0.0.1", 32032) || !trickle.connectTcp("127.0.0.1", 32032)) {
            failure = "no connection";
            return;
        }
        uint8_t accept = 0;
        if (!trickle.receiveBytes(&accept, 1) || accept != 0x10) {
            failure = "no accept byte";
            return;
        }
        // Eight of the hello's nine bytes, 1.5 s apart: every gap is far
        // below the handshake's 10 s, only the whole is longer.
        const uint8_t hello[8] = {'K', 'Q', 'W', 'B', 0x16, 0x0A, 0x00, 0x10};
        bool closed = false;
        for (size_t i = 0; !closed && i < sizeof hello; ++i) {
            trickle.sendBytes(&hello[i], 1);
            pollfd entry = {trickle.fd(), POLLIN, 0};
            closed = poll(&entry, 1, 1500) == 1;
        }
        if (!closed) {
            failure = "the trickling peer was never closed";
            return;
        }
        silent.setTimeoutMs(static_cast<int>(std::chrono::milliseconds(GUARD).count()));
        if (!silent.receiveBytes(&accept, 1) || !silent.waitClosed()) {
            failure = "the silent peer was never closed";
            return;
        }
        failure = "";
    });
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(run.Stop()) << run.Log();
}

// With ulimit -n 64 the daemon, which holds about 16 descriptors itself,
// still serves a client's session and its data connection; with a limit
// that leaves no room for a client it says so when it starts.
TEST(LimitsProcess, LowDescriptorLimitServesAClientOrSaysItCannot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    size_t started = 0;
    {
        ravelsim::SimDaemon run;
        std::string error;
        ASSERT_TRUE(StartWithFileLimit(&run, 64, &error, "[Local USB server section]\nstartup=autosharing\n"))
            << error;
        pid_t daemon = DaemonHostPid(run);
        ASSERT_GT(daemon, 0);
        started = CountEntries("/proc/" + std::to_string(daemon) + "/fd");
        ASSERT_GT(started, 0u);
        ASSERT_EQ(run.Driver("plug 1-1 serial=SN0001"), "ok");
        ASSERT_EQ(run.Driver("plug 1-2 serial=SN0002"), "ok");
        ASSERT_TRUE(testwait::waitUntil(
            [&] { return run.Driver("stub 1-1") != "ok -1" && run.Driver("stub 1-2") != "ok -1"; }, GUARD))
            << run.Log();
        std::string failure = "cannot enter the daemon's network namespace";
        run.InNetwork([&] {
            calvixwire::Connection session;
            std::vector<uint8_t> serverId;
            uint32_t sessionId = 0;
            if (!session.connectTcp("127.0.0.1", 32032) || !session.handshake('E', calvixwire::kServerVersion, 0x07) ||
                !session.readGreetingStart(&serverId, &sessionId)) {
                failure = "no session";
                return;
            }
            // A device is listed while it is still being shared: a data
            // connection is for one whose latest record says shared (3).
            std::map<uint32_t, int> states;
            std::vector<uint32_t> devices;
            for (calvixwire::Record record; devices.size() < 2 && session.readRecord(&record);) {
                if (record.type != 1 && record.type != 2)
                    continue;
                calvixwire::DeviceRecord d = calvixwire::parseDeviceRecord(record);
                states[d.deviceId] = d.stateOrEvent;
                devices.clear();
                for (const auto& [id, state] : states)
                    if (state == 3)
                        devices.push_back(id);
            }
            if (devices.size() < 2) {
                failure = "the devices were not listed";
                return;
            }
            // A data connection for each device, both held at once.
            calvixwire::Connection data[2];
            for (int i = 0; i < 2; ++i) {
                uint32_t refusal = 99;
                if (!data[i].connectTcp("127.0.0.1", 32032) || !data[i].handshake('C', calvixwire::kServerVersion, 0x07) ||
                    !data[i].openData(devices[i], sessionId, 0x07, &refusal) || refusal != 0) {
                    failure = "data connection " + std::to_string(i) + " refused with " + std::to_string(refusal);
                    return;
                }
            }
            failure = "";
        });
        EXPECT_EQ(failure, "") << run.Log();
        EXPECT_EQ(run.Log().find("too small to serve clients"), std::string::npos) << run.Log();
        ASSERT_TRUE(run.Stop()) << run.Log();
    }
    {
        // Room for what the daemon holds once started, and a few more: less
        // than a session, a data connection and the headroom.
        const rlim_t limit = static_cast<rlim_t>(started + 4);
        ravelsim::SimDaemon run;
        std::string error;
        ASSERT_TRUE(StartWithFileLimit(&run, limit, &error)) << error;
        EXPECT_TRUE(run.WaitForLog("Descriptor limit " + std::to_string(limit) + " is too small to serve clients: ",
                                   GUARD))
            << run.Log();
        ASSERT_TRUE(run.Stop()) << run.Log();
    }
}

namespace {

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

size_t LineCount(const std::string& text)
{
    return CountOf(text, "\n");
}

// The sum of the counts in the lines "N more lines like \"<site>\" from
// <source> not logged.".
uint64_t CountedLines(const std::string& log, const std::string& site, const std::string& source)
{
    const std::string tail = " more lines like \"" + site + "\" from " + source + " not logged.\n";
    uint64_t sum = 0;
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + tail.size())) {
        size_t start = at;
        while (start > 0 && log[start - 1] >= '0' && log[start - 1] <= '9')
            --start;
        sum += std::stoull(log.substr(start, at - start));
    }
    return sum;
}

} // namespace

// 2,000 handshakes with a bad magic from one address: the event log grows by
// the first lines of each window and one count line per window, not by a
// line per handshake, and every refusal is accounted for, written or
// counted, once the daemon has stopped. A good client is served between the
// bursts.
TEST(LimitsProcess, BadMagicFloodFromOneAddressGrowsTheLogByABoundedNumberOfLines)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ravelsim::SimDaemon run;
    std::string error;
    ASSERT_TRUE(run.Start(CALVIXD_SIM_BIN, "", &error)) << error;
    ASSERT_TRUE(run.WaitForLog("TCPv4 server started", GUARD)) << run.Log();
    const size_t before = LineCount(run.Log());

    constexpr int kFlood = 2000;
    constexpr int kBurst = 250;
    int refused = 0;
    int goodServed = 0;
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    run.InNetwork([&] {
        for (int burst = 0; burst < kFlood / kBurst && failure.empty(); ++burst) {
            for (int i = 0; i < kBurst; ++i) {
                calvixwire::Connection bad;
                uint8_t accept = 0;
                if (!bad.connectTcp("127.0.0.1", 32032) || !bad.receiveBytes(&accept, 1) || accept != 0x10) {
                    failure = "handshake " + std::to_string(refused) + ": no accept byte";
                    return;
                }
                const uint8_t magic[4] = {'X', 'Q', 'W', 'B'};
                bad.sendBytes(magic, sizeof magic);
                if (!bad.waitClosed()) {
                    failure = "handshake " + std::to_string(refused) + ": not closed after its bad magic";
                    return;
                }
                ++refused;
            }
            std::string served = GoodClient();
            if (!served.empty()) {
                failure = "good client after " + std::to_string(refused) + " refusals: " + served;
                return;
            }
            ++goodServed;
        }
    });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(refused, kFlood);

    // Per 10 s window of the address and call site: ten lines and one count
    // line; the good clients add their connect and disconnect lines.
    const size_t windows = static_cast<size_t>(seconds.count()) / 10 + 2;
    const size_t bound = windows * 11 + static_cast<size_t>(goodServed) * 2 + 10;
    const size_t grown = LineCount(run.Log()) - before;
    EXPECT_LE(grown, bound) << "the flood took " << seconds.count() << " s\n" << run.Log();
    EXPECT_LT(grown, static_cast<size_t>(kFlood) / 4) << run.Log();

    ASSERT_TRUE(run.Stop()) << run.Log();
    const std::string log = run.Log();
    const std::string site = "Client connected from %s, but was rejected due to invalid data.";
    const uint64_t written = CountOf(log, ", but was rejected due to invalid data.\n");
    EXPECT_EQ(written + CountedLines(log, site, "127.0.0.1"), static_cast<uint64_t>(kFlood))
        << written << " refusals written\n"
        << log;
}

namespace {

// The sum of the counts of every count line of a site, from any source,
// and of the overflow lines.
uint64_t AllCountedLines(const std::string& log, const std::string& site)
{
    uint64_t sum = 0;
    for (const std::string& tail : {" more lines like \"" + site + "\" from ",
                                     std::string(" more lines caused by clients not logged: too many at once.\n")}) {
        for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + tail.size())) {
            size_t start = at;
            while (start > 0 && log[start - 1] >= '0' && log[start - 1] <= '9')
                --start;
            if (start < at)
                sum += std::stoull(log.substr(start, at - start));
        }
    }
    return sum;
}

} // namespace

// Bad handshakes from 300 source addresses: each source alone stays within
// its own ten lines a window, so only the total of all sources keeps the
// log from growing by a line per handshake. Every refusal is still
// accounted for, written or counted, once the daemon has stopped.
TEST(LimitsProcess, BadMagicFromManyAddressesGrowsTheLogByTheTotalOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ravelsim::SimDaemon run;
    std::string error;
    ASSERT_TRUE(run.Start(CALVIXD_SIM_BIN, "", &error)) << error;
    ASSERT_TRUE(run.WaitForLog("TCPv4 server started", GUARD)) << run.Log();
    const size_t before = LineCount(run.Log());

    constexpr int kSources = 300;
    constexpr int kEach = 3;
    int refused = 0;
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    run.InNetwork([&] {
        for (int round = 0; round < kEach && failure.empty(); ++round) {
            for (int i = 0; i < kSources; ++i) {
                std::string from = "127.0." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256);
                calvixwire::Connection bad;
                uint8_t accept = 0;
                if (!bad.connectTcp("127.0.0.1", 32032, from) || !bad.receiveBytes(&accept, 1) || accept != 0x10) {
                    failure = "handshake from " + from + ": no accept byte";
                    return;
                }
                const uint8_t magic[4] = {'X', 'Q', 'W', 'B'};
                bad.sendBytes(magic, sizeof magic);
                if (!bad.waitClosed()) {
                    failure = "handshake from " + from + ": not closed after its bad magic";
                    return;
                }
                ++refused;
            }
        }
    });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(refused, kSources * kEach);

    // Per 10 s window: the total of 100 lines and count lines, and one
    // overflow line a second.
    const size_t windows = static_cast<size_t>(seconds.count()) / 10 + 2;
    const size_t grown = LineCount(run.Log()) - before;
    EXPECT_LE(grown, windows * 110) << "the flood took " << seconds.count() << " s\n" << run.Log();

    ASSERT_TRUE(run.Stop()) << run.Log();
    const std::string log = run.Log();
    const std::string site = "Client connected from %s, but was rejected due to invalid data.";
    const uint64_t written = CountOf(log, ", but was rejected due to invalid data.\n");
    EXPECT_EQ(written + AllCountedLines(log, site), static_cast<uint64_t>(refused)) << written << " written\n" << log;
}

namespace {

// The daemon's resident memory in KiB; 0 when it cannot be read.
uint64_t ResidentKib(pid_t pid)
{
    FILE* file = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (!file)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, file))
        if (sscanf(line, "VmRSS: %llu kB", &kib) == 1)
            break;
    fclose(file);
    return kib;
}

// The start of a session from `from` that will never read, with a small
// receive buffer from its first byte on, through the handshake; -1 when it
// could not be opened.
int IdleSessionStart(const char* from)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote = {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(32032);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    calvixwire::Connection session;
    session.adopt(fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 || !session.handshake('E'))
        return -1;
    return dup(session.fd());
}

// Reads the start of the greeting of a session IdleSessionStart began;
// false when it does not come.
bool IdleSessionGreeted(int fd)
{
    calvixwire::Connection session;
    session.adopt(dup(fd));
    std::vector<uint8_t> serverId;
    uint32_t id = 0;
    return session.readGreetingStart(&serverId, &id);
}

// A session from `from` that never reads; -1 when it could not be opened.
int IdleSession(const char* from)
{
    int fd = IdleSessionStart(from);
    if (fd >= 0 && !IdleSessionGreeted(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A session ping on each descriptor, as a client sends one: the daemon ends
// a session that is silent for 30 s.
void PingSessions(const std::vector<int>& fds)
{
    static const std::vector<uint8_t> ping = calvixwire::recordBytes({4, 8});
    for (int fd : fds)
        send(fd, ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Pings each descriptor at once and then every 5 s until stopped.
class SessionPinger {
public:
    explicit SessionPinger(std::vector<int> fds)
        : m_thread([this, fds] {
              std::unique_lock<std::mutex> lock(m_mutex);
              do
                  PingSessions(fds);
              while (!m_wake.wait_for(lock, 5s, [this] { return m_stop; }));
          })
    {
    }
    ~SessionPinger() { Stop(); }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// One nickname request on the control socket; true when it succeeded.
bool SetNickname(uint32_t deviceId, const std::string& nickname)
{
    using namespace controlgolden;
    int control = controlclient::Connect("calvixd.pipe");
    bool done = control >= 0 && controlclient::Send(control, controlclient::Hello()) &&
                controlclient::Read(control, 4).size() == 4 &&
                controlclient::Send(control, Cat({U32(SET_DEVICE_NICKNAME), U32(0), U32(deviceId), Text(nickname)})) &&
                controlclient::Read(control, 4) == U32(1);
    if (control >= 0)
        close(control);
    return done;
}

// The bytes the daemon's TCP sockets on its port hold unsent or unacked
// (the tx_queue column of the namespace's /proc/net/tcp, as `ss` shows
// Send-Q); run inside the daemon's network namespace.
uint64_t DaemonSendQueued()
{
    FILE* file = fopen("/proc/net/tcp", "re");
    if (!file)
        return UINT64_MAX;
    char line[512];
    uint64_t total = 0;
    while (fgets(line, sizeof line, file)) {
        unsigned port = 0, queued = 0;
        if (sscanf(line, "%*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %*x %x:", &port, &queued) == 2 && port == 32032)
            total += queued;
    }
    fclose(file);
    return total;
}

// calvixd_sim with one device auto-shared, a session that reads it and
// sessions from 127.0.2.1 to .4 that never read.
struct UnreadSessions {
    ravelsim::SimDaemon run;
    pid_t daemon = 0;
    calvixwire::Connection reader;
    uint32_t deviceId = 0;
    std::vector<int> idle;
    // The daemon's descriptors, and how many it holds again once every
    // idle session is ended (its lines are counted per source, so the log
    // does not tell).
    std::string fds;
    size_t withoutIdle = 0;

    // The sessions a SessionPinger keeps alive: the idle ones and the
    // reader.
    std::vector<int> Pinged() const
    {
        std::vector<int> pinged = idle;
        pinged.push_back(reader.fd());
        return pinged;
    }
};

enum class IdleGreetings {
    EachInTurn, // each session is greeted before the next is asked for
    AfterAll,   // all asked for before any greeting is read: the session
                // loop takes a new connection in at its next turn
};

// Starts the daemon with the environment given, plugs a device, and opens
// the reader (from `readerFrom` when given) and `count` idle sessions.
void StartWithUnreadSessions(UnreadSessions* s, const std::vector<std::string>& env, const std::string& readerFrom,
                             int count, IdleGreetings greetings)
{
    std::string error;
    ASSERT_TRUE(s->run.Start(CALVIXD_SIM_BIN, "[Local USB server section]\nstartup=autosharing\n", &error, {}, env))
        << error;
    s->daemon = DaemonHostPid(s->run);
    ASSERT_GT(s->daemon, 0);
    ASSERT_EQ(s->run.Driver("plug 1-1 serial=SN0001"), "ok");
    ASSERT_TRUE(s->run.WaitForLog("USB device auto-shared", GUARD)) << s->run.Log();

    std::string failure = "cannot enter the daemon's network namespace";
    s->run.InNetwork([&] {
        std::vector<uint8_t> serverId;
        uint32_t id = 0;
        calvixwire::Record record;
        if (!s->reader.connectTcp("127.0.0.1", 32032, readerFrom) || !s->reader.handshake('E') ||
            !s->reader.readGreetingStart(&serverId, &id) || !s->reader.readRecord(&record)) {
            failure = "no reader";
            return;
        }
        s->deviceId = calvixwire::parseDeviceRecord(record).deviceId;
        // The sessions opened so far ping while the rest are opened: a
        // greeting waits for a turn of the session loop, and on a loaded
        // machine all of them together can take longer than the daemon lets
        // a session be silent (the test's pinger starts after them).
        auto pinged = std::chrono::steady_clock::now();
        auto pingWhenDue = [&] {
            if (std::chrono::steady_clock::now() - pinged < 5s)
                return;
            PingSessions(s->Pinged());
            pinged = std::chrono::steady_clock::now();
        };
        for (int i = 0; i < count; ++i) {
            std::string from = "127.0.2." + std::to_string(1 + i % 4);
            int fd = greetings == IdleGreetings::EachInTurn ? IdleSession(from.c_str()) : IdleSessionStart(from.c_str());
            if (fd < 0) {
                failure = "idle session " + std::to_string(i);
                return;
            }
            s->idle.push_back(fd);
            pingWhenDue();
        }
        if (greetings == IdleGreetings::AfterAll)
            for (int fd : s->idle) {
                if (!IdleSessionGreeted(fd)) {
                    failure = "idle session's greeting";
                    return;
                }
                pingWhenDue();
            }
        failure = "";
    });
    ASSERT_EQ(failure, "");
    s->fds = "/proc/" + std::to_string(s->daemon) + "/fd";
    const size_t withIdle = CountEntries(s->fds);
    ASSERT_GE(withIdle, static_cast<size_t>(count));
    s->withoutIdle = withIdle - static_cast<size_t>(count);
}

// Waits until the reader has every change made so far, or has ended.
void ReaderCaughtUp(const std::atomic<int>& nicknames, int changes, const std::atomic<bool>& readerEnded)
{
    testwait::waitUntil([&] { return nicknames.load() >= changes || readerEnded.load(); }, GUARD);
}

// Changes the device's nickname `batch` times a round, between 255 a's and
// 255 b's, until the daemon has ended every idle session (or after 20000
// changes), with `afterBatch` run after each batch in the daemon's network
// namespace; *changes counts them. Empty, or the change that failed.
std::string ChangeNicknamesUntilIdleEnded(const UnreadSessions& s, int batch, int* changes,
                                          const std::function<void()>& afterBatch)
{
    std::string failure;
    const std::string a(255, 'a'), b(255, 'b');
    s.run.InNetwork([&] {
        while (CountEntries(s.fds) > s.withoutIdle && *changes < 20000) {
            for (int i = 0; i < batch; ++i, ++*changes)
                if (!SetNickname(s.deviceId, *changes % 2 ? a : b)) {
                    failure = "nickname change " + std::to_string(*changes);
                    return;
                }
            afterBatch();
        }
    });
    return failure;
}

} // namespace

// Session connections that never read while a nickname changes again and
// again, with the bounds scaled down to a few dozen of them: what the
// kernel holds for their sockets counts with what waits in the daemon, so
// the sum bounds both (the kernel's Send-Q of the daemon's sockets stays
// within it, where it grew by the kernel's buffer of each socket before);
// each is ended with its line and what it held comes back, kernel part
// included; a client that reads, if slowly, keeps its session and gets
// every change.
TEST(LimitsProcess, WhatTheKernelHoldsForSessionsThatDoNotReadIsWithinTheBound)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    constexpr uint64_t kTotal = 512 * 1024;
    UnreadSessions s;
    ASSERT_NO_FATAL_FAILURE(StartWithUnreadSessions(
        &s,
        {"CALVIXD_SIM_UNSENT_TOTAL=" + std::to_string(kTotal), "CALVIXD_SIM_UNSENT_CAP=16384",
         "CALVIXD_SIM_UNSENT_CONNECTION=131072", "CALVIXD_SIM_SEND_BUFFER=2048"},
        "127.0.3.1", 40, IdleGreetings::AfterAll));
    const uint64_t base = ResidentKib(s.daemon);

    // The reader takes a little at a time, with a pause between.
    std::atomic<int> nicknames{0};
    std::atomic<bool> readerEnded{false};
    std::thread drain([&] {
        std::vector<uint8_t> pending;
        uint8_t chunk[2048];
        for (;;) {
            pollfd wait = {s.reader.fd(), POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(GUARD).count())) != 1)
                break;
            ssize_t n = recv(s.reader.fd(), chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            pending.insert(pending.end(), chunk, chunk + n);
            size_t used = 0;
            while (pending.size() - used >= 8) {
                uint32_t type, length;
                memcpy(&type, &pending[used], 4);
                memcpy(&length, &pending[used + 4], 4);
                if (length < 8 || pending.size() - used < length)
                    break;
                nicknames += type == 9;
                used += length;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        readerEnded = true;
    });
    SessionPinger pinger(s.Pinged());
    uint64_t highestQueued = 0;
    uint64_t highestResident = base;
    int changes = 0;
    // The reader takes each batch before the next is made: slow, it keeps
    // up, as a starved thread on a loaded machine otherwise would not.
    ASSERT_EQ(ChangeNicknamesUntilIdleEnded(s, 10, &changes,
                                            [&] {
                                                highestQueued = std::max(highestQueued, DaemonSendQueued());
                                                highestResident = std::max(highestResident, ResidentKib(s.daemon));
                                                ReaderCaughtUp(nicknames, changes, readerEnded);
                                            }),
              "");
    EXPECT_LE(CountEntries(s.fds), s.withoutIdle) << "after " << changes << " changes";
    // The sum bounds what the kernel holds (its bytes less than its
    // memory), and a turn's record or two of the reader's beside it.
    EXPECT_LE(highestQueued, kTotal + 64 * 1024) << "after " << changes << " changes";
    EXPECT_GE(CountOf(s.run.Log(), "Client disconnected, too much data waits to be sent to it (127.0.2."), 1u);
    EXPECT_EQ(CountOf(s.run.Log(), "too much data waits to be sent to it (127.0.3.1:"), 0u) << s.run.Log();
    EXPECT_TRUE(testwait::waitUntil([&] { return nicknames.load() == changes; }, GUARD))
        << nicknames.load() << " of " << changes << " changes reached the reader";
    EXPECT_FALSE(readerEnded.load());
    // What the ended sessions held comes back, in the kernel at once: their
    // sockets are reset, not left to send the rest to clients that do not
    // read.
    uint64_t queued = UINT64_MAX;
    s.run.InNetwork([&] { queued = DaemonSendQueued(); });
    EXPECT_LE(queued, 16u * 1024) << "Send-Q of the daemon's sockets after the sessions ended";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(highestResident - base, 2 * kTotal / 1024 + 8 * 1024) << "KiB: " << base << " at first";
    EXPECT_LE(ResidentKib(s.daemon), base + 8 * 1024) << "KiB: " << base << " at first, " << highestResident;
#endif
    pinger.Stop();
    for (int fd : s.idle)
        close(fd);
    shutdown(s.reader.fd(), SHUT_RDWR);
    drain.join();
    s.reader.close();
    ASSERT_TRUE(s.run.Stop()) << s.run.Log();
}

// 100 session connections that never read while a local user changes a
// nickname again and again (each change goes to every session): the daemon
// ends each of them at the bounds of what may wait unsent, with one line
// each, its memory stays within those bounds, and a client that reads gets
// every change throughout.
TEST(LimitsProcess, SessionsThatDoNotReadHoldBoundedMemoryWhileNicknamesChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    constexpr int kIdle = 100;
    UnreadSessions s;
    ASSERT_NO_FATAL_FAILURE(StartWithUnreadSessions(&s, {}, "", kIdle, IdleGreetings::EachInTurn));
    const uint64_t base = ResidentKib(s.daemon);
    ASSERT_GT(base, 0u);

    // The reader drains its session on a thread of its own.
    std::atomic<int> nicknames{0};
    std::atomic<bool> readerEnded{false};
    s.reader.setTimeoutMs(static_cast<int>(std::chrono::milliseconds(GUARD).count()));
    std::thread drain([&] {
        calvixwire::Record record;
        while (s.reader.readRecord(&record))
            if (record.type == 9)
                ++nicknames;
        readerEnded = true;
    });
    // Every session pings, as a real client does: the daemon ends one that
    // is silent for 30 s, which a loaded machine can make this test last.
    // The idle ones still read nothing.
    SessionPinger pinger(s.Pinged());
    const std::string line = "Client disconnected, too much data waits to be sent to it (127.0.2.";
    uint64_t highest = base;
    int changes = 0;
    ASSERT_EQ(ChangeNicknamesUntilIdleEnded(s, 100, &changes,
                                            [&] {
                                                highest = std::max(highest, ResidentKib(s.daemon));
                                                ReaderCaughtUp(nicknames, changes, readerEnded);
                                            }),
              "");
    EXPECT_LE(CountEntries(s.fds), s.withoutIdle) << "after " << changes << " changes";
    EXPECT_GE(CountOf(s.run.Log(), line), 1u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // At most the sum of 32 MiB and, per connection, the cap of 64 KiB and
    // a turn's records, twice over for the room the buffers keep; some
    // more for the allocator. (A sanitizer's allocator keeps freed memory.)
    EXPECT_LE(highest - base, 2 * (32 * 1024 + kIdle * 72) + 16 * 1024)
        << "KiB: " << base << " at first, " << highest << " at most, after " << changes << " changes";
#endif
    EXPECT_TRUE(testwait::waitUntil([&] { return nicknames.load() == changes; }, GUARD))
        << nicknames.load() << " of " << changes << " changes reached the reader";
    EXPECT_FALSE(readerEnded.load());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // What the ended connections held is given back.
    EXPECT_LE(ResidentKib(s.daemon), base + 16 * 1024) << "KiB: " << base << " at first, " << highest << " at most";
#endif
    pinger.Stop();
    for (int fd : s.idle)
        close(fd);
    s.reader.close();
    drain.join();
    ASSERT_TRUE(s.run.Stop()) << s.run.Log();
}
