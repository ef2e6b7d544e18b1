// A remote client reaches a device on the simulated stub driver through the
// server core and the real network server: the device shared on plug shows
// in the client's greeting; a data connection with a scrambled connect
// record relays driver messages both ways; when it ends the device is
// offered again. Loopback TCP over IPv4 and IPv6 and the remote-desktop
// pipe, in a private network namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <set>

#include "calvixd/app/corenetwork.h"
#include "calvixd/log/peerlines.h"
#include "calvixd/net/socket.h"
#include "tests/calvixd/test_devicemodel_fakes.h"
#include "tests/support/calvixwire.h"
#include "tests/support/netns.h"
#include "tests/support/ravelsim.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using calvixwire::Connection;
using calvixwire::Record;
using calvixwire::recordBytes;

namespace {

const int g_netns = [] {
    std::string error;
    return netns::enterPrivateNetwork(&error);
}();

class CNetworkSimDeps : public CFakeDeps {
public:
    using CFakeDeps::CFakeDeps;
    CLoaderApi* CreateLoader(CLoaderEvents* events) override { return new CLoaderApiKmod(events, GetSysfsRoot()); }
    std::shared_ptr<CUsbStub> CreateStub(const UsbStubParams& params) override { return CreateKmodUsbStub(params); }
    CNetworkServerIface* CreateNetworkServer(CUsbServerCore* core) override
    {
        return CreateCoreNetworkServer(static_cast<CUsbServerCoreImpl*>(core), GetOwner(), network);
    }
    NetworkServerSettings network;
};

uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

struct EndToEnd : ::testing::Test {
    CTempDir logDir;
    CEventLog log{logDir.File("calvixd.log").c_str()};
    ModelJournal journal;
    CFakeOwner owner{&journal, &log};
    LoaderScript unused;
    StubScript stubs;
    std::atomic<uint32_t> clock{1000};
    CTempDir sysfs;
    std::unique_ptr<ravelsim::RavelSim> sim;
    std::unique_ptr<CTestServerCore> core;

    void SetUp() override
    {
        if (geteuid() != 0 || g_netns != 0)
            GTEST_SKIP() << "needs root for a private network namespace";
        sim = std::make_unique<ravelsim::RavelSim>(sysfs.Path() + "/devices/");
        sim->Install();
        StartCore();
    }
    // A server core with a network server of the settings given.
    void StartCore(const NetworkServerSettings& network = {})
    {
        auto deps = std::make_unique<CNetworkSimDeps>(&owner, sim->SysfsRoot(), &unused, &stubs, &journal, &clock);
        deps->network = network;
        core = std::make_unique<CTestServerCore>(std::move(deps));
        StoredSettings settings;
        settings.autoShare = 1;
        settings.tcpPort = 32032;
        settings.listenV4 = ADDRESS("127.0.0.1");
        settings.listenV6 = ADDRESS("::1");
        core->Start(settings);
    }
    void TearDown() override
    {
        core.reset();
        sim.reset();
    }

    // Reads records until a device record (type 1 or 2) for the device
    // comes; its state or event byte, -1 when none comes.
    int NextDeviceState(Connection* session, uint32_t* deviceId)
    {
        for (;;) {
            Record record;
            if (!session->readRecord(&record))
                return -1;
            if (record.type != 1 && record.type != 2)
                continue;
            calvixwire::DeviceRecord d = calvixwire::parseDeviceRecord(record);
            *deviceId = d.deviceId;
            return d.stateOrEvent;
        }
    }

    // A data connection: the handshake, then served (refusal 0) or refused
    // with the code given.
    void OpenData(Connection* data, uint32_t deviceId, uint32_t sessionId, uint32_t refusal)
    {
        ASSERT_TRUE(data->handshake('C', calvixwire::kServerVersion, 0x07));
        uint32_t code = 99;
        ASSERT_TRUE(data->openData(deviceId, sessionId, 0x07, &code));
        EXPECT_EQ(code, refusal);
    }

