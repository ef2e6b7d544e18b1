// Relay of a device data connection against a plain TCP echo, on loopback,
// in one run: the client sends stub messages, the data connection hands them
// to a stub device that gives each one straight back (a looped-back driver)
// and returns it to the client. Round trips of small messages and
// throughput of 64 KiB messages, each beside the echo's for the same bytes,
// with what the serving side spent per message (CPU time, context switches,
// page faults; the client's own threads not counted) and the machine's load.
// Twice: the data connection alone in this process, and the whole daemon
// (calvixd_sim in private namespaces, root only) with a looped-back
// simulated device, its echo then running in the daemon's network namespace.
// Each throughput goal is printed as met or not.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calvixd/driver/dataconnection.h"
#include "calvixd/net/tcpsocket.h"
#include "tests/support/calvixwire.h"
#include "tests/support/ravelsimdaemon.h"

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Every message written comes back to be read. An eventfd is readable
// while a message waits, as a driver's node polls readable.
class LoopStub : public CStubApi {
public:
    LoopStub() : CStubApi(1), m_ready(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~LoopStub() override
    {
        free(m_read);
        free(m_write);
        if (m_ready >= 0)
            close(m_ready);
    }
    uint8_t* AllocReadBuffer(size_t size, size_t head, size_t) override
    {
        free(m_read);
        m_read = static_cast<uint8_t*>(calloc(1, size));
        m_readHead = head;
        m_readCapacity = size - head;
        return m_read;
    }
    uint8_t* AllocWriteBuffer(size_t size, size_t head, size_t) override
    {
        free(m_write);
        m_write = static_cast<uint8_t*>(calloc(1, size));
        m_writeHead = head;
        return m_write;
    }
    uint8_t* GetReadBuffer() override { return m_read; }
    uint8_t* GetWriteBuffer() override { return m_write; }
    int GetHandle() override { return m_ready; }
    int ReadMessage() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty())
            return STUB_READ_NONE;
        std::vector<uint8_t>& m = m_queue.front();
        if (m.size() > m_readCapacity)
            return STUB_READ_FAILED;
        memcpy(m_read + m_readHead, m.data(), m.size());
        // Its storage serves a later message, as a driver reuses its
        // buffers.
        if (m_spare.size() < 8)
            m_spare.push_back(std::move(m));
        m_queue.pop_front();
        if (m_queue.empty()) {
            uint64_t count;
            if (read(m_ready, &count, sizeof count) < 0)
                return STUB_READ_FAILED;
        }
        return STUB_READ_OK;
    }
    int WriteMessage() override
    {
        uint8_t* message = m_write + m_writeHead;
        uint32_t length;
        memcpy(&length, message + 8, 4);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.empty()) {
            m_queue.emplace_back(message, message + length);
        } else {
            m_queue.push_back(std::move(m_spare.back()));
            m_spare.pop_back();
            m_queue.back().assign(message, message + length);
        }
        if (m_queue.size() > 1)
            return STUB_WRITE_OK;
        uint64_t one = 1;
        return write(m_ready, &one, sizeof one) == sizeof one ? STUB_WRITE_OK : STUB_WRITE_FAILED;
    }
    int FlushRequests() override { return 0; }
    bool SetFlags(uint32_t) override { return true; }
    bool SetResetMode(uint8_t) override { return true; }
    bool NeedsReset() override { return false; }
    bool ResetDevice() override { return true; }

private:
    std::mutex m_mutex;
    int m_ready;
    std::deque<std::vector<uint8_t>> m_queue;
    std::vector<std::vector<uint8_t>> m_spare;
    uint8_t* m_read = nullptr;
    uint8_t* m_write = nullptr;
    size_t m_readHead = 0, m_writeHead = 0, m_readCapacity = 0;
};

