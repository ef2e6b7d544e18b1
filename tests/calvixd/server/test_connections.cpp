// Client connections of the server core against recording fakes: connect
// and disconnect requests, data connections, reservations and their expiry
// on the test clock, the stubs' activity reports, callback connections and
// the connect record's unscrambling.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/calvixd/test_devicemodel_fakes.h"
#include "tests/support/calvixwire.h"

namespace {

// Two clients with distinct ids, addresses and names, listed in the fake network server by SetUp.
constexpr uint32_t kClientA = 0x80000005;
constexpr uint32_t kClientB = 0x80000009;

// What the fake network server knows and answers beyond the device events.
struct NetScript {
    std::mutex lock;
    // Keyed by id. A snapshot is found only when its own connectionId equals the key, which lets a
    // test make an id acquirable but not listed.
    std::map<uint32_t, ConnectionSnapshot> connections; // acquirable ids
    uint32_t nextCallbackId = 0xC0000001;
    uint32_t addError = 0;   // non-zero: AddCallbackConnection fails with it
    int addErrno = 0;        // errno left behind by a failing add
    bool removeResult = true;
};

class CConnNetwork : public CFakeNetwork {
public:
    CConnNetwork(ModelJournal* journal, NetScript* script) : CFakeNetwork(journal), m_journal(journal), m_script(script)
    {
    }
    // Any listed id can be acquired, whatever its state. An unlisted one leaves
    // "net.acquire-failed(id)" instead.
    bool AcquireConnection(uint32_t id) override
    {
        std::lock_guard<std::mutex> hold(m_script->lock);
        bool known = m_script->connections.count(id) != 0;
        m_journal->Add(std::string(known ? "net.acquire(" : "net.acquire-failed(") + std::to_string(id) + ")");
        return known;
    }
    bool GetConnectionSnapshot(uint32_t id, ConnectionSnapshot* out) override
    {
        std::lock_guard<std::mutex> hold(m_script->lock);
        auto it = m_script->connections.find(id);
        if (it == m_script->connections.end() || it->second.connectionId != id)
            return false;
        *out = it->second;
        return true;
    }
    void SendDeviceCommand(uint32_t deviceId, uint32_t connectionId, uint32_t command) override
    {
        m_journal->Add("net.command(" + std::to_string(deviceId) + "," + std::to_string(connectionId) + "," +
                       std::to_string(command) + ")");
    }
    uint32_t AddCallbackConnection(uint32_t id, const std::string& host, uint16_t port, uint32_t kind,
                                   uint32_t flags, uint32_t* error) override
    {
        std::ostringstream text;
        text << "net.addcallback(" << std::hex << id << "," << host << "," << std::dec << port << ",0x" << std::hex
             << kind << ",0x" << flags << ")";
        m_journal->Add(text.str());
        std::lock_guard<std::mutex> hold(m_script->lock);
        // The journal line is written before the script is consulted, so a failing add is recorded
        // too.
        if (m_script->addError) {
            // errno is set only when the script names one; otherwise whatever errno the caller had
            // stays.
            if (m_script->addErrno)
                errno = m_script->addErrno;
            *error = m_script->addError;
            return 0;
        }
        // A non-zero requested id is echoed back. Id 0 gets the next from 0xC0000001 upward:
        // 0xC0000001, then 0xC0000002.
        return id ? id : m_script->nextCallbackId++;
    }
    bool RemoveCallbackConnection(uint32_t id) override
    {
        std::ostringstream text;
        text << "net.removecallback(" << std::hex << id << ")";
        m_journal->Add(text.str());
        std::lock_guard<std::mutex> hold(m_script->lock);
        // The script decides the result, so a failing removal can be staged.
        return m_script->removeResult;
    }
    void SetCallbackConnectionFlags(uint32_t id, uint32_t flags) override
    {
        std::ostringstream text;
        text << "net.callbackflags(" << std::hex << id << ",0x" << flags << ")";
        m_journal->Add(text.str());
    }

private:
    ModelJournal* m_journal;
    NetScript* m_script;
};

// A stub whose data connections run at once and are counted.
class CRunningStub : public CFakeStub {
public:
    CRunningStub(StubScript* script, std::atomic<int>* runs) : CFakeStub(script), m_runs(runs) {}
    // Ends at once with answer '2' and code 0, which a served connection returns from Serve.
    // `m_runs` counts how many were run.
    uint8_t RunDataConnection(CSocket*, uint8_t, uint32_t* code, DataConnectionEnd* end) override
    {
        *end = DataConnectionEnd();
        ++*m_runs;
        *code = 0;
        return '2';
    }

private:
    std::atomic<int>* m_runs;
};

class CConnDeps : public CFakeDeps {
public:
    CConnDeps(CUsbServerCoreOwner* owner, const std::string& root, LoaderScript* loader, StubScript* stubs,
              ModelJournal* journal, std::atomic<uint32_t>* clock, NetScript* net, std::atomic<int>* runs)
        : CFakeDeps(owner, root, loader, stubs, journal, clock), m_journal(journal), m_net(net), m_stubs(stubs),
          m_runs(runs)
    {
    }
    CNetworkServerIface* CreateNetworkServer(CUsbServerCore*) override { return new CConnNetwork(m_journal, m_net); }
    std::shared_ptr<CUsbStub> CreateStub(const UsbStubParams& params) override
    {
        // The base is called for its bookkeeping in the stub script. Its stub is dropped for a
        // CRunningStub.
        CFakeDeps::CreateStub(params);
        return std::make_shared<CRunningStub>(m_stubs, m_runs);
    }

private:
    ModelJournal* m_journal;
    NetScript* m_net;
    StubScript* m_stubs;
    std::atomic<int>* m_runs;
};

struct Connections : ::testing::Test {
    CTempDir logDir;
    CEventLog log{logDir.File("calvixd.log").c_str()};
    ModelJournal journal;
    CFakeOwner owner{&journal, &log};
    LoaderScript loader;
    StubScript stubs;
    NetScript net;
    std::atomic<int> runs{0};
    std::atomic<uint32_t> clock{1000};
    CSysfsTree sysfs;
    std::unique_ptr<CTestServerCore> core;
    uint32_t id = 0;

