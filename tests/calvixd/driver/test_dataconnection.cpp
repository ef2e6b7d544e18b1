// Device data connections against a scripted stub device and a test client
// over an abstract pipe: the capability exchange, the identification
// blocks, the relay both ways and the order in each, configuration requests
// and answers, buffer growth, pings, silence and inactivity on a test clock,
// and stops.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calvixd/driver/dataconnection.h"
#include "calvixd/net/pipesocket.h"
#include "calvixd/net/tcpsocket.h"
#include "tests/support/calvixwire.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using calvixwire::Connection;
using calvixwire::recordBytes;

const int g_netns = [] {
    std::string error;
    int result = netns::enterPrivateNetwork(&error);
    if (result != 0)
        fprintf(stderr, "private network namespace: %s\n", error.c_str());
    return result;
}();

uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A stub message of the driver layout: length at 8, kind at 12, status at 16.
std::vector<uint8_t> Message(uint32_t length, uint32_t kind, uint32_t status, uint8_t fill = 0x5A)
{
    std::vector<uint8_t> m(length, fill);
    memcpy(&m[8], &length, 4);
    memcpy(&m[12], &kind, 4);
    memcpy(&m[16], &status, 4);
    return m;
}

// The stub device as the data connection sees it: messages the test queues
// come out of ReadMessage, and an eventfd polls readable while one waits;
// written messages are recorded.
class FakeStub : public CStubApi {
public:
    FakeStub() : CStubApi(1), m_ready(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~FakeStub() override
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
        m_writeCapacity = size - head;
        return m_write;
    }
    uint8_t* GetReadBuffer() override { return m_read; }
    uint8_t* GetWriteBuffer() override { return m_write; }
    int GetHandle() override { return m_ready; }
    int ReadMessage() override
    {
        // A driver call that does not heed the stop event while held.
        while (hold) {
            inHold = true;
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++reads;
        if (m_queue.empty())
            return STUB_READ_NONE;
        std::vector<uint8_t>& m = m_queue.front();
        uint8_t* message = m_read + m_readHead;
        if (m.size() > m_readCapacity) {
            uint32_t needed = static_cast<uint32_t>(m.size());
            memcpy(message + 8, &needed, 4);
            ++tooSmall;
            return STUB_READ_TOO_SMALL;
        }
        memcpy(message, m.data(), m.size());
        m_queue.pop_front();
        if (m_queue.empty()) {
            uint64_t count;
            EXPECT_EQ(read(m_ready, &count, sizeof count), static_cast<ssize_t>(sizeof count));
        }
        return STUB_READ_OK;
    }
    int WriteMessage() override
    {
        uint8_t* message = m_write + m_writeHead;
        uint32_t length = Get32(message + 8);
        if (length > m_writeCapacity)
            return STUB_WRITE_FAILED;
        std::lock_guard<std::mutex> lock(m_mutex);
        written.emplace_back(message, message + length);
        return STUB_WRITE_OK;
    }
    int FlushRequests() override
    {
        ++flushes;
        return 0;
    }
    bool SetFlags(uint32_t) override { return true; }
    bool SetResetMode(uint8_t) override { return true; }
    bool NeedsReset() override { return false; }
    bool ResetDevice() override { return true; }

    void Push(std::vector<uint8_t> message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(message));
        if (m_queue.size() == 1) {
            uint64_t one = 1;
            EXPECT_EQ(write(m_ready, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        }
    }
    void ClearWritten()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        written.clear();
    }
    size_t Queued()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }
    size_t Written()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return written.size();
    }
    std::vector<uint8_t> WrittenAt(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return written.at(i);
    }

    std::vector<std::vector<uint8_t>> written;
    std::atomic<int> reads{0};
    std::atomic<int> flushes{0};
    std::atomic<int> tooSmall{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> inHold{false};

private:
    std::mutex m_mutex;
    int m_ready;
    std::deque<std::vector<uint8_t>> m_queue;
    uint8_t* m_read = nullptr;
    uint8_t* m_write = nullptr;
    size_t m_readHead = 0, m_writeHead = 0, m_readCapacity = 0, m_writeCapacity = 0;
};

class Events : public CDataConnectionEvents {
public:
    uint32_t GetTickMs() override
    {
        ++clockReads;
        return now.load();
    }
    void LogDebug(uint16_t, uint32_t, uint32_t error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        debugErrors.push_back(error);
    }
    bool Logged(uint32_t error)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(debugErrors.begin(), debugErrors.end(), error) != debugErrors.end();
    }
    CEventLog* GetEventLog() override { return nullptr; }
    void SetDeviceConfiguration(uint32_t deviceId, int value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        configurations.push_back({deviceId, value});
    }
    void SetInactive(bool inactive) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        activity.push_back(inactive);
    }
    std::vector<bool> Activity()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return activity;
    }
    std::atomic<uint32_t> now{50000};
    // The relay reads the clock at the top of every turn.
    std::atomic<int> clockReads{0};
    std::mutex mutex;
    std::vector<std::pair<uint32_t, int>> configurations;
    std::vector<bool> activity;
    std::vector<uint32_t> debugErrors;
};