class Events : public CDataConnectionEvents {
public:
    void LogDebug(uint16_t, uint32_t, uint32_t) override {}
    CEventLog* GetEventLog() override { return nullptr; }
    void SetDeviceConfiguration(uint32_t, int) override {}
    void SetInactive(bool) override {}
};

// ---- plain TCP echo ----

void EchoServe(int fd)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        for (ssize_t sent = 0; sent < n;) {
            ssize_t w = send(fd, buffer.data() + sent, size_t(n - sent), MSG_NOSIGNAL);
            if (w <= 0) {
                close(fd);
                return;
            }
            sent += w;
        }
    }
    close(fd);
}

int Listen(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

std::vector<uint8_t> Message(uint32_t length)
{
    std::vector<uint8_t> m(length, 0x5A);
    uint32_t kind = 1;
    memcpy(&m[8], &length, 4);
    memcpy(&m[12], &kind, 4);
    memset(&m[16], 0, 4);
    return m;
}

// CPU time, context switches and page faults of a set of threads,
// cumulative.
struct Usage {
    double cpuUs = 0;
    long switches = 0;
    long faults = 0;
    Usage operator-(const Usage& o) const { return {cpuUs - o.cpuUs, switches - o.switches, faults - o.faults}; }
};

Usage UsageOf(int who)
{
    rusage r = {};
    getrusage(who, &r);
    return {r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1e6 + r.ru_stime.tv_usec,
            r.ru_nvcsw + r.ru_nivcsw, r.ru_minflt + r.ru_majflt};
}

// Every thread of another process: the switches from their status, the
// CPU time from their scheduler statistics (nanoseconds), the faults from
// their stat (fields 10 and 12).
Usage ProcessUsage(pid_t pid)
{
    Usage total;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (!directory)
        return total;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string task = tasks + "/" + entry->d_name;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total.switches += std::stol(line.substr(line.find(':') + 1));
        std::ifstream schedstat(task + "/schedstat");
        double ns = 0;
        if (schedstat >> ns)
            total.cpuUs += ns / 1000;
        std::ifstream statFile(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        size_t end = stat.rfind(')');
        if (end != std::string::npos) {
            std::istringstream fields(stat.substr(end + 2));
            std::string field;
            for (int i = 3; fields >> field && i <= 12; ++i)
                if (i == 10 || i == 12)
                    total.faults += std::stol(field);
        }
    }
    closedir(directory);
    return total;
}

// The serving side of a measurement: the threads of another process (the
// daemon), or this process without the client's own threads.
struct ServerSide {
    pid_t pid = 0;
    Usage Now() const { return pid ? ProcessUsage(pid) : UsageOf(RUSAGE_SELF); }
};

// What the serving side spent per message.
struct Cost {
    double cpuUs = 0;
    double switches = 0;
    double faults = 0;
};

Cost PerMessage(const Usage& used, int messages)
{
    return {used.cpuUs / messages, double(used.switches) / messages, double(used.faults) / messages};
}

struct Figures {
    double roundTripUs = 0;
    double megabytesPerSecond = 0;
    Cost perTrip;  // a round trip of a small message
    Cost perLarge; // a large message, there and back
};

// Round trips of one small record, then a stream of large ones with a
// reader thread; the same bytes for both paths.
Figures Measure(calvixwire::Connection* client, const ServerSide& server, size_t smallSize, int trips,
                size_t largeSize, int count)
{
    Figures figures;
    std::vector<uint8_t> small = calvixwire::recordBytes({3, static_cast<uint32_t>(smallSize)});
    auto body = Message(static_cast<uint32_t>(smallSize));
    small.insert(small.end(), body.begin(), body.end());
    std::vector<uint8_t> reply(small.size());
    Usage serverStart = server.Now();
    Usage clientStart = UsageOf(RUSAGE_THREAD);
    auto start = Clock::now();
    for (int i = 0; i < trips; ++i) {
        client->sendBytes(small);
        client->receiveBytes(reply.data(), reply.size());
    }
    figures.roundTripUs = Seconds(Clock::now() - start) * 1e6 / trips;
    Usage used = server.Now() - serverStart;
    if (!server.pid)
        used = used - (UsageOf(RUSAGE_THREAD) - clientStart);
    figures.perTrip = PerMessage(used, trips);

    std::vector<uint8_t> large = calvixwire::recordBytes({3, static_cast<uint32_t>(largeSize)});
    auto largeBody = Message(static_cast<uint32_t>(largeSize));
    large.insert(large.end(), largeBody.begin(), largeBody.end());
    Usage readerUsed;
    serverStart = server.Now();
    clientStart = UsageOf(RUSAGE_THREAD);
    std::thread reader([&] {
        Usage readerStart = UsageOf(RUSAGE_THREAD);
        std::vector<uint8_t> in(large.size());
        for (int i = 0; i < count; ++i)
            client->receiveBytes(in.data(), in.size());
        readerUsed = UsageOf(RUSAGE_THREAD) - readerStart;
    });
    start = Clock::now();
    for (int i = 0; i < count; ++i)
        client->sendBytes(large);
    reader.join();
    figures.megabytesPerSecond = double(largeSize) * count / Seconds(Clock::now() - start) / 1e6;
    used = server.Now() - serverStart;
    if (!server.pid)
        used = used - (UsageOf(RUSAGE_THREAD) - clientStart) - readerUsed;
    figures.perLarge = PerMessage(used, count);
    return figures;
}

// The server's '6', then the client's side of the capability exchange.
bool Negotiate(calvixwire::Connection* client)
{
    return client->receive(1) == std::vector<uint8_t>{'6'} && client->negotiate(0x10);
}

constexpr size_t kSmall = 64;
constexpr int kTrips = 5000;
constexpr size_t kLarge = 64 * 1024;
constexpr int kCount = 4000;

void NoDelay(calvixwire::Connection* client)
{
    int one = 1;
    setsockopt(client->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client->setTimeoutMs(30000);
}

// A stream of 4000 messages takes a fifth of a second, which one busy moment
// on the machine can halve: each path is measured in rounds taken in turn
// with the echo's, and each figure is the median of its rounds.
constexpr int kRounds = 7;

double MedianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

Figures Median(const std::vector<Figures>& rounds)
{
    auto of = [&](auto field) {
        std::vector<double> values;
        for (const Figures& f : rounds)
            values.push_back(field(f));
        return MedianOf(values);
    };
    Figures m;
    m.roundTripUs = of([](const Figures& f) { return f.roundTripUs; });
    m.megabytesPerSecond = of([](const Figures& f) { return f.megabytesPerSecond; });
    m.perTrip.cpuUs = of([](const Figures& f) { return f.perTrip.cpuUs; });
    m.perTrip.switches = of([](const Figures& f) { return f.perTrip.switches; });
    m.perTrip.faults = of([](const Figures& f) { return f.perTrip.faults; });
    m.perLarge.cpuUs = of([](const Figures& f) { return f.perLarge.cpuUs; });
    m.perLarge.switches = of([](const Figures& f) { return f.perLarge.switches; });
    m.perLarge.faults = of([](const Figures& f) { return f.perLarge.faults; });
    return m;
}

// The lowest and highest throughput ratio of single rounds.
std::pair<double, double> RoundRange(const std::vector<Figures>& relay, const std::vector<Figures>& plain)
{
    double low = 1e9, high = 0;
    for (size_t i = 0; i < relay.size() && i < plain.size(); ++i) {
        double ratio = relay[i].megabytesPerSecond / plain[i].megabytesPerSecond;
        low = std::min(low, ratio);
        high = std::max(high, ratio);
    }
    return {low, high};
}

// The plain TCP echo in the calling thread's network namespace.
bool MeasureEcho(Figures* figures)
{
    uint16_t echoPort = 0;
    int echoListener = Listen(&echoPort);
    std::thread echo([&] {
        int fd = accept(echoListener, nullptr, nullptr);
        if (fd >= 0)
            EchoServe(fd);
    });
    calvixwire::Connection echoClient;
    bool connected = echoClient.connectTcp("127.0.0.1", echoPort);
    if (connected) {
        NoDelay(&echoClient);
        *figures = Measure(&echoClient, ServerSide(), kSmall, kTrips, kLarge, kCount);
    }
    echoClient.close();
    shutdown(echoListener, SHUT_RDWR);
    echo.join();
    close(echoListener);
    return connected;
}

// The data connection alone, on a loopback TCP socket of its own.
bool MeasureInProcess(Figures* figures)
{
    uint16_t port = 0;
    int probe = Listen(&port);
    close(probe);
    CTcpSocket listener;
    if (listener.Listen("tcp4://127.0.0.1:" + std::to_string(port)) != SOCK_OK)
        return false;
    calvixwire::Connection client;
    if (!client.connectTcp("127.0.0.1", port))
        return false;
    NoDelay(&client);
    CSocket* accepted = nullptr;
    if (listener.Accept(&accepted, nullptr) != SOCK_OK)
        return false;
    static_cast<CSocketBase*>(accepted)->SetNoDelay();
    LoopStub stub;
    Events events;
    DataConnectionParams params;
    CDataConnection connection(&stub, &events, params);
    CDataConnectionGate gate;
    gate.Begin();
    uint32_t code = 0;
    std::thread runner([&] { connection.Run(accepted, gate.GetStopEvent(), &code); });
    bool negotiated = Negotiate(&client);
    if (negotiated)
        *figures = Measure(&client, ServerSide(), kSmall, kTrips, kLarge, kCount);
    client.close();
    runner.join();
    delete accepted;
    return negotiated;
}

// The whole daemon: a session for the device id, then a data connection
// to a simulated device that loops every message back.
bool MeasureDaemon(std::vector<Figures>* relay, std::vector<Figures>* plain, std::string* error)
{
    ravelsim::SimDaemon daemon;
    if (!daemon.Start(CALVIXD_SIM_BIN, "[Local USB server section]\ntcpport=32032\nstartup=autosharing\n", error))
        return false;
    if (daemon.Driver("plug 1-1 serial=BENCH") != "ok" || daemon.Driver("knob echo 1") != "ok") {
        *error = "the simulated driver does not answer";
        return false;
    }
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (daemon.Driver("stub 1-1") == "ok -1" && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calvixwire::Connection session, data;
    bool ok = false;
    daemon.InNetwork([&] { ok = session.connectTcp("127.0.0.1", 32032) && data.connectTcp("127.0.0.1", 32032); });
    if (!ok) {
        *error = "no connection to the daemon";
        return false;
    }
    NoDelay(&data);
    std::vector<uint8_t> serverId;
    uint32_t sessionId = 0, deviceId = 0;
    if (!session.handshake('E', calvixwire::kServerVersion, 0x07) || !session.readGreetingStart(&serverId, &sessionId)) {
        *error = "no session greeting";
        return false;
    }
    for (;;) {
        calvixwire::Record record;
        if (!session.readRecord(&record)) {
            *error = "the device is not offered";
            return false;
        }
        if (record.type == 1 || record.type == 2) {
            calvixwire::DeviceRecord d = calvixwire::parseDeviceRecord(record);
            if (d.stateOrEvent == 3) {
                deviceId = d.deviceId;
                break;
            }
        }
    }
    uint32_t refusal = 0;
    if (!data.handshake('C', calvixwire::kServerVersion, 0x07) ||
        !data.openData(deviceId, sessionId, 0x07, &refusal) || refusal != 0) {
        *error = "the data connection was refused";
        return false;
    }
    ServerSide server;
    pid_t inside = daemon.DaemonPid();
    for (const nsrun::NsPid& process : daemon.Run()->processes())
        if (process.nsPid == inside)
            server.pid = process.hostPid;
    if (!server.pid) {
        *error = "the daemon's process is not found";
        return false;
    }
    for (int round = 0; round < kRounds; ++round) {
        Figures echo;
        daemon.InNetwork([&] { ok = MeasureEcho(&echo); });
        if (!ok) {
            *error = "no connection to the echo";
            return false;
        }
        plain->push_back(echo);
        relay->push_back(Measure(&data, server, kSmall, kTrips, kLarge, kCount));
    }
    return true;
}

void PrintTable(const char* title, const std::vector<Figures>& relayRounds, const std::vector<Figures>& plainRounds,
                double goal)
{
    const Figures relay = Median(relayRounds), plain = Median(plainRounds);
    const auto [low, high] = RoundRange(relayRounds, plainRounds);
    printf("%s: medians of %zu rounds taken in turn\n", title, relayRounds.size());
    printf("%-44s %12s %12s %8s\n", "figure", "relay", "tcp echo", "ratio");
    printf("%-44s %12.1f %12.1f %7.0f%%\n", "round trip, 64-byte message (us)", relay.roundTripUs, plain.roundTripUs,
           100.0 * relay.roundTripUs / plain.roundTripUs);
    printf("%-44s %12.0f %12.0f %7.0f%%\n", "throughput, 64 KiB messages (MB/s)", relay.megabytesPerSecond,
           plain.megabytesPerSecond, 100.0 * relay.megabytesPerSecond / plain.megabytesPerSecond);
    printf("%-44s %12.1f %12.1f\n", "server CPU per round trip (us)", relay.perTrip.cpuUs, plain.perTrip.cpuUs);
    printf("%-44s %12.2f %12.2f\n", "server context switches per round trip", relay.perTrip.switches,
           plain.perTrip.switches);
    printf("%-44s %12.1f %12.1f\n", "server CPU per 64 KiB message (us)", relay.perLarge.cpuUs, plain.perLarge.cpuUs);
    printf("%-44s %12.2f %12.2f\n", "server context switches per 64 KiB message", relay.perLarge.switches,
           plain.perLarge.switches);
    printf("%-44s %12.2f %12.2f\n", "server page faults per 64 KiB message", relay.perLarge.faults,
           plain.perLarge.faults);
    double ratio = relay.megabytesPerSecond / plain.megabytesPerSecond;
    printf("goal: 64 KiB throughput at least %.0f%% of the echo's: %s (%.0f%%; single rounds %.0f%% to %.0f%%)\n",
           100 * goal, ratio >= goal ? "met" : "NOT met", 100 * ratio, 100 * low, 100 * high);
}

void PrintLoad(const char* when)
{
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    printf("load average %s: %.2f %.2f %.2f (%ld CPUs)\n", when, one, five, fifteen, sysconf(_SC_NPROCESSORS_ONLN));
}

} // namespace

int main()
{
    PrintLoad("at start");
    std::vector<Figures> plain, relay;
    for (int round = 0; round < kRounds; ++round) {
        Figures echo, loop;
        if (!MeasureEcho(&echo) || !MeasureInProcess(&loop))
            return 1;
        plain.push_back(echo);
        relay.push_back(loop);
    }
    printf("\n");
    PrintTable("data connection in this process", relay, plain, 0.80);

    if (geteuid() != 0) {
        printf("\nthrough calvixd_sim: skipped (needs root for its namespaces)\n");
        PrintLoad("at end");
        return 0;
    }
    std::string error;
    relay.clear();
    plain.clear();
    if (!MeasureDaemon(&relay, &plain, &error)) {
        fprintf(stderr, "through calvixd_sim: %s\n", error.c_str());
        return 1;
    }
    printf("\n");
    PrintTable("through calvixd_sim (TCP over IPv4 loopback, looped-back simulated device)", relay, plain, 0.70);
    printf("\n");
    PrintLoad("at end");
    return 0;
}