    // Only the clients are listed here. Each test builds its core itself with Make or MakeShared,
    // so the settings can differ.
    void SetUp() override
    {
        AddClient(kClientA, "10.0.0.5", "alpha");
        AddClient(kClientB, "10.0.0.9", "beta");
    }
    void TearDown() override { core.reset(); }

    void Make(const StoredSettings& settings = StoredSettings())
    {
        core = std::make_unique<CTestServerCore>(std::make_unique<CConnDeps>(
            &owner, sysfs.Root(), &loader, &stubs, &journal, &clock, &net, &runs));
        core->Start(settings);
    }
    // State 0 is the default. ConnectRefusals lists a client in state 8, which ConnectDevice
    // refuses.
    void AddClient(uint32_t connectionId, const char* address, const char* name, uint32_t state = 0)
    {
        ConnectionSnapshot c;
        c.connectionId = connectionId;
        c.state = state;
        c.kind = CONNECTION_KIND_TCP;
        c.clientAddress = ADDRESS(address);
        c.clientName = name;
        net.connections[connectionId] = c;
    }
    // One device, shared and attached to the stub driver: state 3.
    void MakeShared()
    {
        Make();
        // Auto-sharing on, so the arriving device is shared once the stub driver attaches it,
        // without a share request.
        core->SetAutoShareMode(1);
        CSysfsTree::Device d;
        d.busId = "1-1";
        sysfs.Add(d);
        loader.identities["1-1"] = "SN0001";
        loader.stubNumbers["1-1"] = 7;
        core->OnDeviceArrived("1-1");
        core->OnStubAttached("1-1");
        // Only one device is plugged, so the first record is its record.
        id = core->States().begin()->first;
        ASSERT_EQ(core->States()[id], DEVICE_STATE_SHARED);
        journal.Clear();
    }
    UsbDevice Record()
    {
        UsbDevice d;
        EXPECT_TRUE(core->Snapshot(id, &d));
        return d;
    }
    std::vector<std::string> NetEvents()
    {
        std::vector<std::string> out;
        for (const std::string& e : journal.Events())
            if (e.rfind("net.", 0) == 0)
                out.push_back(e);
        return out;
    }
    size_t Count(const std::string& event)
    {
        auto events = NetEvents();
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }
    static std::string Release(uint32_t connection) { return "net.release(" + std::to_string(connection) + ")"; }
    static std::string Acquire(uint32_t connection) { return "net.acquire(" + std::to_string(connection) + ")"; }
    // The expected text takes the record's flags at the time of the call, with the client kind
    // bits put in by SetClientKindFlags. It must therefore be built after the state under test is
    // reached.
    std::string InUse(uint32_t target, int mode, uint32_t kind, const char* address)
    {
        char text[128];
        snprintf(text, sizeof text, "net.inuse(%u,%u,%d,0x%x,%s)", id, target, mode,
                 SetClientKindFlags(Record().flags, kind), address);
        return text;
    }
    // A data connection of the client; the answer and the refusal code.
    std::pair<uint8_t, uint32_t> Serve(uint32_t connectionId, const char* address = "10.0.0.5")
    {
        // Starts at 99, so a refusal code the core never writes does not read as 0.
        uint32_t code = 99;
        // The socket is null, because the CRunningStub that serves the connection does not use it.
        uint8_t answer =
            core->ServeDeviceConnection(nullptr, CONNECTION_KIND_TCP, ADDRESS(address), "", 1, id, connectionId, &code);
        return {answer, code};
    }
    // Unlike RulesFixture::ErrorOf, this also checks that every error comes from the server core
    // module.
    uint32_t ErrorOf(const std::function<void()>& request)
    {
        try {
            request();
        } catch (CExceptionEx* e) {
            uint32_t error = e->GetError();
            EXPECT_EQ(e->GetModule(), MODULE_USBSERVERCORE);
            delete e;
            return error;
        }
        return 0;
    }
    // A client uses the device and has gone quiet: state 9.
    void MakeInactive(uint32_t user)
    {
        // Makes `user` the device's user and then reports it quiet, which gives state 9 with that
        // user's connection still running.
        core->MakeInUse(id, user, "10.0.0.1");
        core->OnDeviceInactive(id);
        ASSERT_EQ(Record().state, DEVICE_STATE_INACTIVE);
        journal.Clear();
    }
};

TEST(ConnectRecord, UnscrambleGivesTheEchoOfAnIndependentScrambler)
{
    // Each case scrambles a record with the test support's own scrambler, which also returns the
    // 16 bytes the core should recover.
    const struct {
        uint8_t platform;
        uint32_t deviceId, connectionId;
    } cases[] = {{0x00, 1, 0x80000001}, {0x01, 7, 0x80000005}, {0x07, 0xFFFFFFFF, 0}, {0x90, 42, 0xC0000003},
                 {0xFF, 0x12345678, 0x8FFFFFFF}};
    for (const auto& c : cases) {
        std::vector<uint8_t> echo;
        std::vector<uint8_t> record = calvixwire::connectRecord(c.deviceId, c.connectionId, c.platform, &echo);
        ASSERT_EQ(record.size(), 92u);
        // Unscrambling works in place, so the first 8 bytes are copied first to show that they
        // come through unchanged.
        std::vector<uint8_t> clear(record.begin(), record.begin() + 8);
        ASSERT_TRUE(CUsbServerCoreImpl::UnscrambleConnectRecord(record.data(), record.size(), c.platform));
        EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 8), clear) << int(c.platform);
        EXPECT_EQ(std::vector<uint8_t>(record.begin() + 8, record.begin() + 24), echo) << int(c.platform);
    }
    // Another platform byte draws another key.
    std::vector<uint8_t> echo;
    std::vector<uint8_t> record = calvixwire::connectRecord(1, 2, 0x07, &echo);
    // A wrong platform byte is not detected, since the call still succeeds, but the recovered 16
    // bytes differ.
    ASSERT_TRUE(CUsbServerCoreImpl::UnscrambleConnectRecord(record.data(), record.size(), 0x08));
    EXPECT_NE(std::vector<uint8_t>(record.begin() + 8, record.begin() + 24), echo);

    uint8_t bytes[93] = {};
    // Only exactly 92 bytes are accepted: 0, 8, 91 and 93 all fail, and the buffer is 93 long so
    // that 93 can be tried.
    for (size_t size : {0, 8, 91, 93})
        EXPECT_FALSE(CUsbServerCoreImpl::UnscrambleConnectRecord(bytes, size, 1)) << size;
    EXPECT_FALSE(CUsbServerCoreImpl::UnscrambleConnectRecord(nullptr, 92, 1));
}

