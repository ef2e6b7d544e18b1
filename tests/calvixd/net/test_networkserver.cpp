// The network server against a test client written from the wire layouts:
// handshake bytes, greetings, pings on a test clock, records, broadcasts
// across sessions, IP filter re-checks, callback dials and the data
// connection set-up. Real loopback sockets and abstract names inside a
// private network namespace per test process.
#include <arpa/inet.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calvixd/net/networkserver.h"
#include "calvixd/net/socket.h"
#include "calvixd/net/tcpsocket.h"
#include "tests/calvixd/tempdir.h"
#include "tests/support/calvixwire.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using calvixwire::Connection;
using calvixwire::Record;
using calvixwire::recordBytes;

const int g_netns = [] {
    std::string error;
    int result = netns::enterPrivateNetwork(&error);
    if (result != 0)
        fprintf(stderr, "private network namespace: %s\n", error.c_str());
    return result;
}();

constexpr uint16_t kPort = 32032;
const char* kPipe = "calvixdvc.pipe";

class FakeOwner : public CNetworkServerOwner {
public:
    explicit FakeOwner(const std::string& logPath) : log(logPath.c_str()) {}

    uint32_t GetTickMs() override { return now.load(); }
    void LogDebug(uint16_t, uint32_t, uint32_t error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        debugErrors.push_back(error);
    }
    bool HasDebugError(uint32_t error) { return DebugErrors(error) > 0; }
    size_t DebugErrors(uint32_t error)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(debugErrors.begin(), debugErrors.end(), error));
    }
    std::vector<uint32_t> debugErrors;
    CEventLog* GetEventLog() override { return &log; }
    void NotifyListeners() override
    {
        bool armed = true;
        if (holdNextNotify.compare_exchange_strong(armed, false)) {
            inHeldNotify = true;
            while (!releaseNotify)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ++notifications;
    }
    // The next notification stays inside the core until released.
    std::atomic<bool> holdNextNotify{false};
    std::atomic<bool> inHeldNotify{false};
    std::atomic<bool> releaseNotify{false};
    // A serve that stays inside the core while held.
    std::atomic<bool> holdServe{false};
    std::atomic<bool> serveUntilClosed{false};
    std::atomic<bool> inServe{false};
    Resolver* GetResolver() override { return nullptr; }
    void GetServerId(uint8_t id[16]) override
    {
        for (int i = 0; i < 16; ++i)
            id[i] = static_cast<uint8_t>(0xA0 + i);
    }
    bool CheckIpFilters(const ADDRESS& address) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return refused.count(address.ToString()) == 0;
    }
    bool CollectDevices(std::vector<DeviceInfo>* out) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        *out = devices;
        return true;
    }
    bool UnscrambleConnectRecord(uint8_t*, size_t, uint8_t) override { return true; }
    uint8_t ServeDeviceConnection(CSocket* socket, uint32_t kind, const ADDRESS&, const std::string&, uint8_t,
                                  uint32_t deviceId, uint32_t connectionId, uint32_t* code) override
    {
        inServe = true;
        while (holdServe)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (serveUntilClosed) {
            // As a real data connection: it runs until its socket fails.
            uint8_t byte;
            while (socket->Receive(&byte, 1, nullptr) == SOCK_OK) {
            }
            return '2';
        }
        std::lock_guard<std::mutex> lock(mutex);
        served.push_back({deviceId, connectionId, kind});
        *code = serveCode;
        return serveAnswer;
    }
    void RemoveCallbackConnection(uint32_t id) override
    {
        ++inRemove;
        while (holdRemove)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            std::lock_guard<std::mutex> lock(mutex);
            removedCallbacks.push_back(id);
        }
        --inRemove;
    }
    // Removals stay inside the core while held.
    std::atomic<bool> holdRemove{false};
    std::atomic<int> inRemove{0};
    void ReserveInactiveDevice(uint32_t connectionId, uint32_t deviceId, uint32_t, const ADDRESS&,
                               const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reservations.push_back({connectionId, deviceId});
    }

    struct Served {
        uint32_t deviceId, connectionId, kind;
    };
    CEventLog log;
    std::atomic<uint32_t> now{100000};
    std::atomic<int> notifications{0};
    std::mutex mutex;
    std::set<std::string> refused;
    std::vector<DeviceInfo> devices;
    std::vector<Served> served;
    uint8_t serveAnswer = '3';
    uint32_t serveCode = 4;
    std::vector<uint32_t> removedCallbacks;
    std::vector<std::pair<uint32_t, uint32_t>> reservations;
};

// A connect record whose scrambled part the fake owner leaves as it is.
std::vector<uint8_t> connectRecord(uint32_t deviceId, uint32_t connectionId)
{
    auto bytes = recordBytes({deviceId, connectionId});
    for (int i = 0; i < 84; ++i)
        bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class NetworkServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(g_netns, 0);
        owner = std::make_unique<FakeOwner>(dir.File("calvixd.log"));
        NetworkServerSettings settings;
        settings.callbackRetryMs = 300;
        settings.callbackKickDelayMs = 50;
        server = std::make_unique<CNetworkServer>(owner.get(), settings);
        ASSERT_NO_FATAL_FAILURE(Listen(ADDRESS("::1")));
        server->SetPipeName(kPipe);
        CExceptionEx* error = server->StartPipeListener();
        ASSERT_EQ(error, nullptr);
    }
    void TearDown() override
    {
        server.reset();
        owner.reset();
    }

    // A server of these settings in place of the fixture's, with TCP
    // listeners on 127.0.0.1 and on the IPv6 address given.
    void Restart(const NetworkServerSettings& settings, const ADDRESS& v6 = ADDRESS())
    {
        server.reset();
        server = std::make_unique<CNetworkServer>(owner.get(), settings);
        ASSERT_NO_FATAL_FAILURE(Listen(v6));
    }
    // The TCP listeners of the server in place.
    void Listen(const ADDRESS& v6)
    {
        server->SetListenAddresses(ADDRESS("127.0.0.1"), v6, kPort);
        CExceptionEx* error = server->StartTcpListeners();
        ASSERT_EQ(error, nullptr);
    }

    std::string Log() { return ReadFile(dir.File("calvixd.log")); }
    bool LogHas(const std::string& text)
    {
        return testwait::waitUntil([&] { return Log().find(text) != std::string::npos; }, 5s);
    }

    // A nickname record through a whole session turn, read by `reader`:
    // an idle client's socket has taken what it could, and the turn's check
    // of pings and deadlines has seen what it holds.
    bool Turn(Connection* reader, const std::string& nickname)
    {
        server->SendDeviceNickname(7, nickname);
        Record record;
        return reader->readRecord(&record);
    }

    // A session connection that has read its greeting up to the connection
    // id; devices are left unread.
    bool OpenSession(Connection* c, uint32_t* id, const std::string& from = "")
    {
        std::vector<uint8_t> serverId;
        return c->connectTcp("127.0.0.1", kPort, from) && c->handshake('E') && c->readGreetingStart(&serverId, id);
    }

    CTempDir dir;
    std::unique_ptr<FakeOwner> owner;
    std::unique_ptr<CNetworkServer> server;
};

TEST_F(NetworkServerTest, HandshakeBytesAndVersionBits)
{
    struct Case {
        uint32_t version;
        bool accepted;
    } cases[] = {
        {0x10000A16, true},
        {0x10000A16 ^ 0xFF, true},       // bits 0 to 7
        {0x10000A16 ^ 0xF8000000, true}, // bits 27 to 31
        {0x10000A16 ^ 0x100, false},     // bit 8
        {0x10000A16 ^ 0x04000000, false},
    };
    for (const auto& c : cases) {
        Connection client;
        ASSERT_TRUE(client.connectTcp("127.0.0.1", kPort));
        uint8_t accept = 0;
        std::vector<uint8_t> reply;
        ASSERT_TRUE(client.handshake('E', c.version, 0x05, &accept, &reply)) << std::hex << c.version;
        EXPECT_EQ(accept, 0x10);
        // The server's bytes come before its verdict on the version.
        EXPECT_EQ(reply, (std::vector<uint8_t>{0x20, 0x90, 0x16, 0x0A, 0x00, 0x10}));
        if (c.accepted) {
            std::vector<uint8_t> id;
            uint32_t connectionId = 0;
            EXPECT_TRUE(client.readGreetingStart(&id, &connectionId)) << std::hex << c.version;
            EXPECT_EQ(connectionId & 0xF0000000, 0x80000000u);
        } else {
            EXPECT_TRUE(client.waitClosed()) << std::hex << c.version;
        }
    }
    EXPECT_TRUE(LogHas("but was rejected due to incompatible version.\n"));
}

TEST_F(NetworkServerTest, RefusalsAndBadHello)
{
    // An address the filters refuse gets exactly one byte, 0x11.
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        owner->refused.insert("127.0.0.3");
    }
    Connection refused;
    ASSERT_TRUE(refused.connectTcp("127.0.0.1", kPort, "127.0.0.3"));
    EXPECT_EQ(refused.receive(1), std::vector<uint8_t>{0x11});
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_TRUE(LogHas("Client connected from 127.0.0.3:"));
    EXPECT_TRUE(LogHas(", but was rejected by IP filters.\n"));

    // Bad magic: nothing after the accept byte, and no wait for the rest of
    // the hello once the magic is wrong.
    Connection bad;
    ASSERT_TRUE(bad.connectTcp("127.0.0.1", kPort));
    EXPECT_EQ(bad.receive(1), std::vector<uint8_t>{0x10});
    ASSERT_TRUE(bad.sendBytes("KQWX", 4));
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_TRUE(LogHas(", but was rejected due to invalid data.\n"));

    Connection unsupported;
    ASSERT_TRUE(unsupported.connectTcp("::1", kPort));
    ASSERT_TRUE(unsupported.handshake('Z'));
    EXPECT_TRUE(unsupported.waitClosed());
    EXPECT_TRUE(LogHas(", but was rejected due to unsupported request.\n"));
    EXPECT_TRUE(Log().find("Client connected from [::1]:") != std::string::npos);
}