// A message with its number at offset 20 (passed through unchanged) and a
// fill of its own.
std::vector<uint8_t> Numbered(uint32_t length, uint32_t number, uint32_t kind = 1)
{
    auto m = Message(length, kind, 0, static_cast<uint8_t>(number * 13 + 1));
    memcpy(&m[20], &number, 4);
    return m;
}

std::vector<uint8_t> RecordOf(const std::vector<uint8_t>& message)
{
    auto record = recordBytes({3, static_cast<uint32_t>(message.size())});
    record.insert(record.end(), message.begin(), message.end());
    return record;
}

class DataConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(g_netns, 0);
        ASSERT_EQ(listener.Listen("pipe://data.pipe"), SOCK_OK);
        memcpy(block + 256, "USB\\VID_1234\0USB\\X\0", 20);
        memcpy(block + 512, "USB\\Class_03\0", 13);
        params.deviceId = 7;
        params.textBlock = block;
        // Turns follow each other quickly, so a step of the test clock is
        // seen soon.
        params.stopPollMs = 20;
        connection = std::make_unique<CDataConnection>(&stub, &events, params);
    }
    void TearDown() override
    {
        client.close();
        if (runner.joinable())
            runner.join();
    }

    // Starts Run on a thread with the accepted server side of the pipe, or
    // of a loopback TCP connection (whose sends the kernel takes in part).
    void Start(bool tcp = false)
    {
        CSocketBase* from = &listener;
        if (tcp) {
            ASSERT_EQ(tcpListener.Listen("tcp4://127.0.0.1:32033"), SOCK_OK);
            ASSERT_TRUE(client.connectTcp("127.0.0.1", 32033));
            from = &tcpListener;
        } else {
            ASSERT_TRUE(client.connectPipe("data.pipe"));
        }
        CSocket* accepted = nullptr;
        ASSERT_EQ(from->Accept(&accepted, nullptr), SOCK_OK);
        server.reset(accepted);
        runner = std::thread([this] {
            answer = connection->Run(server.get(), gate.GetStopEvent(), &code);
            finished = true;
        });
    }

    // The client side of the exchange; returns false when it did not end
    // with the descriptor blocks.
    bool Negotiate(uint32_t first, uint32_t second, uint32_t final, uint32_t* proposal)
    {
        if (client.receive(1) != std::vector<uint8_t>{'6'})
            return false;
        if (!client.sendBytes(recordBytes({first})))
            return false;
        auto reply = client.receive(5);
        if (reply != std::vector<uint8_t>{'4', 0x10, 0, 0, 0})
            return false;
        auto round = std::vector<uint8_t>{'4'};
        auto value = recordBytes({second});
        round.insert(round.end(), value.begin(), value.end());
        if (!client.sendBytes(round))
            return false;
        auto p = client.receive(4);
        if (p.size() != 4)
            return false;
        *proposal = Get32(p.data());
        return client.sendBytes(recordBytes({final}));
    }

    bool ReadBlocks(std::vector<uint8_t>* hardware, std::vector<uint8_t>* compatible)
    {
        auto head = client.receive(9);
        if (head.size() != 9 || head[0] != '2')
            return false;
        *hardware = client.receive(Get32(&head[1]));
        *compatible = client.receive(Get32(&head[5]));
        return true;
    }

    // Two more turns of the relay: whatever the last step of the test made
    // due has been acted on.
    bool Looked()
    {
        int reads = events.clockReads.load();
        return testwait::waitUntil([&] { return events.clockReads.load() >= reads + 2; }, 5s);
    }

    bool ReadRecord(uint32_t* type, std::vector<uint8_t>* body)
    {
        auto header = client.receive(8);
        if (header.size() != 8)
            return false;
        *type = Get32(header.data());
        *body = client.receive(Get32(&header[4]));
        return true;
    }

    // A relay started and through the capability exchange (the client's
    // three rounds), its blocks read.
    void StartNegotiated(uint32_t first = 0x10, uint32_t second = 0x10, uint32_t final = 0x10)
    {
        ASSERT_TRUE(gate.Begin());
        Start();
        uint32_t proposal;
        ASSERT_TRUE(Negotiate(first, second, final, &proposal));
        std::vector<uint8_t> hw, cp;
        ASSERT_TRUE(ReadBlocks(&hw, &cp));
    }

    // A negotiated connection whose client is behind: 40 large driver
    // messages wait to be sent and the relay has taken as many as the
    // client's socket holds.
    void StartWithClientBehind(std::vector<std::vector<uint8_t>>* fromDriver)
    {
        ASSERT_NO_FATAL_FAILURE(StartNegotiated());
        for (uint32_t i = 0; i < 40; ++i) {
            fromDriver->push_back(Numbered(130000, i));
            stub.Push(fromDriver->back());
        }
        size_t queued = 0;
        ASSERT_TRUE(testwait::waitUntil(
            [&] {
                queued = stub.Queued();
                return queued < fromDriver->size() && Looked() && stub.Queued() == queued;
            },
            10s));
    }

    // count small numbered records from the client in one send; what each
    // carries goes to *sent when asked.
    void SendSmallRecords(size_t count, std::vector<std::vector<uint8_t>>* sent = nullptr)
    {
        std::vector<uint8_t> stream;
        for (uint32_t i = 0; i < count; ++i) {
            auto message = Numbered(24, 100 + i);
            auto record = RecordOf(message);
            stream.insert(stream.end(), record.begin(), record.end());
            if (sent != nullptr)
                sent->push_back(message);
        }
        ASSERT_TRUE(client.sendBytes(stream));
    }

    // The client reads the driver's messages, pings between them passed over.
    void ExpectDriverMessages(const std::vector<std::vector<uint8_t>>& fromDriver)
    {
        for (size_t next = 0; next < fromDriver.size();) {
            uint32_t type;
            std::vector<uint8_t> body;
            ASSERT_TRUE(ReadRecord(&type, &body)) << next;
            if (type == DATA_RECORD_PING)
                continue;
            ASSERT_EQ(body, fromDriver[next]) << next;
            ++next;
        }
    }

    std::vector<uint8_t> Wide(const char* text, size_t size)
    {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < size; ++i) {
            out.push_back(static_cast<uint8_t>(text[i]));
            out.push_back(0);
        }
        return out;
    }

    CPipeSocket listener;
    CTcpSocket tcpListener;
    std::unique_ptr<CSocket> server;
    Connection client;
    FakeStub stub;
    Events events;
    uint8_t block[768] = {};
    DataConnectionParams params;
    CDataConnectionGate gate;
    std::unique_ptr<CDataConnection> connection;
    std::thread runner;
    std::atomic<bool> finished{false};
    uint8_t answer = 0;
    uint32_t code = 0;
};