TEST_F(Connections, ConnectHandsTheDeviceToTheClientUntilItsDataConnectionComes)
{
    MakeShared();
    core->ConnectDevice(id, kClientA);
    UsbDevice d = Record();
    EXPECT_EQ(d.state, DEVICE_STATE_CONNECTING);
    EXPECT_EQ(d.clientConnectionId, kClientA);
    EXPECT_EQ(d.clientName, "alpha");
    EXPECT_EQ(d.flags & 0x1E000, 0x4000u);
    // The connection is acquired first, then the client gets command 1, then everyone but A hears
    // the device is in use by 10.0.0.5.
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{Acquire(kClientA), "net.command(1," + std::to_string(kClientA) + ",1)",
                                                     InUse(kClientA, DELIVER_ALL_BUT, 32, "10.0.0.5")}));
    // The same client again: already done. Another client: not free.
    EXPECT_EQ(ErrorOf([&] { core->ConnectDevice(id, kClientA); }), ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(ErrorOf([&] { core->ConnectDevice(id, kClientB); }), ERROR_DEVICE_NOT_PRESENT);

    // Another client's data connection is refused and leaves the attempt.
    journal.Clear();
    // Refused with '3' and code 5. There is neither an acquire nor a release, so B's attempt
    // leaves A's claim untouched.
    EXPECT_EQ(Serve(kClientB, "10.0.0.9"), std::make_pair(uint8_t('3'), 5u));
    EXPECT_EQ(Record().state, DEVICE_STATE_CONNECTING);
    EXPECT_EQ(NetEvents(), std::vector<std::string>{});

    // The client's own is served; the connect request's use of its id ends
    // once.
    EXPECT_EQ(Serve(kClientA), std::make_pair(uint8_t('2'), 0u));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(Count(Release(kClientA)), 1u);
    EXPECT_EQ(Record().state, DEVICE_STATE_SHARED);
    EXPECT_EQ(Record().lastError.GetError(), 0u);
}