    // A session over IPv4 whose greeting lists the device as shared.
    void OpenSession(Connection* session, uint32_t* sessionId, uint32_t* deviceId)
    {
        ASSERT_TRUE(session->connectTcp("127.0.0.1", 32032));
        ASSERT_TRUE(session->handshake('E', calvixwire::kServerVersion, 0x07));
        std::vector<uint8_t> serverId;
        ASSERT_TRUE(session->readGreetingStart(&serverId, sessionId));
        int state = -1;
        for (int i = 0; i < 3 && state != 3; ++i)
            state = NextDeviceState(session, deviceId);
        ASSERT_EQ(state, 3);
    }
};

struct EndToEndConnections : EndToEnd {
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (IsSkipped())
            return;
        ravelsim::SimDevice device;
        device.busId = "1-1";
        device.serial = "SN0001";
        sim->Plug(device);
        ASSERT_TRUE(testwait::waitUntil([&] { return sim->StubNumber("1-1") > 0; }, 10s));
    }
};

TEST_F(EndToEndConnections, ReservationHoldsTheDeviceForTheReserver)
{
    Connection user, reserver;
    uint32_t userId = 0, reserverId = 0, deviceId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenSession(&user, &userId, &deviceId));
    ASSERT_NO_FATAL_FAILURE(OpenSession(&reserver, &reserverId, &deviceId));
    user.setTimeoutMs(30000);
    reserver.setTimeoutMs(30000);
    std::shared_ptr<CUsbStub> stub = core->GetStub(deviceId);
    ASSERT_TRUE(stub);
    stub->SetInactivityTimeout(1);

    Connection data;
    ASSERT_TRUE(data.connectTcp("127.0.0.1", 32032));
    ASSERT_NO_FATAL_FAILURE(OpenData(&data, deviceId, userId, 0));
    ASSERT_EQ(NextDeviceState(&reserver, &deviceId), 4);
    ASSERT_EQ(NextDeviceState(&user, &deviceId), 4);
    // The device stays quiet for longer than its time-out: the stub reports
    // it inactive at the pump's next turn.
    clock += 2000;
    ASSERT_EQ(NextDeviceState(&reserver, &deviceId), 9);
    ASSERT_EQ(NextDeviceState(&user, &deviceId), 9);

    // The reserve command: the quiet user's data connection is ended, the
    // user sees the device taken, the reserver sees it offered.
    std::vector<uint8_t> reserve = recordBytes({8, 13});
    reserve.push_back(1);
    auto id = recordBytes({deviceId});
    reserve.insert(reserve.end(), id.begin(), id.end());
    ASSERT_TRUE(reserver.sendBytes(reserve));
    EXPECT_TRUE(data.waitClosed());
    EXPECT_EQ(NextDeviceState(&user, &deviceId), 4);
    EXPECT_EQ(NextDeviceState(&reserver, &deviceId), 3);

    // The former user is refused; the reserver is served.
    Connection again;
    ASSERT_TRUE(again.connectTcp("127.0.0.1", 32032));
    ASSERT_NO_FATAL_FAILURE(OpenData(&again, deviceId, userId, 5));
    Connection reserved;
    ASSERT_TRUE(reserved.connectTcp("127.0.0.1", 32032));
    ASSERT_NO_FATAL_FAILURE(OpenData(&reserved, deviceId, reserverId, 0));
    EXPECT_EQ(NextDeviceState(&user, &deviceId), 4);
}

// Switching the time-out off makes an inactive device active again at once,
// before the driver sends anything; switching it on again makes the device
// inactive again once the new time-out has passed in silence.
TEST_F(EndToEndConnections, TimeoutZeroMakesAnInactiveDeviceActive)
{
    Connection user;
    uint32_t userId = 0, deviceId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenSession(&user, &userId, &deviceId));
    // The pump notices the silence at its next turn, up to a second
    // later: the guard leaves room for a loaded machine.
    user.setTimeoutMs(60000);
    core->SetDeviceTimeout(deviceId, 1);

    Connection data;
    ASSERT_TRUE(data.connectTcp("127.0.0.1", 32032));
    ASSERT_NO_FATAL_FAILURE(OpenData(&data, deviceId, userId, 0));
    ASSERT_EQ(NextDeviceState(&user, &deviceId), 4);
    clock += 2000;
    ASSERT_EQ(NextDeviceState(&user, &deviceId), 9);

    core->SetDeviceTimeout(deviceId, 0);
    EXPECT_EQ(NextDeviceState(&user, &deviceId), 4);

    clock += 20000;
    core->SetDeviceTimeout(deviceId, 1);
    clock += 1000;
    EXPECT_EQ(NextDeviceState(&user, &deviceId), 9);
}