TEST_F(NetworkServerTest, PipeClientsAndTheirNames)
{
    Connection tooLong;
    ASSERT_TRUE(tooLong.connectPipe(kPipe));
    ASSERT_TRUE(tooLong.sendDesktopPrefix(std::string(256, 'x'), 256));
    EXPECT_TRUE(tooLong.waitClosed()); // not a single byte from the server
    EXPECT_TRUE(LogHas("Remote Desktop Client app connection was rejected due to invalid data.\n"));

    Connection named;
    ASSERT_TRUE(named.connectPipe(kPipe));
    ASSERT_TRUE(named.sendDesktopPrefix("desk-1"));
    ASSERT_TRUE(named.handshake('E'));
    std::vector<uint8_t> serverId;
    uint32_t id = 0;
    ASSERT_TRUE(named.readGreetingStart(&serverId, &id));
    std::string name;
    EXPECT_TRUE(server->GetConnectionName(id, &name));
    EXPECT_EQ(name, "desk-1");

    Connection unnamed;
    ASSERT_TRUE(unnamed.connectPipe(kPipe));
    ASSERT_TRUE(unnamed.sendDesktopPrefix(""));
    ASSERT_TRUE(unnamed.handshake('E'));
    ASSERT_TRUE(unnamed.readGreetingStart(&serverId, &id));
    EXPECT_TRUE(server->GetConnectionName(id, &name));
    EXPECT_EQ(name, "");

    // The core's snapshot sees both, as pipe connections.
    std::vector<ConnectionSnapshot> list;
    server->ListConnections(&list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].kind, LISTENER_KIND_PIPE);
    EXPECT_EQ(list[0].clientName, "desk-1");
    EXPECT_FALSE(list[0].clientAddress.IsValid());
    EXPECT_EQ(server->GetConnectionName(id), "");
}

TEST_F(NetworkServerTest, GreetingListsDevicesByLayout)
{
    auto device = [](uint32_t id, uint32_t state, uint32_t flags) {
        DeviceInfo d;
        d.id = id;
        d.state = state;
        d.flags = flags;
        d.vendorId = 0x1234;
        d.productId = 0x5678;
        d.bcdDevice = 0x0102;
        d.deviceClass = 9;
        d.subClass = 1;
        d.protocol = 2;
        d.speed = 2;
        d.usbVersion = 0x0200;
        d.name = "Name" + std::to_string(id);
        d.nickname = id == 3 ? "nick" : "";
        d.instanceIdentity = "inst";
        d.serial = "SER";
        d.port = "1-1";
        return d;
    };
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        owner->devices = {device(1, 3, 0), device(2, 12, 0), device(3, 2, 0), device(4, 3, 0x2), device(5, 0, 0),
                          device(6, 4, 0x40), device(7, 9, 0)};
        owner->devices[5].clientAddress = ADDRESS("2001:db8::5");
        owner->devices[6].clientAddress = ADDRESS("192.0.2.7");
    }
    Connection client;
    ASSERT_TRUE(client.connectTcp("127.0.0.1", kPort));
    ASSERT_TRUE(client.handshake('E'));
    std::vector<uint8_t> greeting = client.receive(1 + 16 + 12);
    ASSERT_EQ(greeting.size(), 29u);
    EXPECT_EQ(greeting[0], '0');
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(greeting[1 + i], 0xA0 + i);
    uint32_t id;
    memcpy(&id, &greeting[25], 4);
    EXPECT_EQ(std::vector<uint8_t>(greeting.begin() + 17, greeting.end()), recordBytes({7, 12, id}));

    // Listed states 3, 12 (as 4), 2 (as 5), 4 and 9; not the excluded one
    // (flag 0x2) nor one in state 0.
    struct Expected {
        uint32_t id;
        uint8_t state;
    } expected[] = {{1, 3}, {2, 4}, {3, 5}, {6, 4}, {7, 9}};
    for (const auto& e : expected) {
        Record record;
        ASSERT_TRUE(client.readRecord(&record)) << e.id;
        calvixwire::DeviceRecord want;
        want.type = 1;
        want.vendorId = 0x1234;
        want.productId = 0x5678;
        want.bcdDevice = 0x0102;
        want.deviceClass = 9;
        want.subClass = 1;
        want.protocol = 2;
        want.speed = 2;
        want.stateOrEvent = e.state;
        want.deviceId = e.id;
        want.usbVersion = 0x0200;
        want.strings[0] = "Name" + std::to_string(e.id);
        want.strings[1] = e.id == 3 ? "nick" : "";
        want.strings[2] = "inst";
        want.strings[3] = "SER";
        want.strings[4] = "1-1";
        if (e.id == 6) {
            want.flags = 0x40;
            want.clientV4 = 0xFFFFFFFF;
            want.clientV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
        }
        if (e.id == 7)
            want.clientV4 = 0x070200C0; // 192.0.2.7 in network order, read little-endian
        EXPECT_EQ(record.bytes, calvixwire::buildDeviceRecord(want)) << e.id;
    }
    EXPECT_EQ(client.available(), 0u);
}

TEST_F(NetworkServerTest, PingsOnTheTestClock)
{
    Connection silent, pinger;
    uint32_t silentId, pingerId;
    ASSERT_TRUE(OpenSession(&silent, &silentId));
    ASSERT_TRUE(OpenSession(&pinger, &pingerId));
    // Ten seconds pass: both are pinged.
    owner->now += 10001;
    Record record;
    ASSERT_TRUE(silent.readRecord(&record));
    EXPECT_EQ(record.bytes, recordBytes({4, 8}));
    ASSERT_TRUE(pinger.readRecord(&record));
    EXPECT_EQ(record.bytes, recordBytes({4, 8}));
    // The pinger answers every 15 s; the silent one never does. Steps of
    // 15 s keep the pinger within 30 s of its last record even when the
    // server takes its ping in only after the clock has moved once more.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pinger.sendBytes(recordBytes({4, 8})));
        owner->now += 15000;
        ASSERT_TRUE(pinger.readRecord(&record));
        EXPECT_EQ(record.type, 4u);
    }
    // The silent one got its pings, then was closed.
    while (silent.readRecord(&record))
        EXPECT_EQ(record.type, 4u);
    EXPECT_TRUE(LogHas("Client disconnected after ping timeout (127.0.0.1:"));
    ConnectionInfo info;
    EXPECT_TRUE(server->GetConnectionInfo(pingerId, &info));
    EXPECT_EQ(info.state, CONNECTION_ACTIVE);
}

TEST_F(NetworkServerTest, BadRecordsAndPartialRecords)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool dropped;
    } cases[] = {
        {"type 3", recordBytes({3, 8}), true},
        {"length below the header", recordBytes({4, 7}), true},
        {"length above the limit", recordBytes({6, 4097}), true},
        {"huge length", recordBytes({8, 0xFFFFFFFF}), true},
        {"type-6 without command", recordBytes({6, 8}), false},
        {"short dial-back", [] {
             auto b = recordBytes({6, 12});
             b.push_back('G');
             b.resize(12);
             return b;
         }(),
         false},
        {"type-8 too short", [] {
             auto b = recordBytes({8, 10});
             b.push_back(1);
             b.push_back(0);
             return b;
         }(),
         false},
        {"unknown session command", [] {
             auto b = recordBytes({6, 9});
             b.push_back('Q');
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        Connection client;
        uint32_t id;
        ASSERT_TRUE(OpenSession(&client, &id)) << c.what;
        ASSERT_TRUE(client.sendBytes(c.bytes)) << c.what;
        if (c.dropped) {
            EXPECT_TRUE(client.waitClosed()) << c.what;
        } else {
            // Still served: a ping is answered by the server's next ping.
            ASSERT_TRUE(client.sendBytes(recordBytes({4, 8})));
            owner->now += 10001;
            Record record;
            EXPECT_TRUE(client.readRecord(&record)) << c.what;
            EXPECT_EQ(record.type, 4u) << c.what;
        }
    }
    EXPECT_TRUE(LogHas("Client disconnected after invalid packet (127.0.0.1:"));

    // A record that has not fully arrived waits for the rest.
    Connection partial;
    uint32_t id;
    ASSERT_TRUE(OpenSession(&partial, &id));
    auto reserve = recordBytes({8, 13});
    reserve.push_back(1);
    auto device = recordBytes({77});
    reserve.insert(reserve.end(), device.begin(), device.end());
    ASSERT_TRUE(partial.sendBytes(reserve.data(), 10));
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        EXPECT_TRUE(owner->reservations.empty());
    }
    ASSERT_TRUE(partial.sendBytes(reserve.data() + 10, reserve.size() - 10));
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(owner->mutex);
            return owner->reservations.size() == 1;
        },
        5s));
    std::lock_guard<std::mutex> lock(owner->mutex);
    EXPECT_EQ(owner->reservations[0], std::make_pair(id, 77u));
}