// A client cycling data connections causes the connect and disconnect
// lines at will: per source and line the first ten of a window are
// written, another source has its own.
TEST_F(Connections, DataConnectionLinesAreCountedPerSource)
{
    MakeShared();
    // 30 connections from one client and 1 from another. Each runs the stub once, so there are 31
    // runs.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(Serve(kClientA), std::make_pair(uint8_t('2'), 0u)) << i;
    ASSERT_EQ(Serve(kClientB, "10.0.0.9"), std::make_pair(uint8_t('2'), 0u));
    EXPECT_EQ(runs, 31);
    std::ifstream in(logDir.File("calvixd.log"));
    std::stringstream text;
    text << in.rdbuf();
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = text.str().find(part); at != std::string::npos; at = text.str().find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Client connected the USB device (10.0.0.5;"), 10u) << text.str();
    EXPECT_EQ(count("Client disconnected from USB device (10.0.0.5;"), 10u) << text.str();
    EXPECT_EQ(count("Client connected the USB device (10.0.0.9;"), 1u) << text.str();
    EXPECT_EQ(count("Client disconnected from USB device (10.0.0.9;"), 1u) << text.str();
}

TEST_F(Connections, ConnectAttemptExpiresAfterThirtySeconds)
{
    MakeShared();
    core->ConnectDevice(id, kClientA);
    journal.Clear();
    // The clock starts at 1000. At 29999 ms after the connect request the attempt is still
    // pending, and ExpireConnectingDevices returns true while one is.
    clock += 29999;
    EXPECT_TRUE(core->ExpireConnectingDevices());
    EXPECT_EQ(Record().state, DEVICE_STATE_CONNECTING);
    clock += 1;
    // The worker may get there first; either way it expires once.
    core->ExpireConnectingDevices();
    // Once expired, nothing is left to wait for, so the call returns false. The state is back to
    // shared, with ERROR_CONNECTION_EXPIRED as its last error.
    EXPECT_FALSE(core->ExpireConnectingDevices());
    EXPECT_EQ(Record().state, DEVICE_STATE_SHARED);
    EXPECT_EQ(Record().lastError.GetError(), ERROR_CONNECTION_EXPIRED);
    // The client's use is released before the device is announced as available to all.
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{Release(kClientA), "net.available(1,0,0)"}));
}