TEST_F(EndToEndConnections, CallbackConnectionIsDialledAndServesTheDevice)
{
    // The client's listener, on a port the kernel picks.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    uint16_t port = ntohs(address.sin_port);

    uint32_t callbackId = core->AddCallbackConnection("127.0.0.1", port, 0x20);
    EXPECT_EQ(callbackId & 0xF0000000, 0xC0000000u);
    pollfd wait = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 30000), 1) << "the server dials the client";
    Connection session;
    session.adopt(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    close(listener);

    // The server dials, so the client answers as the accepting side.
    uint8_t request = 0;
    ASSERT_TRUE(session.answerHandshake(0x07, &request));
    EXPECT_EQ(request, 'F');
    std::vector<uint8_t> serverId;
    uint32_t sessionId = 0;
    ASSERT_TRUE(session.readGreetingStart(&serverId, &sessionId));
    EXPECT_EQ(sessionId, callbackId);
    uint32_t deviceId = 0;
    int state = -1;
    for (int i = 0; i < 3 && state != 3; ++i)
        state = NextDeviceState(&session, &deviceId);
    ASSERT_EQ(state, 3);

    // The client's data connection names the callback connection.
    Connection data;
    ASSERT_TRUE(data.connectTcp("127.0.0.1", 32032));
    ASSERT_NO_FATAL_FAILURE(OpenData(&data, deviceId, callbackId, 0));
    EXPECT_EQ(NextDeviceState(&session, &deviceId), 4);
}

TEST_F(EndToEnd, SharedDeviceIsReachedOverEveryTransport)
{
    ravelsim::SimDevice device;
    device.busId = "1-1";
    device.serial = "SN0001";
    sim->Plug(device);
    ASSERT_TRUE(testwait::waitUntil([&] { return sim->StubNumber("1-1") > 0; }, 10s));

    struct Transport {
        const char* what;
        std::function<bool(Connection*)> open;
    } transports[] = {
        {"tcp4", [](Connection* c) { return c->connectTcp("127.0.0.1", 32032); }},
        {"tcp6", [](Connection* c) { return c->connectTcp("::1", 32032); }},
        {"pipe", [](Connection* c) { return c->connectPipe("calvixdvc.pipe") && c->sendDesktopPrefix("desk"); }},
    };
    for (const auto& t : transports) {
        // The session greeting lists the shared device.
        Connection session;
        ASSERT_TRUE(t.open(&session)) << t.what;
        ASSERT_TRUE(session.handshake('E', calvixwire::kServerVersion, 0x07)) << t.what;
        std::vector<uint8_t> serverId;
        uint32_t sessionId = 0;
        ASSERT_TRUE(session.readGreetingStart(&serverId, &sessionId)) << t.what;
        uint32_t deviceId = 0;
        // The device may still be on its way to the shared state.
        int state = -1;
        for (int i = 0; i < 3 && state != 3; ++i)
            state = NextDeviceState(&session, &deviceId);
        ASSERT_EQ(state, 3) << t.what;

        // A data connection for it.
        Connection data;
        ASSERT_TRUE(t.open(&data)) << t.what;
        ASSERT_NO_FATAL_FAILURE(OpenData(&data, deviceId, sessionId, 0)) << t.what;

        // Every session hears that the device is in use.
        EXPECT_EQ(NextDeviceState(&session, &deviceId), 4) << t.what;

        // Driver to client, with the status mapped (-32 becomes 11).
        std::vector<uint8_t> message(40, 0x61);
        uint32_t length = 40, kind = 1, status = static_cast<uint32_t>(-32);
        memcpy(&message[8], &length, 4);
        memcpy(&message[12], &kind, 4);
        memcpy(&message[16], &status, 4);
        ASSERT_TRUE(sim->PushMessage("1-1", message));
        auto header = data.receive(8);
        ASSERT_EQ(header, recordBytes({3, 40})) << t.what;
        auto body = data.receive(40);
        ASSERT_EQ(body.size(), 40u);
        EXPECT_EQ(Get32(&body[16]), 11u);

        // Client to driver.
        std::vector<uint8_t> answer(24, 0x62);
        uint32_t answerLength = 24;
        memcpy(&answer[8], &answerLength, 4);
        size_t before = sim->Stub("1-1").written.size();
        auto record = recordBytes({3, 24});
        record.insert(record.end(), answer.begin(), answer.end());
        ASSERT_TRUE(data.sendBytes(record));
        ASSERT_TRUE(testwait::waitUntil([&] { return sim->Stub("1-1").written.size() == before + 1; }, 5s));
        EXPECT_EQ(sim->Stub("1-1").written.back(), answer);

        // The client leaves: the device is offered again.
        data.close();
        EXPECT_EQ(NextDeviceState(&session, &deviceId), 3) << t.what;
    }
}