TEST_F(NetworkServerTest, BroadcastModesAcrossTwoSessions)
{
    rlimit limit = {8192, 8192};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    constexpr int kCount = 1025;
    std::vector<Connection> clients(kCount);
    std::vector<uint32_t> ids(kCount);
    // Handshakes run on threads of their own: open every connection first,
    // then read all greetings, so the waits overlap.
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(clients[i].connectTcp("127.0.0.1", kPort) && clients[i].handshake('E')) << i;
    std::vector<uint8_t> serverId;
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(clients[i].readGreetingStart(&serverId, &ids[i])) << i;
    EXPECT_EQ(server->GetSessionCount(), 2u);

    // Every connection but the target; then only the target.
    uint32_t target = ids[kCount - 1];
    server->BroadcastDeviceRemoved(42, target, DELIVER_ALL_BUT);
    server->BroadcastDeviceUnshared(43, target, DELIVER_ONLY);
    for (int i = 0; i < kCount; ++i) {
        Record record;
        ASSERT_TRUE(clients[i].readRecord(&record)) << i;
        calvixwire::DeviceRecord d = calvixwire::parseDeviceRecord(record);
        EXPECT_EQ(d.type, 2u);
        if (i == kCount - 1) {
            EXPECT_EQ(d.deviceId, 43u);
            EXPECT_EQ(d.stateOrEvent, 10);
        } else {
            EXPECT_EQ(d.deviceId, 42u) << i;
            EXPECT_EQ(d.stateOrEvent, 8);
            EXPECT_EQ(d.speed, 255);
        }
    }
    for (auto& client : clients)
        client.close();
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetSessionCount() == 0; }, 10s));
}

TEST_F(NetworkServerTest, FilterChangeSparesPipeAndLoopbackClients)
{
    Connection remote, loopback, pipe;
    uint32_t remoteId, loopbackId, pipeId;
    ASSERT_TRUE(OpenSession(&remote, &remoteId, "127.0.0.2"));
    ASSERT_TRUE(OpenSession(&loopback, &loopbackId));
    std::vector<uint8_t> serverId;
    ASSERT_TRUE(pipe.connectPipe(kPipe) && pipe.sendDesktopPrefix("desk") && pipe.handshake('E') &&
                pipe.readGreetingStart(&serverId, &pipeId));

    // Allow only an address none of them has.
    AddressRule rule;
    rule.kind = ADDRESS_RULE_SINGLE;
    rule.first = ADDRESS("192.0.2.1");
    server->SetIpFilters(FILTER_MODE_ALLOW, {rule});
    EXPECT_TRUE(remote.waitClosed());
    EXPECT_TRUE(LogHas("Client disconnected by IP filters (127.0.0.2:"));
    ConnectionInfo info;
    EXPECT_TRUE(server->GetConnectionInfo(loopbackId, &info));
    EXPECT_EQ(info.state, CONNECTION_ACTIVE);
    EXPECT_TRUE(server->GetConnectionInfo(pipeId, &info));
    EXPECT_EQ(info.state, CONNECTION_ACTIVE);
}

// Filters switched off after an allow list without rules admit remote
// clients again, as a session of their own and as a newcomer joining a
// session that applied the earlier change: the old rules are not kept, and
// rules kept with the switched-off mode (one naming the client) refuse
// nobody.
TEST_F(NetworkServerTest, FiltersSwitchedOffAdmitRemoteClientsAgain)
{
    AddressRule naming;
    naming.kind = ADDRESS_RULE_SINGLE;
    naming.first = ADDRESS("127.0.0.2");
    struct Case {
        const char* name;
        bool loopbackSessionOpen;
        std::vector<AddressRule> offRules;
    } cases[] = {{"a session of its own", false, {}},
                 {"joining a running session", true, {}},
                 {"a session of its own, a rule naming it", false, {naming}},
                 {"joining a running session, a rule naming it", true, {naming}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection loopback;
        uint32_t loopbackId = 0;
        if (c.loopbackSessionOpen) {
            ASSERT_TRUE(OpenSession(&loopback, &loopbackId));
        }
        server->SetIpFilters(FILTER_MODE_ALLOW, {});
        Connection refused;
        uint32_t id = 0;
        EXPECT_FALSE(OpenSession(&refused, &id, "127.0.0.2"));
        server->SetIpFilters(FILTER_MODE_DISABLED, c.offRules);
        Connection admitted;
        EXPECT_TRUE(OpenSession(&admitted, &id, "127.0.0.2"));
        admitted.close();
        loopback.close();
        EXPECT_TRUE(testwait::waitUntil([&] { return server->GetSessionCount() == 0; }, 20s));
    }
}

TEST_F(NetworkServerTest, NewClientsAlwaysGetAGreetingWhileOthersLeave)
{
    for (int i = 0; i < 50; ++i) {
        Connection leaving, arriving;
        uint32_t id;
        ASSERT_TRUE(OpenSession(&leaving, &id)) << i;
        leaving.close();
        ASSERT_TRUE(OpenSession(&arriving, &id)) << i;
        arriving.close();
    }
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetSessionCount() == 0; }, 5s));
}

TEST_F(NetworkServerTest, ASessionThatEmptiedTakesNoNewClient)
{
    // The thread of a session that has just lost its last connection is
    // held in the notification that follows; a client arriving meanwhile
    // must not join that session, whose thread is about to end.
    Connection leaving;
    uint32_t id;
    ASSERT_TRUE(OpenSession(&leaving, &id));
    owner->holdNextNotify = true;
    leaving.close();
    ASSERT_TRUE(testwait::waitUntil([&] { return owner->inHeldNotify.load(); }, 10s));
    int before = owner->notifications;
    Connection arriving;
    ASSERT_TRUE(arriving.connectTcp("127.0.0.1", kPort));
    ASSERT_TRUE(arriving.handshake('E'));
    ASSERT_TRUE(testwait::waitUntil([&] { return owner->notifications > before; }, 10s));
    owner->releaseNotify = true;
    std::vector<uint8_t> serverId;
    EXPECT_TRUE(arriving.readGreetingStart(&serverId, &id));
}

// One source holds at most its share of the peer bound (a quarter): its
// further connections are closed at once while other sources are served,
// and it is served again once it has given some back.
TEST_F(NetworkServerTest, OneSourceHoldsAtMostItsShare)
{
    NetworkServerSettings settings;
    settings.limits = {8, 1000, 0};
    ASSERT_NO_FATAL_FAILURE(Restart(settings));
    EXPECT_EQ(server->GetPeerLimits().perSource, 2u);

    Connection held[2];
    uint32_t id = 0;
    for (Connection& c : held)
        ASSERT_TRUE(OpenSession(&c, &id, "127.0.0.2"));
    Connection refused;
    ASSERT_TRUE(refused.connectTcp("127.0.0.1", kPort, "127.0.0.2"));
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_TRUE(LogHas("Client connected from 127.0.0.2:"));
    EXPECT_TRUE(LogHas(", but was rejected due to insufficient resources on server.\n"));
    // Other sources: their own share each, within the bound.
    Connection others[2];
    for (Connection& c : others)
        EXPECT_TRUE(OpenSession(&c, &id, "127.0.0.3"));
    held[0].close();
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetPeerSockets() == 3; }, 20s));
    Connection again;
    EXPECT_TRUE(OpenSession(&again, &id, "127.0.0.2"));
}

// An IPv6 address on the loopback device of the test's network namespace,
// with its /64, so that clients can come from it; false when it cannot be
// added.
bool AddLoopbackAddress(const char* text)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct in6_ifreq request = {};
    request.ifr6_prefixlen = 64;
    request.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
    bool added = inet_pton(AF_INET6, text, &request.ifr6_addr) == 1 && request.ifr6_ifindex > 0 &&
                 (ioctl(fd, SIOCSIFADDR, &request) == 0 || errno == EEXIST);
    close(fd);
    return added;
}

// The sockets of one host are counted by the host's IPv6 /64, which it may
// hold whole: two addresses of one /64 share one share; another /64 has
// its own.
TEST_F(NetworkServerTest, AddressesOfOneIpv6PrefixShareOneShare)
{
    for (const char* address : {"2001:db8:0:5::1", "2001:db8:0:5::2", "2001:db8:0:5::3", "2001:db8:0:6::1"})
        ASSERT_TRUE(AddLoopbackAddress(address)) << address << ": " << strerror(errno);
    NetworkServerSettings settings;
    settings.limits = {8, 1000, 0};
    ASSERT_NO_FATAL_FAILURE(Restart(settings, ADDRESS("::1")));
    ASSERT_EQ(server->GetPeerLimits().perSource, 2u);

    std::vector<uint8_t> serverId;
    uint32_t id = 0;
    Connection held[2];
    const char* from[2] = {"2001:db8:0:5::1", "2001:db8:0:5::2"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(held[i].connectTcp("::1", kPort, from[i]));
        ASSERT_TRUE(held[i].handshake('E') && held[i].readGreetingStart(&serverId, &id)) << from[i];
    }
    Connection refused;
    ASSERT_TRUE(refused.connectTcp("::1", kPort, "2001:db8:0:5::3"));
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_TRUE(LogHas("Client connected from [2001:db8:0:5::3]:"));
    EXPECT_TRUE(LogHas(", but was rejected due to insufficient resources on server.\n"));
    Connection other;
    ASSERT_TRUE(other.connectTcp("::1", kPort, "2001:db8:0:6::1"));
    EXPECT_TRUE(other.handshake('E') && other.readGreetingStart(&serverId, &id));
}