TEST_F(DataConnectionTest, FullExchangeAndRelayBothWays)
{
    ASSERT_TRUE(gate.Begin());
    Start();
    uint32_t proposal = 0;
    ASSERT_TRUE(Negotiate(0x10, 0x10, 0x10, &proposal));
    EXPECT_EQ(proposal, 0x210u);
    std::vector<uint8_t> hardware, compatible;
    ASSERT_TRUE(ReadBlocks(&hardware, &compatible));
    EXPECT_EQ(hardware, Wide("USB\\VID_1234\0USB\\X\0\0", 20));
    EXPECT_EQ(compatible, Wide("USB\\Class_03\0\0", 14));

    // Driver to client: header {3, length} and the message as it is.
    auto fromDriver = Message(40, 1, 11);
    stub.Push(fromDriver);
    uint32_t type;
    std::vector<uint8_t> body;
    ASSERT_TRUE(ReadRecord(&type, &body));
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(body, fromDriver);

    // A configuration request is handled, not forwarded.
    auto config = Message(25, 2, 1);
    config[24] = 2;
    stub.Push(config);
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(events.mutex);
            return events.configurations.size() == 1;
        },
        5s));
    EXPECT_EQ(events.configurations[0], std::make_pair(7u, 2));

    // Client to driver: the smallest message passes, pings are skipped.
    auto toDriver = Message(24, 1, 0, 0x33);
    auto record = recordBytes({4, 0, 3, 24});
    record.insert(record.end(), toDriver.begin(), toDriver.end());
    ASSERT_TRUE(client.sendBytes(record));
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == 1; }, 5s));
    EXPECT_EQ(stub.WrittenAt(0), toDriver);

    // A message of 23 bytes ends the connection.
    auto shortRecord = recordBytes({3, 23});
    shortRecord.resize(8 + 23);
    ASSERT_TRUE(client.sendBytes(shortRecord));
    runner.join();
    EXPECT_EQ(answer, '2');
    EXPECT_EQ(stub.Written(), 1u);
    gate.End();
}

TEST_F(DataConnectionTest, UnsupportedCapabilitiesAreRefused)
{
    ASSERT_TRUE(gate.Begin());
    Start();
    EXPECT_EQ(client.receive(1), std::vector<uint8_t>{'6'});
    ASSERT_TRUE(client.sendBytes(recordBytes({0x400})));
    EXPECT_EQ(client.receive(5), (std::vector<uint8_t>{'5', 0, 0, 0, 0}));
    runner.join();
    EXPECT_EQ(answer, '3');
    EXPECT_EQ(code, 13u);
    gate.End();
}