TEST_F(Connections, ConnectRefusals)
{
    MakeShared();
    AddClient(0x80000011, "10.0.0.11", "closing", 8);
    AddClient(0x80000012, "10.0.0.12", "gone");
    // Acquiring succeeds, but the snapshot lookup fails, so the core sees a connection that is no
    // longer listed.
    net.connections[0x80000012].connectionId = 0; // acquirable, but not found any more
    const struct {
        const char* what;
        uint32_t deviceId;
        uint32_t connectionId;
        uint32_t error;
    } cases[] = {
        {"connection id 0", 1, 0, 1350},
        {"unknown device", 99, kClientA, ERROR_UNKNOWN_DEVICE},
        {"unknown connection", 1, 0x80000077, 1356},
        {"connection not listed", 1, 0x80000012, 1356},
        {"connection not open", 1, 0x80000011, 1353},
    };
    for (const auto& c : cases) {
        journal.Clear();
        // Every case fails the same way: the device stays shared.
        EXPECT_EQ(ErrorOf([&] { core->ConnectDevice(c.deviceId, c.connectionId); }), c.error) << c.what;
        EXPECT_EQ(Record().state, DEVICE_STATE_SHARED) << c.what;
        // Every use taken is given back.
        EXPECT_EQ(Count(Acquire(c.connectionId)), Count(Release(c.connectionId))) << c.what;
    }
    // A device that is not shared.
    core->UnshareDevice(id, true);
    EXPECT_EQ(ErrorOf([&] { core->ConnectDevice(id, kClientA); }), ERROR_DEVICE_NOT_PRESENT);
}

TEST_F(Connections, Disconnect)
{
    MakeShared();
    // A shared device nobody uses cannot be disconnected, and an unknown id is refused before any
    // state check.
    EXPECT_EQ(ErrorOf([&] { core->DisconnectDevice(id); }), ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(ErrorOf([&] { core->DisconnectDevice(99); }), ERROR_UNKNOWN_DEVICE);

    // A connecting device is given back at once.
    core->ConnectDevice(id, kClientA);
    journal.Clear();
    // Cancelling a connect attempt returns the device to shared with ERROR_CONNECTION_CANCELLED.
    // Like expiry, it releases A and then announces availability.
    core->DisconnectDevice(id);
    EXPECT_EQ(Record().state, DEVICE_STATE_SHARED);
    EXPECT_EQ(Record().lastError.GetError(), ERROR_CONNECTION_CANCELLED);
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{Release(kClientA), "net.available(1,0,0)"}));

    // A device in use: its client is told to close.
    for (bool inactive : {false, true}) {
        // In use or quiet, disconnecting only sends command 2 to the using client. No state change
        // is announced by the call itself.
        core->MakeInUse(id, kClientB, "10.0.0.9");
        if (inactive)
            core->OnDeviceInactive(id);
        journal.Clear();
        core->DisconnectDevice(id);
        EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.command(1," + std::to_string(kClientB) + ",2)"});
    }
}