// Accept itself out of descriptors (the peer bound is far away): the
// listener waits and tries again instead of counting it as a failure, and
// the waiting client is served once descriptors are free again.
TEST_F(NetworkServerTest, ListenerOutOfDescriptorsWaitsAndServes)
{
    NetworkServerSettings settings;
    settings.limits = {1000, 1000, 0};
    ASSERT_NO_FATAL_FAILURE(Restart(settings));

    // Every descriptor up to the highest open one in use, and one more
    // under the new limit: the client's socket takes it, and accept finds
    // none.
    int highest = -1;
    for (int fd = 0; fd < 65536; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            highest = fd;
    std::vector<int> fillers;
    int spare = -1;
    while (spare < 0) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd > highest)
            spare = fd;
        else
            fillers.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(spare + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    close(spare);
    Connection waiting;
    bool connected = waiting.connectTcp("127.0.0.1", kPort);
    bool starved = connected && testwait::waitUntil([&] { return owner->HasDebugError(SOCK_NO_RESOURCES); }, 20s);
    uint32_t v4 = 0;
    server->GetListenerStates(nullptr, &v4, nullptr, nullptr);
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers)
        close(fd);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(starved) << "accept never ran out of descriptors";
    EXPECT_EQ(v4, LISTENER_STATE_RUNNING);
    EXPECT_EQ(waiting.receive(1), std::vector<uint8_t>{0x10});
    EXPECT_EQ(Log().find("Server stopped"), std::string::npos) << Log();
}

// A session from `from` that never reads, with a small receive buffer from
// its first byte on, so that the kernel holds little of what is sent to it.
bool OpenIdleSession(Connection* c, uint32_t* id, const char* from)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote = {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(kPort);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return false;
    }
    c->adopt(fd);
    c->setTimeoutMs(5000);
    std::vector<uint8_t> serverId;
    return c->handshake('E') && c->readGreetingStart(&serverId, id);
}

// Clients that do not read while large events are broadcast: each is
// ended at its own bound, or at the sum of all once it is behind, with one
// line each; a client that reads gets every record throughout, and what
// waits unsent comes back once they are gone.
TEST_F(NetworkServerTest, ClientsThatDoNotReadAreEndedAtTheUnsentBounds)
{
    struct Case {
        const char* what;
        size_t connection;
        uint64_t total;
        int idle;
    } cases[] = {
        {"a connection's own bound", 256 * 1024, 1ull << 40, 1},
        {"the sum of all", SIZE_MAX, 256 * 1024, 3},
        // Each could hold the cap: the sum still bounds them together.
        {"the sum of many, each under the cap", SIZE_MAX, 64 * 1024, 8},
    };
    const std::string line = "Client disconnected, too much data waits to be sent to it (127.0.0.2:";
    auto lines = [&] {
        size_t n = 0;
        std::string text = Log();
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkServerSettings settings;
        settings.unsent = {.cap = 64 * 1024, .connection = c.connection, .total = c.total, .behindMs = 600000};
        ASSERT_NO_FATAL_FAILURE(Restart(settings));
        const size_t linesBefore = lines();

        Connection reader;
        uint32_t id = 0;
        ASSERT_TRUE(OpenSession(&reader, &id));
        std::vector<Connection> idle(c.idle);
        for (Connection& client : idle)
            ASSERT_TRUE(OpenIdleSession(&client, &id, "127.0.0.2"));
        // A turn's records stay below the cap, as a reader's do: however
        // the session's turns split a batch, the reader is never behind.
        const std::string nickname(4000, 'n');
        const uint64_t record = 16 + nickname.size();
        constexpr int kBatch = 8;
        uint64_t highest = 0;
        int sent = 0;
        while (lines() - linesBefore < static_cast<size_t>(c.idle) && sent < 40000) {
            for (int i = 0; i < kBatch; ++i, ++sent)
                server->SendDeviceNickname(7, nickname);
            for (int i = 0; i < kBatch; ++i) {
                Record got;
                ASSERT_TRUE(reader.readRecord(&got)) << "record " << sent;
                ASSERT_EQ(got.length, record);
            }
            highest = std::max(highest, server->GetUnsentBytes());
        }
        EXPECT_EQ(lines() - linesBefore, static_cast<size_t>(c.idle))
            << "after " << sent << " records, " << server->GetUnsentBytes() << " unsent";
        // An idle client holds at most its own bound; all together, what the
        // kernel holds for them counted in, at most the sum and one turn's
        // records each; the reader one turn's.
        const uint64_t turn = kBatch * record;
        const uint64_t own = c.connection == SIZE_MAX ? UINT64_MAX : uint64_t(c.connection) * c.idle;
        const uint64_t bound = std::min<uint64_t>(own, c.total + c.idle * turn) + turn;
        EXPECT_LE(highest, bound);
        EXPECT_TRUE(testwait::waitUntil([&] { return server->GetUnsentBytes() <= settings.unsent.cap; }, 20s))
            << server->GetUnsentBytes();
        // The reader is still served.
        server->SendDeviceNickname(7, "after");
        Record after;
        ASSERT_TRUE(reader.readRecord(&after));
        EXPECT_EQ(after.length, 16u + 5u);
    }
}

// What the kernel holds for a client that does not read (its socket's
// send queue) counts with what waits in the daemon: the sum shows every
// byte sent and not yet taken by the client's socket, the client is ended
// at its bound with the kernel's part in, and its end drops what the
// kernel still held for it.
TEST_F(NetworkServerTest, WhatTheKernelHoldsForAClientCounts)
{
    NetworkServerSettings settings;
    settings.unsent = {.cap = 1 << 20, .connection = 48 * 1024, .total = 1ull << 40, .behindMs = 600000};
    ASSERT_NO_FATAL_FAILURE(Restart(settings));
    Connection reader, idle;
    uint32_t readerId = 0, idleId = 0;
    ASSERT_TRUE(OpenSession(&reader, &readerId));
    ASSERT_TRUE(OpenIdleSession(&idle, &idleId, "127.0.0.2"));
    auto unread = [&] {
        int queued = 0;
        ioctl(idle.fd(), FIONREAD, &queued);
        return static_cast<uint64_t>(queued);
    };
    // Records through a whole session turn each: the reader has its copy.
    const std::string nickname(2000, 'n');
    const uint64_t record = 16 + nickname.size();
    uint64_t sent = 0;
    const std::string line = "Client disconnected, too much data waits to be sent to it (127.0.0.2:";
    while (Log().find(line) == std::string::npos && sent < 400 * record) {
        server->SendDeviceNickname(7, nickname);
        sent += record;
        Record got;
        ASSERT_TRUE(reader.readRecord(&got));
        if (Log().find(line) != std::string::npos)
            break;
        ASSERT_TRUE(testwait::waitUntil(
            [&] {
                // What the client's socket has not taken is the daemon's:
                // in its buffer, or in the kernel's send queue.
                uint64_t held = server->GetUnsentBytes();
                return held >= sent - unread() && held <= settings.unsent.connection + record;
            },
            5s))
            << server->GetUnsentBytes() << " counted, " << sent - unread() << " not taken by the client";
    }
    // Ended at its bound: without the kernel's part, the kernel would have
    // taken some 128 KiB first.
    EXPECT_TRUE(LogHas(line)) << sent << " sent";
    EXPECT_LE(sent, unread() + settings.unsent.connection + record);
    // The end dropped what the kernel held: the client sees its connection
    // reset, not closed after the rest of the records.
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetUnsentBytes() == 0; }, 20s)) << server->GetUnsentBytes();
    char buffer[65536];
    ssize_t got = 0;
    uint64_t taken = 0;
    while ((got = recv(idle.fd(), buffer, sizeof buffer, 0)) > 0)
        taken += static_cast<uint64_t>(got);
    EXPECT_TRUE(got < 0 && errno == ECONNRESET) << got << " after " << taken << " of " << sent;
}