// A client that stalls in the capability exchange, and one that stops
// taking what the driver sends, lose the connection after the stall time
// in real time, whatever the test clock says.
TEST_F(DataConnectionTest, StalledClientsLoseTheConnection)
{
    params.stallMs = 1000;
    connection = std::make_unique<CDataConnection>(&stub, &events, params);
    struct Case {
        const char* name;
        bool negotiate;
    } cases[] = {{"stalls after '6'", false}, {"takes nothing after the blocks", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finished = false;
        ASSERT_TRUE(gate.Begin());
        Start();
        if (c.negotiate) {
            uint32_t proposal;
            ASSERT_TRUE(Negotiate(0x10, 0x10, 0x10, &proposal));
            std::vector<uint8_t> hw, cp;
            ASSERT_TRUE(ReadBlocks(&hw, &cp));
            // More than the socket buffers hold, never read.
            for (int i = 0; i < 400; ++i)
                stub.Push(Message(4000, 1, 0));
        } else {
            EXPECT_EQ(client.receive(1), std::vector<uint8_t>{'6'});
        }
        EXPECT_TRUE(testwait::waitUntil([&] { return finished.load(); }, 20s))
            << "waiting for the stalled connection to end";
        if (!finished.load())
            gate.RequestStop();
        runner.join();
        EXPECT_EQ(answer, c.negotiate ? '2' : '3');
        gate.End();
        client.close();
        server.reset();
    }
}

TEST_F(DataConnectionTest, LengthWordMustMatchTheRecord)
{
    struct Case {
        uint32_t recordLength;
        uint32_t wordLength;
    } cases[] = {{40, 32}, {40, 48}, {40, 12}};
    for (const auto& c : cases) {
        finished = false;
        ASSERT_NO_FATAL_FAILURE(StartNegotiated());
        auto message = Message(c.recordLength, 1, 0);
        memcpy(&message[8], &c.wordLength, 4);
        auto record = recordBytes({3, c.recordLength});
        record.insert(record.end(), message.begin(), message.end());
        ASSERT_TRUE(client.sendBytes(record));
        // The connection ends on its own; closing the client only ends a
        // connection that went on.
        EXPECT_TRUE(testwait::waitUntil([&] { return finished.load(); }, 5s)) << c.wordLength;
        client.close();
        runner.join();
        EXPECT_EQ(answer, '2');
        EXPECT_EQ(stub.Written(), 0u) << c.wordLength;
        gate.End();
        client.close();
    }
}

TEST_F(DataConnectionTest, LargeModeGrowsBothBuffers)
{
    ASSERT_NO_FATAL_FAILURE(StartNegotiated(0x200, 0x200, 0x210));
    EXPECT_TRUE(connection->IsLargeMode());

    // Larger than the first read buffer: the driver says EMSGSIZE first.
    auto big = Message(0x300000, 1, 0, 0x77);
    stub.Push(big);
    uint32_t type;
    std::vector<uint8_t> body;
    ASSERT_TRUE(ReadRecord(&type, &body));
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(body, big);
    EXPECT_EQ(stub.tooSmall.load(), 1);

    auto toDriver = Message(0x200000, 1, 0, 0x44);
    auto record = recordBytes({3, 0x200000});
    record.insert(record.end(), toDriver.begin(), toDriver.end());
    ASSERT_TRUE(client.sendBytes(record));
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == 1; }, 5s));
    EXPECT_EQ(stub.WrittenAt(0), toDriver);
    client.close();
    runner.join();
    EXPECT_FALSE(connection->IsLargeMode());
    gate.End();
}

// A record longer than the largest message, in large mode too, ends the
// connection with that reason and its length (no buffer was asked for);
// one of the largest length is taken.
TEST_F(DataConnectionTest, ARecordPastTheLargestMessageEndsWithItsReason)
{
    struct Case {
        uint32_t length;
        DataEnd end;
    };
    const Case cases[] = {{0x1002001, DataEnd::RecordTooLong}, {0xFFFFFFFF, DataEnd::RecordTooLong},
                          {0x1002000, DataEnd::Ended}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        finished = false;
        ASSERT_NO_FATAL_FAILURE(StartNegotiated(0x200, 0x200, 0x210));
        ASSERT_TRUE(client.sendBytes(recordBytes({3, c.length})));
        if (c.end == DataEnd::Ended)
            client.close();
        runner.join();
        EXPECT_EQ(connection->GetEnd().reason, c.end);
        if (c.end == DataEnd::RecordTooLong) {
            EXPECT_EQ(connection->GetEnd().length, c.length);
            EXPECT_EQ(connection->GetEnd().limit, 0x1002000u);
        }
        EXPECT_EQ(stub.Written(), 0u);
        gate.End();
        client.close();
    }
}

TEST_F(DataConnectionTest, WithoutLargeModeAnOversizedRecordEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartNegotiated(0x200, 0x200, 0x010)); // cleared in the final round
    EXPECT_FALSE(connection->IsLargeMode());
    ASSERT_TRUE(client.sendBytes(recordBytes({3, 0x200000})));
    runner.join();
    EXPECT_EQ(stub.Written(), 0u);
    gate.End();
}