TEST_F(Connections, ActivityReportsMoveBetweenInUseAndInactive)
{
    MakeShared();
    // Activity reports for a device nobody uses change nothing and notify nobody.
    core->OnDeviceInactive(id);
    core->OnDeviceActive(id);
    EXPECT_EQ(NetEvents(), std::vector<std::string>{}) << "a device nobody uses";
    EXPECT_EQ(journal.notifies, 0);

    core->MakeInUse(id, kClientA, "10.0.0.5");
    core->OnDeviceInactive(id);
    EXPECT_EQ(Record().state, DEVICE_STATE_INACTIVE);
    // A second inactive report adds no event, so the events hold one "inactive" and one return to
    // in use.
    core->OnDeviceInactive(id);
    core->OnDeviceActive(id);
    EXPECT_EQ(Record().state, DEVICE_STATE_IN_USE);
    // Going back to in use is announced to all (target 0, DELIVER_ALL), unlike a connect, which
    // excludes the connecting client.
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{"net.inactive(1,0,0)", InUse(0, DELIVER_ALL, 32, "10.0.0.5")}));
    // One notification per state change: to inactive and back.
    EXPECT_EQ(journal.notifies, 2);
}

TEST_F(Connections, ReservationHoldsTheDeviceForTheReserver)
{
    MakeShared();
    MakeInactive(kClientB);
    // Reserving ends the quiet client's data connection through the stub (one stop), acquires the
    // reserver's connection and tells everyone but A that the device is in use.
    core->ReserveInactiveDevice(kClientA, id, CONNECTION_KIND_TCP, ADDRESS("10.0.0.5"), "alpha");
    EXPECT_EQ(core->ReservationCount(), 1u);
    EXPECT_EQ(stubs.stops, 1) << "the quiet client's connection is ended";
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{Acquire(kClientA), InUse(kClientA, DELIVER_ALL_BUT, 32, "10.0.0.5")}));

    // The reserver comes while the quiet client's connection is still
    // ending: refused, but the reservation and its use of the id stay.
    journal.Clear();
    // A comes while B's connection has not yet ended, so A is refused with the same '3' and 5 as
    // any other refusal.
    EXPECT_EQ(Serve(kClientA), std::make_pair(uint8_t('3'), 5u));
    EXPECT_EQ(core->ReservationCount(), 1u);
    EXPECT_EQ(Count(Release(kClientA)), 0u);

    // The connection ends: the device is offered to the reserver alone, and
    // anybody else is refused.
    journal.Clear();
    // When the connection ends, the availability is sent to A alone, with a last value of 1, and
    // not to all.
    core->OnDataConnectionEnded(id);
    EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.available(1," + std::to_string(kClientA) + ",1)"});
    EXPECT_EQ(Serve(kClientB, "10.0.0.9"), std::make_pair(uint8_t('3'), 5u));
    EXPECT_EQ(core->ReservationCount(), 1u);

    // The reserver is served; the reservation ends with one release.
    journal.Clear();
    // Being served ends the reservation and releases A's use once. A later expiry run finds
    // nothing, so there is no second release.
    EXPECT_EQ(Serve(kClientA), std::make_pair(uint8_t('2'), 0u));
    EXPECT_EQ(core->ReservationCount(), 0u);
    EXPECT_EQ(Count(Release(kClientA)), 1u);
    EXPECT_FALSE(core->ExpirePendingConnections());
    EXPECT_EQ(Count(Release(kClientA)), 1u);
}