// A client that stays behind (more than the cap unsent) past the deadline
// is ended though it is within every bound; the deadline runs on the
// server's clock.
TEST_F(NetworkServerTest, ClientBehindPastTheDeadlineIsEnded)
{
    NetworkServerSettings settings;
    settings.unsent = {.cap = 16 * 1024, .connection = SIZE_MAX, .total = 1ull << 40, .behindMs = 5000};
    ASSERT_NO_FATAL_FAILURE(Restart(settings));
    Connection reader, idle;
    uint32_t readerId = 0, idleId = 0;
    ASSERT_TRUE(OpenSession(&reader, &readerId));
    ASSERT_TRUE(OpenIdleSession(&idle, &idleId, "127.0.0.2"));
    const std::string nickname(30000, 'n');
    int sent = 0;
    while (server->GetUnsentBytes() <= 2 * settings.unsent.cap && sent < 4000) {
        for (int i = 0; i < 8; ++i, ++sent)
            server->SendDeviceNickname(7, nickname);
        for (int i = 0; i < 8; ++i) {
            Record record;
            ASSERT_TRUE(reader.readRecord(&record)) << "record " << sent;
        }
        ASSERT_TRUE(Turn(&reader, "turn"));
    }
    ASSERT_GT(server->GetUnsentBytes(), 2 * settings.unsent.cap);
    // What the kernel holds for it stays at the session's send buffer: it
    // does not grow the buffer to its largest for a client that does not
    // read.
    sockaddr_in idleLocal = {};
    socklen_t length = sizeof idleLocal;
    ASSERT_EQ(getsockname(idle.fd(), reinterpret_cast<sockaddr*>(&idleLocal), &length), 0);
    int serverSide = -1;
    for (int fd = 0; fd < 1024 && serverSide < 0; ++fd) {
        sockaddr_in peer = {};
        socklen_t size = sizeof peer;
        if (fd != idle.fd() && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == idleLocal.sin_port &&
            peer.sin_addr.s_addr == idleLocal.sin_addr.s_addr)
            serverSide = fd;
    }
    ASSERT_GE(serverSide, 0);
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    ASSERT_EQ(getsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size), 0);
    EXPECT_EQ(sendBuffer, 2 * SESSION_SEND_BUFFER);
    ASSERT_TRUE(Turn(&reader, "turn"));
    owner->now += 5000;
    ASSERT_TRUE(Turn(&reader, "turn"));
    ConnectionInfo info;
    ASSERT_TRUE(server->GetConnectionInfo(idleId, &info));
    EXPECT_EQ(info.state, CONNECTION_ACTIVE) << "ended before its deadline";
    owner->now += 1;
    EXPECT_TRUE(LogHas("Client disconnected, too much data waits to be sent to it (127.0.0.2:"))
        << Log() << server->GetUnsentBytes() << " unsent";
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetUnsentBytes() <= settings.unsent.cap; }, 20s));
    EXPECT_TRUE(server->GetConnectionInfo(readerId, &info));
    EXPECT_EQ(info.state, CONNECTION_ACTIVE);
}

// A client that neither reads nor sends, behind for as long as it is
// silent: it is ended for what waits for it, not for its silence (the
// kernel drops the pings of clients whose sockets hold much when the
// memory of the sockets' queues runs short, so its silence may be the
// daemon's doing).
TEST_F(NetworkServerTest, AClientBehindAndSilentIsEndedForWhatWaits)
{
    NetworkServerSettings settings;
    settings.unsent = {
        .cap = 16 * 1024, .connection = SIZE_MAX, .total = 1ull << 40, .behindMs = SESSION_SILENCE_LIMIT_MS};
    ASSERT_NO_FATAL_FAILURE(Restart(settings));
    Connection reader, idle;
    uint32_t readerId = 0, idleId = 0;
    ASSERT_TRUE(OpenIdleSession(&idle, &idleId, "127.0.0.2"));
    ASSERT_TRUE(OpenSession(&reader, &readerId));
    const std::string nickname(30000, 'n');
    for (int sent = 0; server->GetUnsentBytes() <= 2 * settings.unsent.cap && sent < 400; ++sent)
        ASSERT_TRUE(Turn(&reader, nickname));
    ASSERT_GT(server->GetUnsentBytes(), 2 * settings.unsent.cap);
    // Behind from this turn on, silent since it came; the reader is not.
    ASSERT_TRUE(Turn(&reader, "turn"));
    ASSERT_TRUE(reader.sendBytes(recordBytes({4, 8})));
    ASSERT_TRUE(Turn(&reader, "turn"));
    owner->now += SESSION_SILENCE_LIMIT_MS + 1;
    EXPECT_TRUE(LogHas("Client disconnected, too much data waits to be sent to it (127.0.0.2:")) << Log();
    EXPECT_EQ(Log().find("Client disconnected after ping timeout (127.0.0.2:"), std::string::npos) << Log();
}

// The race of a dial and its connection's end, taken step by step: a dial
// whose session connection has left (parked for a data connection it
// still has) is not registered, since nothing would close it any more.
TEST_F(NetworkServerTest, ADialIsRegisteredOnlyWhileItsConnectionIsOpen)
{
    class CDialProbe : public CNetworkServer {
    public:
        using CNetworkServer::CNetworkServer;
        ~CDialProbe() override { Stop(); }
        using CNetworkServer::ForgetDial;
        using CNetworkServer::RegisterDial;
    };
    server.reset();
    auto probe = std::make_unique<CDialProbe>(owner.get());
    CDialProbe* dials = probe.get();
    server = std::move(probe);
    ASSERT_NO_FATAL_FAILURE(Listen(ADDRESS()));

    owner->holdServe = true;
    Connection session;
    uint32_t sessionId = 0;
    ASSERT_TRUE(OpenSession(&session, &sessionId, "127.0.0.2"));
    CTcpSocket open, left, gone;
    EXPECT_TRUE(dials->RegisterDial(sessionId, &open)) << "an open session connection";
    dials->ForgetDial(&open);

    Connection data;
    ASSERT_TRUE(data.connectTcp("127.0.0.1", kPort, "127.0.0.2"));
    ASSERT_TRUE(data.handshake('C'));
    ASSERT_TRUE(data.sendBytes(connectRecord(9, sessionId)));
    EXPECT_EQ(data.receive(16).size(), 16u);
    ASSERT_TRUE(data.sendBytes("7", 1));
    ASSERT_TRUE(testwait::waitUntil([&] { return owner->inServe.load(); }, 20s)) << "waiting for the serve";
    session.close();
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            std::vector<ConnectionSnapshot> list;
            server->ListConnections(&list);
            return list.size() == 1 && list[0].state == CONNECTION_DISCONNECTED;
        },
        20s))
        << "waiting for the session connection to be parked";
    EXPECT_FALSE(dials->RegisterDial(sessionId, &left)) << "a session connection that has left";
    dials->ForgetDial(&left);
    EXPECT_FALSE(dials->RegisterDial(0x80000FFF, &gone)) << "no such connection";
    owner->holdServe = false;
}

TEST_F(NetworkServerTest, ConnectionNumbersAreReused)
{
    uint32_t a = server->AllocateConnectionId(CONNECTION_CLASS_SESSION);
    uint32_t b = server->AllocateConnectionId(CONNECTION_CLASS_CALLBACK);
    EXPECT_EQ(a, 0x80000001u);
    EXPECT_EQ(b, 0xC0000002u);
    EXPECT_EQ(server->AllocateConnectionId(CONNECTION_CLASS_SESSION | 2), 0u);
    EXPECT_TRUE(server->AcquireConnection(a));
    server->ReleaseConnection(a);
    server->ReleaseConnection(a);
    EXPECT_FALSE(server->AcquireConnection(a));
    EXPECT_EQ(server->AllocateConnectionId(CONNECTION_CLASS_SESSION), 0x80000001u);
}