TEST_F(DataConnectionTest, PingsSilenceAndInactivityOnTheTestClock)
{
    params.inactivitySeconds = 5;
    connection = std::make_unique<CDataConnection>(&stub, &events, params);
    ASSERT_NO_FATAL_FAILURE(StartNegotiated());
    ASSERT_TRUE(Looked());

    // Five seconds without a driver message: inactive, told once.
    events.now += 5000;
    ASSERT_TRUE(testwait::waitUntil([&] { return events.Activity().size() == 1; }, 5s));
    EXPECT_EQ(events.Activity(), std::vector<bool>{true});
    // The next driver message makes it active again, once.
    stub.Push(Message(24, 1, 0));
    uint32_t type;
    std::vector<uint8_t> body;
    ASSERT_TRUE(ReadRecord(&type, &body));
    ASSERT_TRUE(testwait::waitUntil([&] { return events.Activity().size() == 2; }, 5s));
    EXPECT_EQ(events.Activity(), (std::vector<bool>{true, false}));

    // Ten seconds: a ping {4, 0}.
    events.now += 10000;
    ASSERT_TRUE(ReadRecord(&type, &body));
    EXPECT_EQ(type, 4u);
    EXPECT_TRUE(body.empty());
    // The wait after a ping has a limit: the relay keeps turning.
    ASSERT_TRUE(Looked());

    // The client keeps silent past 30 s: the connection ends although the
    // server pinged it.
    events.now += 15001;
    EXPECT_FALSE(finished.load());
    events.now += 5000;
    ASSERT_TRUE(testwait::waitUntil([&] { return finished.load(); }, 5s));
    EXPECT_EQ(answer, '2');
    gate.End();
}

// Switching the time-out off makes an inactive device active at once;
// switching it on again marks the device inactive once the new time-out has
// passed in silence, counted from when it was set.
TEST_F(DataConnectionTest, TimeoutOffThenOnAgainMarksInactiveAgain)
{
    params.inactivitySeconds = 5;
    connection = std::make_unique<CDataConnection>(&stub, &events, params);
    ASSERT_NO_FATAL_FAILURE(StartNegotiated());
    auto looked = [&] { return Looked(); };
    ASSERT_TRUE(looked());

    events.now += 5000;
    ASSERT_TRUE(testwait::waitUntil([&] { return events.Activity().size() == 1; }, 5s));
    connection->SetInactivityTimeout(0);
    EXPECT_EQ(events.Activity(), (std::vector<bool>{true, false}));
    // Silence while the time-out is off marks nothing (the whole script
    // stays within the client's 30 s silence limit).
    events.now += 10000;
    ASSERT_TRUE(looked());
    EXPECT_EQ(events.Activity(), (std::vector<bool>{true, false}));

    connection->SetInactivityTimeout(5);
    events.now += 4999;
    ASSERT_TRUE(looked());
    EXPECT_EQ(events.Activity(), (std::vector<bool>{true, false}));
    events.now += 1;
    ASSERT_TRUE(testwait::waitUntil([&] { return events.Activity().size() == 3; }, 5s));
    EXPECT_EQ(events.Activity(), (std::vector<bool>{true, false, true}));

    gate.RequestStop();
    ASSERT_TRUE(testwait::waitUntil([&] { return finished.load(); }, 5s));
    gate.End();
}