TEST_F(Connections, ReservationIsMadeOnlyForAnInactiveDevice)
{
    MakeShared();
    const struct {
        const char* what;
        std::function<void()> arrange;
        uint32_t reserver;
    } cases[] = {
        {"free device", [] {}, kClientA},
        {"active user", [&] { core->MakeInUse(id, kClientB, "10.0.0.9"); }, kClientA},
        {"unknown connection", [&] { MakeInactive(kClientB); }, 0x80000077},
        {"already reserved",
         [&] {
             MakeInactive(kClientB);
             PendingConnection other;
             other.connectionId = 0x80000031;
             // The reservation is made directly for a connection the fake does not list, so the
             // device is already held when A asks.
             core->Reserve(id, other);
         },
         kClientA},
    };
    for (const auto& c : cases) {
        c.arrange();
        size_t before = core->ReservationCount();
        journal.Clear();
        // The reservation count must not change. The only network events allowed begin with
        // "net.acquire", which includes "net.acquire-failed" for the unknown connection.
        core->ReserveInactiveDevice(c.reserver, id, CONNECTION_KIND_TCP, ADDRESS("10.0.0.5"), "alpha");
        EXPECT_EQ(core->ReservationCount(), before) << c.what;
        // The count is cumulative, so no case may end the quiet client's connection.
        EXPECT_EQ(stubs.stops, 0) << c.what;
        for (const std::string& e : NetEvents())
            EXPECT_EQ(e.rfind("net.acquire", 0), 0u) << c.what << ": " << e;
    }
}

TEST_F(Connections, ReservationEnds)
{
    MakeShared();
    auto reserve = [&] {
        MakeInactive(kClientB);
        core->ReserveInactiveDevice(kClientA, id, CONNECTION_KIND_TCP, ADDRESS("10.0.0.5"), "alpha");
        ASSERT_EQ(core->ReservationCount(), 1u);
        core->OnDataConnectionEnded(id);
        journal.Clear();
    };

    // After 30000 ms: everybody may have it again.
    reserve();
    // Like a connect attempt, a reservation lasts 30000 ms. This time the availability to all
    // comes before A's release, the reverse order of a connect expiry.
    clock += 29999;
    EXPECT_TRUE(core->ExpirePendingConnections());
    clock += 1;
    EXPECT_FALSE(core->ExpirePendingConnections());
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{"net.available(1,0,0)", Release(kClientA)}));

    // A connect request for somebody else: the new client, which saw the
    // device reserved, is told that it is available.
    reserve();
    // A connect request from B ends A's reservation. events[0] is B's acquire, then A's release,
    // then the availability sent to B alone.
    core->ConnectDevice(id, kClientB);
    EXPECT_EQ(core->ReservationCount(), 0u);
    std::vector<std::string> events = NetEvents();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], Release(kClientA));
    EXPECT_EQ(events[2], "net.available(1," + std::to_string(kClientB) + ",1)");
    // Returns the device to shared so that the next reserve() can make it inactive again.
    core->DisconnectDevice(id);

    // A connect request for the reserver itself keeps it to the reserver.
    reserve();
    // The reserver's own connect request uses the reservation: one release of its use and no
    // separate availability message.
    core->ConnectDevice(id, kClientA);
    EXPECT_EQ(core->ReservationCount(), 0u);
    EXPECT_EQ(Count(Release(kClientA)), 1u);
    EXPECT_EQ(Count("net.available(1," + std::to_string(kClientA) + ",1)"), 0u);
}