// A listener of the test that plays the client side of a callback.
class TestListener {
public:
    explicit TestListener(const std::string& host, uint16_t port)
    {
        bool v6 = host.find(':') != std::string::npos;
        m_fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage address = {};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(m_fd, 8) == 0;
        timeval tv = {5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~TestListener() { close(m_fd); }
    bool Ok() const { return m_ok; }
    bool Accept(Connection* connection)
    {
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        connection->adopt(fd);
        return true;
    }

private:
    int m_fd;
    bool m_ok;
};

TEST_F(NetworkServerTest, CallbackConnectionsDialAndRetry)
{
    struct Case {
        const char* host;
    } cases[] = {{"127.0.0.1"}, {"::1"}};
    for (const auto& c : cases) {
        TestListener listener(c.host, 33033);
        ASSERT_TRUE(listener.Ok()) << c.host;
        uint32_t id = server->AddCallbackConnection(0, c.host, 33033, LISTENER_KIND_TCP, 0x5, nullptr);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(id & 0xF0000000, 0xC0000000u);

        // First dial: refused.
        Connection first;
        ASSERT_TRUE(listener.Accept(&first)) << c.host;
        ASSERT_TRUE(first.sendBytes("\x11", 1));
        EXPECT_TRUE(first.waitClosed());
        ASSERT_TRUE(testwait::waitUntil(
            [&] {
                ConnectionInfo info;
                return server->GetConnectionInfo(id, &info) && info.state == CONNECTION_DISCONNECTED &&
                       info.lastError.GetError() == 1225;
            },
            5s))
            << c.host;

        // Retried: this time the dialled side plays the client.
        Connection second;
        ASSERT_TRUE(listener.Accept(&second)) << c.host;
        ASSERT_TRUE(second.sendBytes("\x10", 1));
        std::vector<uint8_t> hello = second.receive(9);
        ASSERT_EQ(hello.size(), 9u);
        EXPECT_EQ(std::vector<uint8_t>(hello.begin(), hello.begin() + 4), (std::vector<uint8_t>{'K', 'Q', 'W', 'B'}));
        EXPECT_EQ(std::vector<uint8_t>(hello.begin() + 4, hello.end()),
                  (std::vector<uint8_t>{0x16, 0x0A, 0x00, 0x10, 0x90}));
        auto reply = std::vector<uint8_t>{0x20, 0x07};
        auto version = recordBytes({0x10000A16});
        reply.insert(reply.end(), version.begin(), version.end());
        ASSERT_TRUE(second.sendBytes(reply));
        EXPECT_EQ(second.receive(1), std::vector<uint8_t>{'F'});
        std::vector<uint8_t> serverId;
        uint32_t greetedId = 0;
        ASSERT_TRUE(second.readGreetingStart(&serverId, &greetedId));
        EXPECT_EQ(greetedId, id);
        Record flags;
        ASSERT_TRUE(second.readRecord(&flags));
        EXPECT_EQ(flags.bytes, recordBytes({9, 20, 0, 1, 0x5}));

        // Removing it sends {5, 12, 0} and closes the connection.
        EXPECT_TRUE(server->RemoveCallbackConnection(id));
        Record drop;
        ASSERT_TRUE(second.readRecord(&drop));
        EXPECT_EQ(drop.bytes, recordBytes({5, 12, 0}));
        EXPECT_TRUE(second.waitClosed());
        EXPECT_TRUE(testwait::waitUntil(
            [&] {
                ConnectionInfo info;
                return !server->GetConnectionInfo(id, &info);
            },
            5s));
    }
}

// Dials that find nobody are logged with the plain scheme whatever family
// they are made in: configured entries by their address and port, a
// dial-back by its session's address and port.
TEST_F(NetworkServerTest, FailedDialsAreLoggedWithThePlainScheme)
{
    for (const char* host : {"127.0.0.1", "::1"}) {
        uint32_t id = server->AddCallbackConnection(0, host, 33040, LISTENER_KIND_TCP, 0, nullptr);
        ASSERT_NE(id, 0u);
    }
    EXPECT_TRUE(LogHas("Can not establish callback connection to tcp://127.0.0.1:33040\n")) << Log();
    EXPECT_TRUE(LogHas("Can not establish callback connection to tcp://[::1]:33040\n")) << Log();

    Connection session;
    uint32_t id = 0;
    std::vector<uint8_t> serverId;
    ASSERT_TRUE(session.connectTcp("::1", kPort) && session.handshake('E') && session.readGreetingStart(&serverId, &id));
    sockaddr_in6 local = {};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(session.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    auto command = recordBytes({6, 17});
    command.push_back('G');
    auto values = recordBytes({0x11, 0x22});
    command.insert(command.end(), values.begin(), values.end());
    ASSERT_TRUE(session.sendBytes(command));
    EXPECT_TRUE(LogHas("Can not establish callback connection to tcp://[::1]:" + std::to_string(ntohs(local.sin6_port)) +
                       "\n"))
        << Log();
    EXPECT_EQ(Log().find("tcp4://"), std::string::npos);
    EXPECT_EQ(Log().find("tcp6://"), std::string::npos);
}

// Dials that fail again and again write their line like a peer's: per
// configured entry, and per client for dial-backs, the first ten of each
// 10 s window, the rest counted; entries are counted apart.
TEST_F(NetworkServerTest, FailedDialLinesAreCountedPerEntryAndClient)
{
    NetworkServerSettings settings;
    settings.callbackRetryMs = 1;
    settings.callbackKickDelayMs = 1;
    ASSERT_NO_FATAL_FAILURE(Restart(settings));
    auto count = [&](const std::string& part) {
        std::string text = Log();
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    // At most ten lines per window that has begun since start.
    auto start = std::chrono::steady_clock::now();
    auto bound = [&] {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        return static_cast<size_t>(10 * (seconds.count() / 10 + 1));
    };
    const uint32_t unreachable = 1232;

    // Dial-backs of one client to a port where nothing listens, eight at a
    // time (the bound of one session connection), each batch to its end.
    Connection session;
    uint32_t id = 0;
    ASSERT_TRUE(OpenSession(&session, &id, "127.0.0.2"));
    const int base = server->GetLiveThreads();
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(session.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::string dialBack = "to tcp://127.0.0.2:" + std::to_string(ntohs(local.sin_port)) + "\n";
    std::vector<uint8_t> batch;
    for (uint32_t i = 0; i < COMMAND_THREADS_PER_CONNECTION; ++i) {
        auto command = recordBytes({6, 17});
        command.push_back('G');
        auto values = recordBytes({0x11, i});
        command.insert(command.end(), values.begin(), values.end());
        batch.insert(batch.end(), command.begin(), command.end());
    }
    for (size_t round = 1; round <= 6; ++round) {
        ASSERT_TRUE(session.sendBytes(batch));
        ASSERT_TRUE(testwait::waitUntil(
            [&] {
                return owner->DebugErrors(unreachable) >= round * COMMAND_THREADS_PER_CONNECTION &&
                       server->GetLiveThreads() == base;
            },
            20s))
            << "round " << round << ": " << owner->DebugErrors(unreachable);
    }
    EXPECT_GE(count(dialBack), 10u);
    EXPECT_LE(count(dialBack), bound()) << Log();

    // Configured entries that fail at once, dialled again and again.
    start = std::chrono::steady_clock::now();
    size_t before = owner->DebugErrors(unreachable);
    for (uint16_t port : {33041, 33042})
        ASSERT_NE(server->AddCallbackConnection(0, "127.0.0.1", port, LISTENER_KIND_TCP, 0, nullptr), 0u);
    EXPECT_TRUE(testwait::waitUntil([&] { return owner->DebugErrors(unreachable) >= before + 400; }, 60s))
        << "waiting for the dials: " << owner->DebugErrors(unreachable);
    for (const char* url : {"to tcp://127.0.0.1:33041\n", "to tcp://127.0.0.1:33042\n"}) {
        EXPECT_GE(count(url), 10u) << url;
        EXPECT_LE(count(url), bound()) << url;
    }
}

// A session that floods 'G' records at a dial-back address that never
// answers gets at most COMMAND_THREADS_PER_CONNECTION dials at once, and
// they end with the session connection, well before their own deadline.
TEST_F(NetworkServerTest, DialBackFloodIsBoundedAndEndsWithTheSession)
{
    NetworkServerSettings settings;
    // The entry is dialled again this long after its session ends: long
    // enough to see the session's own threads gone first.
    settings.callbackRetryMs = 600000;
    settings.callbackKickDelayMs = 5000;
    settings.handshakeMs = 120000;
    ASSERT_NO_FATAL_FAILURE(Restart(settings, ADDRESS("255.255.255.255")));

    // The dial-backs go to the callback session's address: the listener,
    // which takes its session and then accepts nothing more.
    TestListener listener("127.0.0.1", 33034);
    ASSERT_TRUE(listener.Ok());
    uint32_t id = server->AddCallbackConnection(0, "127.0.0.1", 33034, LISTENER_KIND_TCP, 0, nullptr);
    ASSERT_NE(id, 0u);
    Connection session;
    ASSERT_TRUE(testwait::waitUntil([&] { return listener.Accept(&session); }, 20s)) << "waiting for the dial";
    uint8_t request = 0;
    ASSERT_TRUE(session.answerHandshake(0x07, &request));
    ASSERT_EQ(request, 'F');
    std::vector<uint8_t> serverId;
    uint32_t greeted = 0;
    ASSERT_TRUE(session.readGreetingStart(&serverId, &greeted));
    int base = server->GetLiveThreads();

    std::vector<uint8_t> flood;
    for (int i = 0; i < 200; ++i) {
        auto command = recordBytes({6, 17});
        command.push_back('G');
        auto values = recordBytes({0x11, static_cast<uint32_t>(i)});
        command.insert(command.end(), values.begin(), values.end());
        flood.insert(flood.end(), command.begin(), command.end());
    }
    ASSERT_TRUE(session.sendBytes(flood));
    EXPECT_TRUE(testwait::waitUntil(
        [&] { return server->GetLiveThreads() >= base + static_cast<int>(COMMAND_THREADS_PER_CONNECTION); }, 20s))
        << "waiting for the dial-backs to reach their bound: " << server->GetLiveThreads();
    // While they live each holds a socket counted against the peers' bound,
    // beside the callback session's own.
    EXPECT_TRUE(testwait::waitUntil(
        [&] { return server->GetPeerSockets() == 1 + static_cast<int>(COMMAND_THREADS_PER_CONNECTION); }, 20s))
        << "peer sockets while the dial-backs live: " << server->GetPeerSockets();
    // An invalid record after the flood: once it is logged, every 'G'
    // before it has been handled.
    ASSERT_TRUE(session.sendBytes(recordBytes({0x77, 8})));
    EXPECT_TRUE(testwait::waitUntil(
        [&] { return Log().find("Client disconnected after invalid packet") != std::string::npos; }, 20s));
    EXPECT_LE(server->GetLiveThreads(), base + static_cast<int>(COMMAND_THREADS_PER_CONNECTION));
    // The session thread and every dial end; nothing waits for the deadline.
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetLiveThreads() < base; }, 20s))
        << "waiting for the dial-backs to end with their session: " << server->GetLiveThreads();
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetPeerSockets() == 0; }, 20s))
        << "waiting for the dialled sockets to go: " << server->GetPeerSockets();
}

// 'I' records run as deferred commands as 'G' records do: a flood of them
// from one session connection holds at most COMMAND_THREADS_PER_CONNECTION
// threads at once; the rest are dropped while those run.
TEST_F(NetworkServerTest, RemovalFloodHoldsAtMostTheCommandBound)
{
    owner->holdRemove = true;
    Connection session;
    uint32_t id = 0;
    ASSERT_TRUE(OpenSession(&session, &id));
    int base = server->GetLiveThreads();
    std::vector<uint8_t> flood;
    for (int i = 0; i < 200; ++i) {
        auto command = recordBytes({6, 9});
        command.push_back('I');
        flood.insert(flood.end(), command.begin(), command.end());
    }
    ASSERT_TRUE(session.sendBytes(flood));
    const int bound = static_cast<int>(COMMAND_THREADS_PER_CONNECTION);
    EXPECT_TRUE(testwait::waitUntil([&] { return owner->inRemove.load() >= bound; }, 20s))
        << "waiting for the removals to reach their bound: " << owner->inRemove.load();
    // An invalid record after the flood: once it is logged, every 'I'
    // before it has been handled.
    ASSERT_TRUE(session.sendBytes(recordBytes({0x77, 8})));
    EXPECT_TRUE(testwait::waitUntil(
        [&] { return Log().find("Client disconnected after invalid packet") != std::string::npos; }, 20s));
    EXPECT_LE(owner->inRemove.load(), bound);
    EXPECT_LE(server->GetLiveThreads(), base + bound);
    owner->holdRemove = false;
    EXPECT_TRUE(testwait::waitUntil([&] { return owner->inRemove.load() == 0; }, 20s));
    std::lock_guard<std::mutex> lock(owner->mutex);
    EXPECT_EQ(owner->removedCallbacks.size(), COMMAND_THREADS_PER_CONNECTION);
}