// The relay waits for the next ping, the next inactivity mark, or a look at
// the time-out, whichever comes first.
TEST_F(DataConnectionTest, RelayWaitsForWhatComesFirst)
{
    struct Case {
        uint32_t lastPing, now;
        int64_t timeToMark;
        int wait;
    } cases[] = {
        {1000, 1000, -1, DATA_SETTING_POLL_MS},
        {1000, 10800, -1, 200},
        {1000, 1000, 300, 300},
        {1000, 1000, 0, 0},
        {1000, 10900, 500, 100},
        {1000, 1000, 7200000, DATA_SETTING_POLL_MS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CDataConnection::RelayWait(c.lastPing, c.now, c.timeToMark), c.wait)
            << c.lastPing << " " << c.now << " " << c.timeToMark;
}

TEST_F(DataConnectionTest, PingWaitIsClampedNeverUnlimited)
{
    struct Case {
        uint32_t lastPing, now;
        int wait;
    } cases[] = {
        {1000, 1000, 10000}, {1000, 4000, 7000}, {1000, 11000, 0}, {1000, 50000, 0},
        {0xFFFFF000u, 0x00000100u, 5648}, // across the wrap of the tick
        {5000, 4000, 0},                   // elapsed time wraps to "long ago": ping at once
    };
    for (const auto& c : cases)
        EXPECT_EQ(CDataConnection::PingWait(c.lastPing, c.now), c.wait) << c.lastPing << " " << c.now;
}

TEST_F(DataConnectionTest, StopBetweenConnectionsDoesNotRefuseTheNext)
{
    // Nothing runs: the stop is not kept for the next connection.
    gate.RequestStop();
    EXPECT_FALSE(gate.GetStopEvent()->IsSet());
    ASSERT_TRUE(gate.Begin());
    Start();
    uint32_t proposal;
    EXPECT_TRUE(Negotiate(0x10, 0x10, 0x10, &proposal));
    std::vector<uint8_t> hw, cp;
    ASSERT_TRUE(ReadBlocks(&hw, &cp));
    // While it runs a stop ends it, even with the client reading nothing
    // and the driver flooding it.
    for (int i = 0; i < 64; ++i)
        stub.Push(Message(0x10000, 1, 0));
    std::this_thread::sleep_for(100ms);
    gate.RequestStop();
    // A relay that waits on the client without heeding the stop would hang
    // here until the client goes.
    ASSERT_TRUE(testwait::waitUntil([&] { return finished.load(); }, 30s));
    runner.join();
    EXPECT_EQ(answer, '2');
    gate.End();
    EXPECT_FALSE(gate.GetStopEvent()->IsSet());
    gate.Close();
    EXPECT_FALSE(gate.Begin());
}

TEST_F(DataConnectionTest, EndOutwaitsADriverCallThatIgnoresTheStop)
{
    // The socket and this object are in use until the driver returns: the
    // end of the connection, after which the socket is deleted, waits for a
    // driver call that ignores the stop.
    ASSERT_NO_FATAL_FAILURE(StartNegotiated());
    stub.hold = true;
    stub.Push(Message(24, 1, 0));
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.inHold.load(); }, 10s));
    int flushes = stub.flushes.load();
    client.close();
    gate.RequestStop();
    EXPECT_FALSE(finished);
    EXPECT_EQ(stub.flushes.load(), flushes);
    stub.hold = false;
    runner.join();
    EXPECT_EQ(answer, '2');
    // The end's flush comes after the call returned.
    EXPECT_EQ(stub.flushes.load(), flushes + 1);
    gate.End();
}

// With the client taking nothing, a driver message waits whole in the read
// buffer: the driver is not read and a due ping does not cut in, while the
// client's records still reach the driver in their order. Then everything
// reaches the client in the driver's order, pings only between records.
TEST_F(DataConnectionTest, AMessageTheClientDoesNotTakeHoldsNothingElseBack)
{
    ASSERT_NO_FATAL_FAILURE(StartNegotiated());

    // Far more than the socket buffers hold, small messages (which go out
    // in batches) between large ones.
    const uint32_t sizes[] = {3000, 24, 9000, 500, 3000, 24, 9000, 500, 70000, 300, 130000, 4000};
    std::vector<std::vector<uint8_t>> fromDriver;
    for (uint32_t i = 0; i < 60; ++i) {
        fromDriver.push_back(Numbered(sizes[i % 12], i));
        stub.Push(fromDriver.back());
    }
    // Stuck: turns go by and the driver's queue does not shrink.
    size_t queued = 0;
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            queued = stub.Queued();
            return queued < fromDriver.size() && Looked() && stub.Queued() == queued;
        },
        10s));
    ASSERT_GT(queued, 0u);

    // The client's records go on reaching the driver.
    std::vector<std::vector<uint8_t>> toDriver;
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 20; ++i) {
        toDriver.push_back(Numbered(24 + i * 211, 100 + i));
        auto record = RecordOf(toDriver.back());
        stream.insert(stream.end(), record.begin(), record.end());
    }
    ASSERT_TRUE(client.sendBytes(stream));
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == toDriver.size(); }, 10s));
    for (size_t i = 0; i < toDriver.size(); ++i)
        EXPECT_EQ(stub.WrittenAt(i), toDriver[i]) << i;

    // A ping falls due while the message waits.
    events.now += 10000;
    ASSERT_TRUE(Looked());
    EXPECT_EQ(stub.Queued(), queued);

    size_t next = 0;
    int pings = 0;
    while (next < fromDriver.size()) {
        uint32_t type;
        std::vector<uint8_t> body;
        ASSERT_TRUE(ReadRecord(&type, &body)) << next;
        if (type == DATA_RECORD_PING) {
            EXPECT_TRUE(body.empty());
            ++pings;
            continue;
        }
        ASSERT_EQ(type, DATA_RECORD_MESSAGE) << next;
        ASSERT_EQ(body, fromDriver[next]) << next;
        ++next;
    }
    EXPECT_LE(pings, 1);
    client.close();
    runner.join();
    gate.End();
}