TEST_F(Connections, CallbackConnectionsAreAddedOnceAndPassedOn)
{
    Make();
    // The core passes id 0, so the fake hands out 0xC0000001. Flags 0x481 reach the network server
    // as 0x81 with kind 0x20.
    uint32_t first = core->AddCallbackConnection("client.example", 32032, 0x80 | 0x1 | 0x400);
    EXPECT_EQ(first, 0xC0000001u);
    // A repeat for the same host and port returns the first id without a network call, so only two
    // addcallback events follow.
    EXPECT_EQ(core->AddCallbackConnection("client.example", 32032, 0x20), first) << "same kind, host and port";
    EXPECT_EQ(core->AddCallbackConnection("client.example", 32033, 0), 0xC0000002u);
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{"net.addcallback(0,client.example,32032,0x20,0x81)",
                                                     "net.addcallback(0,client.example,32033,0x20,0x0)"}));
    std::map<uint32_t, uint32_t> flags;
    std::vector<ConnectionInfo> listed;
    core->CollectState(nullptr, &listed, nullptr);
    for (const ConnectionInfo& info : listed)
        flags[info.id] = info.flags;
    EXPECT_EQ(flags[first], 0xA3u) << "[incomming] dropped, [callback] set";

    journal.Clear();
    // 0x82 reaches the network server as 0x80.
    core->SetCallbackConnectionFlags(first, 0x80 | 0x2);
    EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.callbackflags(c0000001,0x80)"});
    // An id the core has not added is refused with 1356.
    EXPECT_EQ(ErrorOf([&] { core->SetCallbackConnectionFlags(0xC0000077, 0); }), 1356u);

    journal.Clear();
    // A failed removal throws ERROR_TIMEOUT and keeps the callback, so the next removal reaches
    // the network server again. After it succeeds, the id is unknown, so there are only two
    // removecallback events.
    net.removeResult = false;
    EXPECT_EQ(ErrorOf([&] { core->RemoveCallbackConnection(first); }), ERROR_TIMEOUT);
    net.removeResult = true;
    core->RemoveCallbackConnection(first);
    EXPECT_EQ(ErrorOf([&] { core->RemoveCallbackConnection(first); }), 1356u);
    EXPECT_EQ(Count("net.removecallback(c0000001)"), 2u);

    // The rest goes with the core.
    journal.Clear();
    core.reset();
    // Destroying the core removes the callbacks still held, here only the second one.
    EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.removecallback(c0000002)"});
}

TEST_F(Connections, CallbackConnectionRefusals)
{
    Make();
    const struct {
        const char* what;
        std::string host;
        uint16_t port;
        uint32_t error;
    } cases[] = {
        {"empty host", "", 1, 87},
        {"port 0", "10.0.0.5", 0, 87},
        {"line feed", "evil\n[Generic options section]", 1, 87},
        {"carriage return", "host\r", 1, 87},
        {"tab", "a\tb", 1, 87},
        {"delete", "a\x7f", 1, 87},
    };
    // Hosts that are empty or that contain a control character are refused with 87, as is port 0,
    // all before any network call, so no events are recorded.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { core->AddCallbackConnection(c.host, c.port, 0x20); }), c.error) << c.what;
    EXPECT_EQ(NetEvents(), std::vector<std::string>{});

    // A failure of the network server carries errno when a call set it,
    // else the server's own cause.
    const struct {
        int err;
        uint32_t serverError;
        uint32_t expected;
    } failures[] = {{0, ERROR_TIMEOUT, ERROR_TIMEOUT}, {0, ERROR_NOT_ENOUGH_MEMORY, 8}, {EMFILE, 8, EMFILE}};
    for (const auto& f : failures) {
        // A stale EINTR is left in place, so the core must not take errno unless the failing call
        // set it. Without an errno, ERROR_TIMEOUT passes through and ERROR_NOT_ENOUGH_MEMORY comes
        // out as 8. A set EMFILE wins over the server's cause.
        errno = EINTR; // left over from before the request
        net.addError = f.serverError;
        net.addErrno = f.err;
        EXPECT_EQ(ErrorOf([&] { core->AddCallbackConnection("10.0.0.5", 32032, 0); }), f.expected) << f.err;
    }
}

TEST_F(Connections, ConfiguredCallbacksAreDialled)
{
    StoredSettings settings;
    // Of the two stored callbacks, only the one with an id in the 0xC0000000 range is dialled. It
    // keeps its id, and its flags 0x23 reach the network server as 0x1.
    settings.callbacks = {{0xC0000005, "10.0.0.5", 32032, 0x23}, {0x5, "10.0.0.6", 32032, 0x420}};
    Make(settings);
    EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.addcallback(c0000005,10.0.0.5,32032,0x20,0x1)"});
    // Adding the same host and port again returns the stored id without a new dial.
    EXPECT_EQ(core->AddCallbackConnection("10.0.0.5", 32032, 0x20), 0xC0000005u);
}

} // namespace