// Callback peers that stall or fail: a silent peer and one that stalls
// after 0x10 are given up at the handshake's deadline and retried; a peer
// that refuses the dial is dialled again only after the retry interval; a
// dial under way ends when its entry is removed.
TEST_F(NetworkServerTest, StallingCallbackPeersAreBoundedAndRetriedAtTheInterval)
{
    NetworkServerSettings settings;
    settings.callbackRetryMs = 2000;
    settings.callbackKickDelayMs = 50;
    settings.handshakeMs = 500;
    ASSERT_NO_FATAL_FAILURE(Restart(settings, ADDRESS("255.255.255.255")));
    TestListener listener("127.0.0.1", 33035);
    ASSERT_TRUE(listener.Ok());
    uint32_t id = server->AddCallbackConnection(0, "127.0.0.1", 33035, LISTENER_KIND_TCP, 0, nullptr);
    ASSERT_NE(id, 0u);
    auto downWith = [&](uint32_t code) {
        return testwait::waitUntil(
            [&] {
                ConnectionInfo info;
                return server->GetConnectionInfo(id, &info) && info.state == CONNECTION_DISCONNECTED &&
                       info.lastError.GetError() == code;
            },
            20s);
    };

    // Reads whatever comes until the server closes; false at the guard.
    auto endsAfterAnything = [](Connection& c) {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 20s) {
            pollfd entry = {c.fd(), POLLIN, 0};
            if (poll(&entry, 1, 100) != 1)
                continue;
            uint8_t buffer[256];
            if (recv(c.fd(), buffer, sizeof buffer, 0) <= 0)
                return true;
        }
        return false;
    };
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "stalls after 0x10" : "silent");
        Connection peer;
        ASSERT_TRUE(testwait::waitUntil([&] { return listener.Accept(&peer); }, 20s)) << "waiting for a dial";
        if (accepted) {
            ASSERT_TRUE(peer.sendBytes("\x10", 1));
        }
        EXPECT_TRUE(downWith(1236)) << "waiting for the dial to be given up";
        EXPECT_TRUE(endsAfterAnything(peer));
    }

    // A peer that refuses the dial.
    Connection refusing;
    ASSERT_TRUE(testwait::waitUntil([&] { return listener.Accept(&refusing); }, 20s)) << "waiting for a dial";
    ASSERT_TRUE(refusing.sendBytes("\x11", 1));
    EXPECT_TRUE(endsAfterAnything(refusing));
    auto ended = std::chrono::steady_clock::now();
    Connection next;
    ASSERT_TRUE(testwait::waitUntil([&] { return listener.Accept(&next); }, 20s)) << "waiting for the next dial";
    EXPECT_GE(std::chrono::steady_clock::now() - ended, 1500ms);

    // Removed while its dial waits for the peer: the dialling thread ends
    // long before the handshake's deadline would end it.
    int threads = server->GetLiveThreads();
    EXPECT_GE(threads, 1);
    EXPECT_TRUE(server->RemoveCallbackConnection(id));
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetLiveThreads() == 0; }, 20s))
        << "waiting for the dialling thread to end";
    EXPECT_TRUE(endsAfterAnything(next));
}

// A callback session that ends, however soon, is dialled again about a
// second later (at the manager's next scan), not after the retry interval
// that follows a failed dial.
TEST_F(NetworkServerTest, EndedCallbackSessionIsDialledAgainAtTheNextScan)
{
    NetworkServerSettings settings;
    settings.callbackRetryMs = 600000;
    settings.callbackKickDelayMs = 50;
    ASSERT_NO_FATAL_FAILURE(Restart(settings, ADDRESS("255.255.255.255")));
    TestListener listener("127.0.0.1", 33038);
    ASSERT_TRUE(listener.Ok());
    uint32_t id = server->AddCallbackConnection(0, "127.0.0.1", 33038, LISTENER_KIND_TCP, 0, nullptr);
    ASSERT_NE(id, 0u);
    struct Case {
        const char* how;
        bool invalidRecord;
    } cases[] = {{"the peer closes", false}, {"the peer breaks the session", true}, {"once more", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Connection session;
        ASSERT_TRUE(testwait::waitUntil([&] { return listener.Accept(&session); }, 20s)) << "waiting for the dial";
        uint8_t request = 0;
        ASSERT_TRUE(session.answerHandshake(0x07, &request));
        ASSERT_EQ(request, 'F');
        std::vector<uint8_t> serverId;
        uint32_t greeted = 0;
        ASSERT_TRUE(session.readGreetingStart(&serverId, &greeted));
        EXPECT_EQ(greeted, id);
        Record flags;
        ASSERT_TRUE(session.readRecord(&flags));
        if (c.invalidRecord) {
            ASSERT_TRUE(session.sendBytes(recordBytes({0x77, 8})));
            EXPECT_TRUE(session.waitClosed());
        }
    }
    EXPECT_TRUE(server->RemoveCallbackConnection(id));
}

TEST_F(NetworkServerTest, DataConnectionSetUp)
{
    Connection session;
    uint32_t sessionId;
    ASSERT_TRUE(OpenSession(&session, &sessionId));

    struct Case {
        uint32_t connectionId;
        std::vector<uint8_t> answer;
        bool served;
    } cases[] = {
        {0x80000FFF, {'3', 15, 0, 0, 0}, false}, // no such session connection
        {sessionId, {'3', 4, 0, 0, 0}, true},    // the core refuses with 4
    };
    for (const auto& c : cases) {
        Connection data;
        ASSERT_TRUE(data.connectTcp("127.0.0.1", kPort));
        ASSERT_TRUE(data.handshake('C'));
        ASSERT_TRUE(data.sendBytes(connectRecord(9, c.connectionId)));
        std::vector<uint8_t> echo = data.receive(16);
        std::vector<uint8_t> expected;
        for (int i = 0; i < 16; ++i)
            expected.push_back(static_cast<uint8_t>(i));
        EXPECT_EQ(echo, expected);
        ASSERT_TRUE(data.sendBytes("7", 1));
        EXPECT_EQ(data.receive(5), c.answer);
        EXPECT_TRUE(data.waitClosed());
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    ASSERT_EQ(owner->served.size(), 1u);
    EXPECT_EQ(owner->served[0].deviceId, 9u);
    EXPECT_EQ(owner->served[0].connectionId, sessionId);
    EXPECT_EQ(owner->served[0].kind, LISTENER_KIND_TCP);
}

// A callback session to a host the filters deny is refused even when it
// would join a session that applied the filters before it came.
TEST_F(NetworkServerTest, CallbackSessionToADeniedHostIsRefused)
{
    Connection loopback;
    uint32_t loopbackId;
    ASSERT_TRUE(OpenSession(&loopback, &loopbackId));
    AddressRule rule;
    rule.kind = ADDRESS_RULE_SINGLE;
    rule.first = ADDRESS("192.0.2.1");
    server->SetIpFilters(FILTER_MODE_ALLOW, {rule});
    // The loopback session stays, and applies the change: a newcomer
    // would join it.
    TestListener listener("127.0.0.2", 33036);
    ASSERT_TRUE(listener.Ok());
    uint32_t id = server->AddCallbackConnection(0, "127.0.0.2", 33036, LISTENER_KIND_TCP, 0, nullptr);
    ASSERT_NE(id, 0u);
    Connection dialled;
    ASSERT_TRUE(testwait::waitUntil([&] { return listener.Accept(&dialled); }, 20s)) << "waiting for the dial";
    uint8_t request = 0;
    ASSERT_TRUE(dialled.answerHandshake(0x07, &request));
    ASSERT_EQ(request, 'F');
    std::vector<uint8_t> serverId;
    uint32_t greeted = 0;
    EXPECT_FALSE(dialled.readGreetingStart(&serverId, &greeted));
    EXPECT_TRUE(LogHas("Client connected from 127.0.0.2:33036, but was rejected by IP filters.\n")) << Log();
    EXPECT_TRUE(server->RemoveCallbackConnection(id));
}

// A filter change that denies an address ends its running data
// connections, not only its sessions.
TEST_F(NetworkServerTest, FilterChangeEndsTheDataConnectionsOfADeniedAddress)
{
    owner->serveUntilClosed = true;
    Connection session;
    uint32_t sessionId;
    ASSERT_TRUE(OpenSession(&session, &sessionId, "127.0.0.2"));
    Connection data;
    ASSERT_TRUE(data.connectTcp("127.0.0.1", kPort, "127.0.0.2"));
    ASSERT_TRUE(data.handshake('C'));
    ASSERT_TRUE(data.sendBytes(connectRecord(9, sessionId)));
    EXPECT_EQ(data.receive(16).size(), 16u);
    ASSERT_TRUE(data.sendBytes("7", 1));
    ASSERT_TRUE(testwait::waitUntil([&] { return owner->inServe.load(); }, 20s)) << "waiting for the serve";

    AddressRule rule;
    rule.kind = ADDRESS_RULE_SINGLE;
    rule.first = ADDRESS("192.0.2.1");
    server->SetIpFilters(FILTER_MODE_ALLOW, {rule});
    EXPECT_TRUE(data.waitClosed());
    EXPECT_TRUE(session.waitClosed());
}

// A session connection the filters dropped stays parked while a data
// connection of it is served; a new data connection from its address,
// accepted or dialled back, must not reach the device through it.
TEST_F(NetworkServerTest, DataConnectionOfADeniedAddressIsRefusedThroughAParkedSession)
{
    owner->holdServe = true;
    Connection session;
    uint32_t sessionId;
    ASSERT_TRUE(OpenSession(&session, &sessionId, "127.0.0.2"));
    Connection first;
    ASSERT_TRUE(first.connectTcp("127.0.0.1", kPort, "127.0.0.2"));
    ASSERT_TRUE(first.handshake('C'));
    ASSERT_TRUE(first.sendBytes(connectRecord(9, sessionId)));
    EXPECT_EQ(first.receive(16).size(), 16u);
    ASSERT_TRUE(first.sendBytes("7", 1));
    ASSERT_TRUE(testwait::waitUntil([&] { return owner->inServe.load(); }, 20s)) << "waiting for the serve";

    AddressRule rule;
    rule.kind = ADDRESS_RULE_SINGLE;
    rule.first = ADDRESS("192.0.2.1");
    server->SetIpFilters(FILTER_MODE_ALLOW, {rule});
    EXPECT_TRUE(session.waitClosed());
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            std::vector<ConnectionSnapshot> list;
            server->ListConnections(&list);
            return list.size() == 1 && list[0].connectionId == sessionId && list[0].state == CONNECTION_DISCONNECTED;
        },
        20s))
        << "waiting for the session connection to be parked";

    // The owner's own check admits it: only the network server's copy of
    // the filters stands in the way.
    Connection second;
    ASSERT_TRUE(second.connectTcp("127.0.0.1", kPort, "127.0.0.2"));
    ASSERT_TRUE(second.handshake('C'));
    ASSERT_TRUE(second.sendBytes(connectRecord(9, sessionId)));
    EXPECT_EQ(second.receive(16).size(), 16u);
    ASSERT_TRUE(second.sendBytes("7", 1));
    EXPECT_EQ(second.receive(5), (std::vector<uint8_t>{'3', 15, 0, 0, 0}));
    owner->holdServe = false;
}