// Small driver messages go out in batches, whole and in order, however the
// socket takes them: first to a client that reads nothing until the socket
// is full, then while it reads.
TEST_F(DataConnectionTest, SmallMessagesGoOutInBatchesWholeAndInOrder)
{
    ASSERT_TRUE(gate.Begin());
    Start(true);
    uint32_t proposal;
    ASSERT_TRUE(Negotiate(0x10, 0x10, 0x10, &proposal));
    std::vector<uint8_t> hw, cp;
    ASSERT_TRUE(ReadBlocks(&hw, &cp));
    const uint32_t count = 3000;
    std::vector<std::vector<uint8_t>> fromDriver;
    for (uint32_t i = 0; i < count; ++i)
        fromDriver.push_back(Numbered(24 + (i * 977) % 6000, i));
    std::atomic<bool> done{false};
    std::thread driver([&] {
        for (uint32_t i = 0; i < count && !done; ++i) {
            // Some at a time, so that the relay reads them over many turns.
            if (i % 40 == 0 && !testwait::waitUntil([&] { return done || stub.Queued() < 20; }, 10s, 1ms))
                return;
            stub.Push(fromDriver[i]);
        }
    });
    struct Joiner {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Joiner()
        {
            done = true;
            thread.join();
        }
    } joiner{done, driver};
    size_t queued = 0;
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            queued = stub.Queued();
            return queued > 0 && Looked() && stub.Queued() == queued;
        },
        10s));
    for (uint32_t next = 0; next < count;) {
        uint32_t type;
        std::vector<uint8_t> body;
        ASSERT_TRUE(ReadRecord(&type, &body)) << next;
        if (type == DATA_RECORD_PING)
            continue;
        ASSERT_EQ(type, DATA_RECORD_MESSAGE) << next;
        ASSERT_EQ(body, fromDriver[next]) << next;
        ++next;
    }
    client.close();
    runner.join();
    gate.End();
}

// A client that sends without reading while the driver has answers for it
// gets only so many records ahead of them; once it reads, the rest follow
// in order.
TEST_F(DataConnectionTest, AClientBehindGetsOnlySoManyRecordsAhead)
{
    std::vector<std::vector<uint8_t>> fromDriver, toDriver;
    ASSERT_NO_FATAL_FAILURE(StartWithClientBehind(&fromDriver));
    const size_t sent = DATA_CLIENT_RECORDS_AHEAD + 36;
    ASSERT_NO_FATAL_FAILURE(SendSmallRecords(sent, &toDriver));
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() >= DATA_CLIENT_RECORDS_AHEAD; }, 10s));
    ASSERT_TRUE(Looked());
    ASSERT_TRUE(Looked());
    EXPECT_EQ(stub.Written(), static_cast<size_t>(DATA_CLIENT_RECORDS_AHEAD));

    ASSERT_NO_FATAL_FAILURE(ExpectDriverMessages(fromDriver));
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == sent; }, 10s));
    for (size_t i = 0; i < sent; ++i)
        EXPECT_EQ(stub.WrittenAt(i), toDriver[i]) << i;
    client.close();
    runner.join();
    gate.End();
}

// While a client behind is held back, what it sent and waits unread keeps it
// from counting as silent (it may be pings alone); one that sent nothing
// more in 30 s loses the connection all the same.
TEST_F(DataConnectionTest, AClientHeldBackIsSilentOnlyWhenNothingWaits)
{
    struct Case {
        const char* name;
        size_t sent;
        bool pingsBehind;
        bool ends;
    } cases[] = {
        {"records wait unread", DATA_CLIENT_RECORDS_AHEAD + 8, false, false},
        {"pings wait unread", DATA_CLIENT_RECORDS_AHEAD, true, false},
        {"nothing waits", DATA_CLIENT_RECORDS_AHEAD, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finished = false;
        stub.ClearWritten();
        std::vector<std::vector<uint8_t>> fromDriver;
        ASSERT_NO_FATAL_FAILURE(StartWithClientBehind(&fromDriver));
        ASSERT_NO_FATAL_FAILURE(SendSmallRecords(c.sent));
        ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() >= DATA_CLIENT_RECORDS_AHEAD; }, 10s));
        ASSERT_TRUE(Looked());
        if (c.pingsBehind) {
            ASSERT_TRUE(client.sendBytes(recordBytes({DATA_RECORD_PING, 0})));
        }
        events.now += DATA_SILENCE_LIMIT_MS + 1000;
        if (c.ends) {
            EXPECT_TRUE(testwait::waitUntil([&] { return finished.load(); }, 10s));
        } else {
            ASSERT_TRUE(Looked());
            ASSERT_TRUE(Looked());
            EXPECT_FALSE(finished.load());
            ASSERT_NO_FATAL_FAILURE(ExpectDriverMessages(fromDriver));
            EXPECT_TRUE(testwait::waitUntil([&] { return stub.Written() == c.sent; }, 10s));
            EXPECT_FALSE(finished.load());
        }
        client.close();
        runner.join();
        EXPECT_EQ(answer, '2');
        gate.End();
        server.reset();
        while (stub.Queued() > 0)
            stub.ReadMessage();
    }
}