// Every line of the list that a remote client can cause, caused twelve
// times from one address (the pipe's rows from the local source) against
// the real server core and network server, each row with a server of its
// own (the total of all sources is the server's): at most the first ten are
// written as they are, and the rest is in the count line that the server
// writes when it goes. The table covers the whole list but for the lines
// no client can make on its own (an allocation that fails; the debug lines,
// which the core object counts, see its tests). It takes some seconds: each
// row takes its road twelve times, and a session joins at the session
// loop's next turn.
struct PeerLines : EndToEndConnections {
    static constexpr int kTimes = 12;
    // The address the row at hand causes its lines from.
    std::string kSource = "127.0.0.5";

    std::string Log() { return ReadText(logDir.File("calvixd.log")); }
    static std::string ReadText(const std::string& path)
    {
        std::string text;
        if (FILE* file = fopen(path.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
                text.append(buffer, n);
            fclose(file);
        }
        return text;
    }
    static std::string Escaped(const std::string& text)
    {
        static const std::string special = "\\^$.|?*+()[]{}";
        std::string out;
        for (char c : text) {
            if (special.find(c) != std::string::npos)
                out += '\\';
            out += c;
        }
        return out;
    }
    // Whether a line names the address (not one that begins like it).
    static bool NamesSource(const std::string& line, const std::string& source)
    {
        for (size_t at = line.find(source); at != std::string::npos; at = line.find(source, at + 1)) {
            size_t after = at + source.size();
            if (after == line.size() || !isdigit(static_cast<unsigned char>(line[after])))
                return true;
        }
        return false;
    }
    // The lines written with the format (from the source, unless it is the
    // local one, ""), and the count its count line gives for the source.
    static void Tally(const std::string& text, const char* format, const std::string& source, int* written,
                      int* counted)
    {
        std::string site(format);
        site.pop_back();
        std::string pattern = std::regex_replace(Escaped(site), std::regex("%[0-9]*l?[sudx]"), ".*");
        std::regex line("^.{22}" + pattern + "$");
        std::regex count("^.{22}([0-9]+) more lines like \"" + Escaped(site) + "\"" +
                         (source.empty() ? std::string() : " from " + Escaped(source)) + " not logged\\.$");
        *written = *counted = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string one = text.substr(start, end - start);
            std::smatch match;
            if (std::regex_match(one, match, count))
                *counted += std::stoi(match[1]);
            else if (std::regex_match(one, line) && (source.empty() || NamesSource(one, source)))
                ++*written;
            start = end + 1;
        }
    }
    // Reads and drops what comes until the server closes; false when it
    // does not within the guard.
    static bool UntilClosed(Connection* c)
    {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        uint8_t buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait = {c->fd(), POLLIN, 0};
            if (poll(&wait, 1, 1000) != 1)
                continue;
            ssize_t n = recv(c->fd(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return n == 0 || errno == ECONNRESET;
        }
        return false;
    }
    // Sessions from kSource through their greetings, asked for all at
    // once: the session loop takes a new connection in at its next turn.
    void Sessions(std::vector<Connection>* sessions, uint32_t* deviceId = nullptr)
    {
        for (Connection& c : *sessions) {
            ASSERT_TRUE(c.connectTcp("127.0.0.1", 32032, kSource));
            ASSERT_TRUE(c.handshake('E', calvixwire::kServerVersion, 0x07));
        }
        for (Connection& c : *sessions) {
            uint32_t id = 0;
            ASSERT_NO_FATAL_FAILURE(Greeting(&c, &id, deviceId));
        }
    }
    // A session from kSource through its greeting; *deviceId is the shared
    // device when asked for.
    void Session(Connection* c, uint32_t* id, uint32_t* deviceId = nullptr)
    {
        ASSERT_TRUE(c->connectTcp("127.0.0.1", 32032, kSource));
        ASSERT_TRUE(c->handshake('E', calvixwire::kServerVersion, 0x07));
        ASSERT_NO_FATAL_FAILURE(Greeting(c, id, deviceId));
    }
    void Greeting(Connection* c, uint32_t* id, uint32_t* deviceId)
    {
        std::vector<uint8_t> serverId;
        ASSERT_TRUE(c->readGreetingStart(&serverId, id));
        if (!deviceId)
            return;
        int state = -1;
        for (int i = 0; i < 3 && state != 3; ++i)
            state = NextDeviceState(c, deviceId);
        ASSERT_EQ(state, 3);
    }
    // A data connection from kSource that ends as end says; waits till the
    // device is offered again.
    void DataConnection(uint32_t sessionId, uint32_t deviceId, uint32_t capabilities,
                        const std::function<void(Connection*)>& end)
    {
        Connection data;
        ASSERT_TRUE(data.connectTcp("127.0.0.1", 32032, kSource));
        ASSERT_TRUE(data.handshake('C', calvixwire::kServerVersion, 0x07));
        uint32_t refusal = 99;
        ASSERT_TRUE(data.openData(deviceId, sessionId, 0x07, &refusal, capabilities));
        ASSERT_EQ(refusal, 0u);
        end(&data);
        if (data.fd() >= 0) {
            ASSERT_TRUE(UntilClosed(&data));
        }
        UsbDevice device;
        ASSERT_TRUE(testwait::waitUntil(
            [&] { return core->Snapshot(deviceId, &device) && device.state == DEVICE_STATE_SHARED; }, 20s));
    }
    // The core has shared the device: the device events of its start are
    // through (a core must not go while the uevent listener still reports
    // to it).
    bool Shared()
    {
        return testwait::waitUntil(
            [&] {
                std::vector<DeviceInfo> devices;
                return core->CollectState(&devices, nullptr, nullptr) && devices.size() == 1 &&
                       devices[0].state == DEVICE_STATE_SHARED;
            },
            20s);
    }
    // Session connections from kSource the core's snapshot shows; -1 when
    // it cannot be had.
    int SessionsFromSource()
    {
        std::vector<ConnectionInfo> connections;
        if (!core->CollectState(nullptr, &connections, nullptr))
            return -1;
        return static_cast<int>(std::count_if(connections.begin(), connections.end(), [&](const ConnectionInfo& c) {
            return (c.id & 0xF0000000) == 0x80000000 && c.address == ADDRESS(kSource.c_str());
        }));
    }
    size_t DialFailures()
    {
        std::lock_guard<std::mutex> hold(journal.lock);
        size_t n = 0;
        for (const std::string& line : journal.debugLines)
            n += line.size() > 5 && line.compare(line.size() - 5, 5, ":1232") == 0;
        return n;
    }
};

TEST_F(PeerLines, EveryLineAClientCausesIsCountedPerSource)
{
    struct Row {
        const char* name;
        std::vector<const char*> lines;
        size_t group; // of the settings below
        std::function<void(PeerLines*)> cause; // kTimes of each line
        bool local;
    };
    auto refusedSessions = [](PeerLines* f, const std::function<void(Connection*)>& after) {
        for (int i = 0; i < kTimes; ++i) {
            Connection c;
            ASSERT_TRUE(c.connectTcp("127.0.0.1", 32032, f->kSource));
            after(&c);
            ASSERT_TRUE(UntilClosed(&c)) << i;
        }
    };
    auto heldSessions = [](PeerLines* f, const std::function<void()>& end) {
        std::vector<Connection> sessions(kTimes);
        ASSERT_NO_FATAL_FAILURE(f->Sessions(&sessions));
        end();
        for (Connection& c : sessions)
            ASSERT_TRUE(UntilClosed(&c));
    };
    // A session, and kTimes data connections through it that end as `end` says.
    auto dataConnections = [](PeerLines* f, uint32_t capabilities, const std::function<void(Connection*)>& end) {
        Connection session;
        uint32_t id = 0, deviceId = 0;
        ASSERT_NO_FATAL_FAILURE(f->Session(&session, &id, &deviceId));
        for (int i = 0; i < kTimes; ++i)
            ASSERT_NO_FATAL_FAILURE(f->DataConnection(id, deviceId, capabilities, end));
    };
    std::vector<uint32_t> onlyOne;
    const Row rows[] = {
        {"past the source's share", {PEER_LINE_NO_RESOURCES}, 1,
         [&](PeerLines* f) {
             Connection held;
             uint32_t id = 0;
             ASSERT_NO_FATAL_FAILURE(f->Session(&held, &id));
             refusedSessions(f, [](Connection*) {});
         },
         false},
        {"refused by the filters", {PEER_LINE_FILTERS_REFUSED}, 0,
         [&](PeerLines* f) {
             f->core->SetIpFilters(2, {f->kSource});
             refusedSessions(f, [](Connection* c) { EXPECT_EQ(c->receive(1), std::vector<uint8_t>{0x11}); });
         },
         false},
        {"a bad remote-desktop prefix", {PEER_LINE_DESKTOP_INVALID}, 0,
         [](PeerLines*) {
             for (int i = 0; i < kTimes; ++i) {
                 Connection c;
                 ASSERT_TRUE(c.connectPipe("calvixdvc.pipe"));
                 ASSERT_TRUE(c.sendDesktopPrefix(std::string(256, 'x'), 256));
                 ASSERT_TRUE(UntilClosed(&c));
             }
         },
         true},
        {"a wrong magic", {PEER_LINE_INVALID_DATA}, 0,
         [&](PeerLines* f) {
             refusedSessions(f, [](Connection* c) {
                 EXPECT_EQ(c->receive(1), std::vector<uint8_t>{0x10});
                 EXPECT_TRUE(c->sendBytes("KQWX", 4));
             });
         },
         false},
        {"another version", {PEER_LINE_INCOMPATIBLE}, 0,
         [&](PeerLines* f) {
             refusedSessions(f, [](Connection* c) {
                 EXPECT_TRUE(c->handshake('E', calvixwire::kServerVersion ^ 0x100, 0x07));
             });
         },
         false},
        {"an unknown request", {PEER_LINE_UNSUPPORTED}, 0,
         [&](PeerLines* f) { refusedSessions(f, [](Connection* c) { EXPECT_TRUE(c->handshake('Z')); }); }, false},
        {"sessions that come and go", {PEER_LINE_CONNECTED, PEER_LINE_DISCONNECTED}, 0,
         [](PeerLines* f) {
             for (int i = 0; i < kTimes; ++i) {
                 Connection c;
                 uint32_t id = 0;
                 ASSERT_NO_FATAL_FAILURE(f->Session(&c, &id));
                 c.close();
                 std::vector<ConnectionInfo> connections;
                 ASSERT_TRUE(testwait::waitUntil(
                     [&] {
                         connections.clear();
                         return f->core->CollectState(nullptr, &connections, nullptr) &&
                                std::none_of(connections.begin(), connections.end(),
                                             [&](const ConnectionInfo& info) { return info.id == id; });
                     },
                     20s));
             }
         },
         false},
        {"an invalid record", {PEER_LINE_INVALID_PACKET}, 0,
         [](PeerLines* f) {
             for (int i = 0; i < kTimes; ++i) {
                 Connection c;
                 uint32_t id = 0;
                 ASSERT_NO_FATAL_FAILURE(f->Session(&c, &id));
                 ASSERT_TRUE(c.sendBytes(recordBytes({3, 8})));
                 ASSERT_TRUE(UntilClosed(&c));
             }
         },
         false},
        {"silence", {PEER_LINE_PING_TIMEOUT}, 0,
         [&](PeerLines* f) { heldSessions(f, [f] { f->clock += 30001; }); }, false},
        {"filters that change", {PEER_LINE_FILTERS_DISCONNECTED}, 0,
         [&](PeerLines* f) { heldSessions(f, [f] { f->core->SetIpFilters(2, {f->kSource}); }); }, false},
        {"sessions that do not read", {PEER_LINE_UNSENT}, 2,
         [&](PeerLines* f) {
             std::vector<Connection> sessions(kTimes);
             uint32_t deviceId = 0;
             ASSERT_NO_FATAL_FAILURE(f->Sessions(&sessions, &deviceId));
             // Until every session has been ended: the kernel takes some
             // of what waits first.
             for (int change = 0; change < 20000; ++change) {
                 f->core->SetDeviceNickname(deviceId, std::string(200, change % 2 ? 'a' : 'b'));
                 if (change % 50 == 0 && f->SessionsFromSource() == 0)
                     break;
             }
             for (Connection& c : sessions)
                 ASSERT_TRUE(UntilClosed(&c));
         },
         false},
        {"dial-backs that fail", {PEER_LINE_CALLBACK_FAILED}, 0,
         [](PeerLines* f) {
             Connection c;
             uint32_t id = 0;
             ASSERT_NO_FATAL_FAILURE(f->Session(&c, &id));
             size_t before = f->DialFailures();
             // Nothing listens where the session's own port is, as a
             // client's address: each dial fails at once.
             for (uint32_t i = 0; i < kTimes; ++i) {
                 auto command = recordBytes({6, 17});
                 command.push_back('G');
                 auto values = recordBytes({0x11, i});
                 command.insert(command.end(), values.begin(), values.end());
                 ASSERT_TRUE(c.sendBytes(command));
                 ASSERT_TRUE(testwait::waitUntil([&] { return f->DialFailures() >= before + i + 1; }, 20s)) << i;
             }
         },
         false},
        {"data connections", {PEER_LINE_DEVICE_CONNECTED, PEER_LINE_DEVICE_DISCONNECTED}, 0,
         [&](PeerLines* f) { dataConnections(f, 0x10, [](Connection* c) { c->close(); }); }, false},
        {"records past the largest message", {PEER_LINE_RECORD_TOO_LONG}, 0,
         [&](PeerLines* f) {
             dataConnections(f, 0x210,
                             [](Connection* c) { EXPECT_TRUE(c->sendBytes(recordBytes({3, 0x1002001}))); });
         },
         false},
        {"driver messages past the largest", {PEER_LINE_MESSAGE_TOO_LONG}, 0,
         [&](PeerLines* f) {
             // Longer than the read buffer, which holds the largest message
             // in whole pages.
             dataConnections(f, 0x10, [f](Connection*) {
                 std::vector<uint8_t> message(0x102001, 0);
                 EXPECT_TRUE(f->sim->PushMessage("1-1", message));
             });
         },
         false},
    };

    std::set<std::string> covered = {PEER_LINE_NO_MEMORY, PEER_LINE_DEBUG};
    // Rows of one setting share a server, each from an address of its own;
    // starting and stopping a server takes its listeners' wait slices.
    const std::function<void(NetworkServerSettings*)> groups[] = {
        [](NetworkServerSettings*) {},
        [](NetworkServerSettings* s) { s->limits.perSource = 1; },
        [](NetworkServerSettings* s) {
            s->unsent.cap = 1024;
            s->unsent.connection = 4096;
        },
    };
    for (size_t group = 0; group < std::size(groups); ++group) {
        if (core) {
            ASSERT_TRUE(Shared());
        }
        core.reset();
        NetworkServerSettings network;
        // Counts are written only when the server goes, however slowly the
        // rows run, and all rows' lines fit the total.
        network.peerLogWindowMs = 3600 * 1000;
        network.peerLogTotal = 100000;
        groups[group](&network);
        StartCore(network);
        ASSERT_TRUE(Shared());
        size_t from = Log().size();
        std::vector<std::pair<const Row*, std::string>> ran;
        for (size_t i = 0; i < std::size(rows); ++i) {
            if (rows[i].group != group)
                continue;
            SCOPED_TRACE(rows[i].name);
            kSource = "127.0.0." + std::to_string(10 + i);
            ran.emplace_back(&rows[i], kSource);
            ASSERT_NO_FATAL_FAILURE(rows[i].cause(this));
        }
        core.reset();
        std::string text = Log().substr(from);
        for (const auto& [row, source] : ran) {
            SCOPED_TRACE(row->name);
            for (const char* line : row->lines) {
                covered.insert(line);
                int written = 0, counted = 0;
                Tally(text, line, row->local ? "" : source, &written, &counted);
                EXPECT_GE(written, 1) << line << text;
                EXPECT_LE(written, static_cast<int>(PEER_LOG_LINES)) << line << text;
                EXPECT_EQ(written + counted, kTimes) << line << text;
            }
        }
    }
    for (const PeerLineEntry& entry : PEER_LINES)
        EXPECT_EQ(covered.count(entry.format), 1u) << "no row causes " << entry.format;
}

} // namespace