// A dialled 'G' data connection names the session connection that asked
// for it: a connect record with another session's id is refused and
// nothing is served.
TEST_F(NetworkServerTest, DialledDataConnectionForAnotherSessionIsRefused)
{
    Connection other;
    uint32_t otherId;
    ASSERT_TRUE(OpenSession(&other, &otherId));
    TestListener listener("127.0.0.1", 33037);
    ASSERT_TRUE(listener.Ok());
    uint32_t id = server->AddCallbackConnection(0, "127.0.0.1", 33037, LISTENER_KIND_TCP, 0, nullptr);
    ASSERT_NE(id, 0u);
    Connection session;
    ASSERT_TRUE(testwait::waitUntil([&] { return listener.Accept(&session); }, 20s)) << "waiting for the dial";
    uint8_t request = 0;
    ASSERT_TRUE(session.answerHandshake(0x07, &request));
    std::vector<uint8_t> serverId;
    uint32_t greeted = 0;
    ASSERT_TRUE(session.readGreetingStart(&serverId, &greeted));

    auto command = recordBytes({6, 17});
    command.push_back('G');
    auto values = recordBytes({0x11, 0x22});
    command.insert(command.end(), values.begin(), values.end());
    ASSERT_TRUE(session.sendBytes(command));
    Connection data;
    ASSERT_TRUE(testwait::waitUntil([&] { return listener.Accept(&data); }, 20s)) << "waiting for the dial-back";
    ASSERT_TRUE(data.answerHandshake(0x07, &request));
    ASSERT_EQ(request, 'G');
    EXPECT_EQ(data.receive(8), values);
    ASSERT_TRUE(data.sendBytes(connectRecord(9, otherId)));
    EXPECT_EQ(data.receive(16).size(), 16u);
    ASSERT_TRUE(data.sendBytes("7", 1));
    EXPECT_EQ(data.receive(5), (std::vector<uint8_t>{'3', 7, 0, 0, 0}));
    EXPECT_TRUE(data.waitClosed());
    std::lock_guard<std::mutex> lock(owner->mutex);
    EXPECT_TRUE(owner->served.empty());
}

TEST_F(NetworkServerTest, ListenersOffFailedAndStopWaitsForThreads)
{
    uint32_t overall, v4, v6, pipe;
    server->GetListenerStates(&overall, &v4, &v6, &pipe);
    EXPECT_EQ(overall, LISTENER_STATE_RUNNING);
    EXPECT_EQ(v4, LISTENER_STATE_RUNNING);
    EXPECT_EQ(v6, LISTENER_STATE_RUNNING);
    EXPECT_EQ(pipe, LISTENER_STATE_RUNNING);

    // A second server: the port is taken; an off IPv4 address stays off.
    FakeOwner otherOwner(dir.File("other.log"));
    {
        CNetworkServer other(&otherOwner);
        other.SetListenAddresses(ADDRESS("255.255.255.255"), ADDRESS("::1"), kPort);
        CExceptionEx* error = other.StartTcpListeners();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->GetError(), ERROR_LISTEN_IN_USE);
        delete error;
        other.GetListenerStates(&overall, &v4, &v6, nullptr);
        EXPECT_EQ(overall, LISTENER_STATE_FAILED);
        EXPECT_EQ(other.GetTcpV4Error().GetError(), ERROR_LISTEN_IN_USE);
        other.SetListenAddresses(ADDRESS("255.255.255.255"), ADDRESS(), kPort + 1);
        error = other.StartTcpListeners();
        EXPECT_EQ(error, nullptr);
        delete error;
        other.GetListenerStates(&overall, &v4, &v6, nullptr);
        EXPECT_EQ(overall, LISTENER_STATE_RUNNING);
        EXPECT_EQ(v4, LISTENER_STATE_OFF);
        EXPECT_EQ(v6, LISTENER_STATE_OFF);
    }

    // Clients mid-handshake and in sessions: the destructor returns only
    // after their threads have ended.
    Connection silent, session;
    ASSERT_TRUE(silent.connectTcp("127.0.0.1", kPort));
    EXPECT_EQ(silent.receive(1), std::vector<uint8_t>{0x10});
    uint32_t id;
    ASSERT_TRUE(OpenSession(&session, &id));
    EXPECT_GE(server->GetLiveThreads(), 2);
    server.reset();
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(session.waitClosed());
}

// A listener whose socket breaks under it gives up after eleven failures
// and is then reported as failed, never as listening.
TEST_F(NetworkServerTest, AListenerThatEndedIsNotReportedAsListening)
{
    // The IPv4 listener's descriptor, found by its address.
    int listener = -1;
    for (int fd = 0; fd < 1024 && listener < 0; ++fd) {
        sockaddr_in address = {};
        socklen_t length = sizeof address;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == kPort &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting)
            listener = fd;
    }
    ASSERT_GE(listener, 0);
    // A listening socket shut down stays readable and every accept fails.
    ASSERT_EQ(shutdown(listener, SHUT_RDWR), 0);
    EXPECT_TRUE(testwait::waitUntil([&] { return server->GetTcpV4State() == LISTENER_STATE_FAILED; }, 20s))
        << "waiting for the IPv4 listener to be reported failed";
    uint32_t overall = 0;
    server->GetListenerStates(&overall, nullptr, nullptr, nullptr);
    EXPECT_EQ(overall, LISTENER_STATE_FAILED);
    EXPECT_NE(server->GetTcpV4Error().GetError(), 0u);
    EXPECT_TRUE(LogHas("Server stopped due to unrecoverable error (error code"));
}

TEST_F(NetworkServerTest, DestructionOutwaitsAThreadInsideTheCore)
{
    // A data connection's thread is inside the core when the server goes:
    // it comes back to the server's lists and socket, so the destructor
    // must wait for it.
    Connection session, data;
    uint32_t sessionId;
    ASSERT_TRUE(OpenSession(&session, &sessionId));
    owner->holdServe = true;
    ASSERT_TRUE(data.connectTcp("127.0.0.1", kPort));
    ASSERT_TRUE(data.handshake('C'));
    ASSERT_TRUE(data.sendBytes(connectRecord(9, sessionId)));
    ASSERT_EQ(data.receive(16).size(), 16u);
    ASSERT_TRUE(data.sendBytes("7", 1));
    ASSERT_TRUE(testwait::waitUntil([&] { return owner->inServe.load(); }, 10s));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        server.reset();
        destroyed = true;
    });
    EXPECT_FALSE(testwait::waitUntil([&] { return destroyed.load(); }, 2s));
    owner->holdServe = false;
    destroyer.join();
    EXPECT_TRUE(data.waitClosed());
}

} // namespace