// The client's answer to a driver request (kind 2) holds its later records
// back until the driver's next request: one the client gets releases them,
// a configuration the daemon selects itself has the answer written again.
// A request that came before the answer is the one it answers.
TEST_F(DataConnectionTest, AnAnswerHoldsLaterRecordsUntilTheDriverAsksAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartNegotiated());
    uint32_t type;
    std::vector<uint8_t> body;
    auto send = [&](std::initializer_list<std::vector<uint8_t>> messages) {
        std::vector<uint8_t> stream;
        for (const auto& m : messages) {
            auto record = RecordOf(m);
            stream.insert(stream.end(), record.begin(), record.end());
        }
        return client.sendBytes(stream);
    };

    // The driver asks, the client answers: nothing more to wait for.
    auto request = Numbered(40, 1, 2);
    stub.Push(request);
    ASSERT_TRUE(ReadRecord(&type, &body));
    EXPECT_EQ(body, request);
    auto answer1 = Numbered(30, 2, 2);
    auto later1 = Numbered(26, 3);
    ASSERT_TRUE(send({answer1, later1}));
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == 2; }, 5s));
    EXPECT_EQ(stub.WrittenAt(0), answer1);
    EXPECT_EQ(stub.WrittenAt(1), later1);

    // An answer with no request since: the next record waits.
    auto answer2 = Numbered(30, 4, 2);
    auto later2 = Numbered(26, 5);
    ASSERT_TRUE(send({answer2, later2}));
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == 3; }, 5s));
    ASSERT_TRUE(Looked());
    EXPECT_EQ(stub.Written(), 3u);
    EXPECT_EQ(stub.WrittenAt(2), answer2);

    // The driver asks for configuration 3: the daemon selects it, the
    // client hears nothing, and the answer goes to the driver again.
    auto select = Message(25, 2, 1);
    select[24] = 3;
    stub.Push(select);
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == 4; }, 5s));
    EXPECT_EQ(stub.WrittenAt(3), answer2);
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        ASSERT_EQ(events.configurations.size(), 1u);
        EXPECT_EQ(events.configurations[0], std::make_pair(7u, 3));
    }
    ASSERT_TRUE(Looked());
    EXPECT_EQ(stub.Written(), 4u);

    // A request for the client releases the record that waited.
    auto request2 = Numbered(44, 6, 2);
    stub.Push(request2);
    ASSERT_TRUE(ReadRecord(&type, &body));
    EXPECT_EQ(type, DATA_RECORD_MESSAGE);
    EXPECT_EQ(body, request2);
    ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == 5; }, 5s));
    EXPECT_EQ(stub.WrittenAt(4), later2);
    client.close();
    runner.join();
    gate.End();
}

// Records reach the driver whole and in order however the client's bytes
// are cut: several in one send, one cut anywhere (inside a header, across
// the read-ahead), pings between.
TEST_F(DataConnectionTest, RecordsReachTheDriverInOrderHoweverTheBytesAreCut)
{
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint8_t> stream = recordBytes({4, 0});
    const uint32_t sizes[] = {24, 100, 5000, 24, 4090, 4079, 24, 70000, 31};
    for (uint32_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        messages.push_back(Numbered(sizes[i], i));
        auto record = RecordOf(messages.back());
        stream.insert(stream.end(), record.begin(), record.end());
        if (i % 3 == 1) {
            auto ping = recordBytes({4, 0});
            stream.insert(stream.end(), ping.begin(), ping.end());
        }
    }
    struct Case {
        const char* what;
        size_t chunk;
    } cases[] = {
        {"all at once", stream.size()}, {"one byte", 1},       {"three bytes", 3},
        {"a read-ahead less 3", 4093},  {"a read-ahead and 5", 4101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stub.ClearWritten();
        finished = false;
        ASSERT_NO_FATAL_FAILURE(StartNegotiated());
        for (size_t at = 0; at < stream.size(); at += c.chunk) {
            std::vector<uint8_t> piece(stream.begin() + at, stream.begin() + std::min(stream.size(), at + c.chunk));
            ASSERT_TRUE(client.sendBytes(piece));
        }
        ASSERT_TRUE(testwait::waitUntil([&] { return stub.Written() == messages.size(); }, 10s));
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(stub.WrittenAt(i), messages[i]) << i;
        EXPECT_FALSE(finished.load());
        client.close();
        runner.join();
        EXPECT_EQ(answer, '2');
        gate.End();
        server.reset();
    }
}

TEST(DataConnectionBlocks, MultiStringsWidenWithBothTerminators)
{
    struct Case {
        std::vector<uint8_t> narrow;
        std::vector<uint8_t> expected; // narrow form of the result
    } cases[] = {
        {{'A', 0, 'B', 0, 0, 'x'}, {'A', 0, 'B', 0, 0}},
        {{0, 0, 0}, {0}},
        {{'A', 'B'}, {'A', 'B', 0, 0}},
        {{'A', 0}, {'A', 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> wide = CDataConnection::WidenMultiString(c.narrow.data(), c.narrow.size());
        std::vector<uint8_t> expected;
        for (uint8_t b : c.expected) {
            expected.push_back(b);
            expected.push_back(0);
        }
        EXPECT_EQ(wide, expected);
    }
}

} // namespace
