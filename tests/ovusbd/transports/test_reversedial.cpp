// The reverse dialler: its schedule as a table of decisions at given
// times, then the dialler in-process with a resolver that holds chosen
// names for as long as the test says (a DNS server that never answers) and
// listeners on loopback as the reverse clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ovusbd/base/config.h"
#include "ovusbd/base/coresettings.h"
#include "ovusbd/base/log.h"
#include "ovusbd/base/nicknames.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/clients/transport.h"
#include "ovusbd/devices/bindqueue.h"
#include "ovusbd/server/handlers.h"
#include "ovusbd/server/networkserver.h"
#include "ovusbd/transports/reversedialplan.h"
#include "ovusbd/transports/reverseservice.h"
#include "tests/support/ovclient.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testwait::waitUntil;

// ---- the schedule ----

std::vector<std::string> texts(const std::vector<ReverseDialEntry>& entries) {
    std::vector<std::string> out;
    for (const ReverseDialEntry& e : entries) out.push_back(e.text);
    return out;
}

using Texts = std::vector<std::string>;

// Two bounds, one per origin: the clients' entries fill theirs and wait,
// the administrator's are taken beside them whatever the clients' do.
TEST(ReverseDialPlan, EachOriginHasItsOwnBound) {
    ReverseDialPlan plan;
    initReverseDialPlan(&plan, "admin1,admin2:9", 1000, 2, 2);
    updateReverseDialPlan(&plan, "c1,admin1,c2,c3,admin2:9,c4", 0);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 0)), (Texts{"c1", "admin1", "c2", "admin2:9"}));
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 0)), Texts{}) << "both origins at their bound";
    EXPECT_EQ(nextReverseDialDue(&plan), INT64_MAX) << "nothing can be taken until a dial ends";
    // An administrator's dial ends: no client entry takes its place.
    finishReverseDial(&plan, "admin1", true, 10);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 10)), Texts{});
    // A client's dial ends: the next client entry is taken.
    finishReverseDial(&plan, "c1", false, 20);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 20)), Texts{"c3"});
    // The administrator's entry is due a period after its dial ended,
    // with the clients' entries still at their bound.
    EXPECT_EQ(nextReverseDialDue(&plan), 1010);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 1009)), Texts{});
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 1010)), Texts{"admin1"});
}

// Per origin, entries whose last dial failed come after the others; list
// order otherwise.
TEST(ReverseDialPlan, FailedEntriesComeLast) {
    ReverseDialPlan plan;
    initReverseDialPlan(&plan, nullptr, 100, 1, 3);
    updateReverseDialPlan(&plan, "a,b,c,d", 0);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 0)), (Texts{"a", "b", "c"}));
    finishReverseDial(&plan, "a", false, 0);
    finishReverseDial(&plan, "b", true, 0);
    finishReverseDial(&plan, "c", false, 0);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 0)), Texts{"d"}) << "not due again before the period";
    finishReverseDial(&plan, "d", true, 0);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 100)), (Texts{"b", "d", "a"}));
}

// The list changes under the plan: a new entry is due at once, a removed
// one is forgotten, after its dial when one runs; listed again, it is new.
TEST(ReverseDialPlan, ListEdits) {
    ReverseDialPlan plan;
    initReverseDialPlan(&plan, "a", 5000, 4, 4);
    updateReverseDialPlan(&plan, "a,b", 0);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 0)), (Texts{"a", "b"}));
    updateReverseDialPlan(&plan, ",a,,c,", 1);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 1)), Texts{"c"});
    finishReverseDial(&plan, "b", true, 2);
    ASSERT_EQ(plan.entries.size(), 2u) << "b, dialled, is gone once its dial ended";
    updateReverseDialPlan(&plan, "a,c,b", 3);
    EXPECT_EQ(texts(takeDueReverseDials(&plan, 3)), Texts{"b"}) << "listed again: due at once";
    EXPECT_EQ(plan.entries[0].origin, kReverseEntryAdministrator);
    EXPECT_EQ(plan.entries[1].origin, kReverseEntryClient);
    updateReverseDialPlan(&plan, nullptr, 4);
    EXPECT_EQ(plan.entries.size(), 3u) << "every entry still dialling is kept";
    for (const char* text : {"a", "b", "c"}) finishReverseDial(&plan, text, true, 5);
    EXPECT_TRUE(plan.entries.empty());
    EXPECT_EQ(plan.dialling[kReverseEntryAdministrator] + plan.dialling[kReverseEntryClient], 0u);
}

// ---- the dialler ----

// Names starting with "held" are held in the resolver until released: a
// DNS server that never answers. Others are resolved as they are.
struct HeldResolver {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    // Once released, a held name resolves to this (empty: not found).
    std::string answer;
    size_t holding = 0, mostHeld = 0, resolved = 0;
};
HeldResolver held;

int resolveHeld(const char* host, const char* port, const addrinfo* hints, addrinfo** results, int* systemError) {
    *systemError = 0;
    if (strncmp(host, "held", 4) == 0) {
        std::unique_lock<std::mutex> lock(held.mutex);
        held.holding++;
        held.mostHeld = std::max(held.mostHeld, held.holding);
        held.changed.notify_all();
        held.changed.wait(lock, [] { return held.released; });
        held.holding--;
        held.resolved++;
        held.changed.notify_all();
        if (held.answer.empty()) return EAI_NONAME;
        return getaddrinfo(held.answer.c_str(), port, hints, results);
    }
    return getaddrinfo(host, port, hints, results);
}
const ReverseDialSys kHeldSys = {resolveHeld};

class ReverseDialler : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.released = false;
            held.answer.clear();
            held.holding = held.mostHeld = held.resolved = 0;
        }
        reverseDialSettings = defaultReverseDialSettings();
        reverseDialSettings.sys = &kHeldSys;
        reverseDialSettings.tickMs = 50;
        char dirTemplate[] = "/tmp/ovusbd-reverse.XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
    }
    void TearDown() override {
        stop();
        release("");
        // Threads left behind in a resolution end once it returns.
        EXPECT_TRUE(waitUntil([] { return reverseDialThreads() == 0; }, 30s));
        reverseDialSettings = defaultReverseDialSettings();
        for (int fd : listeners_) close(fd);
        if (!HasFailure()) std::filesystem::remove_all(dir_);
    }

    void start(std::map<std::string, std::string> keys) {
        std::map<std::string, std::string> all = {{"PingInterval", "1"}, {"PingTimeout", "60"},
                                                  {"ReverseClientsRetryPeriod", "1"}};
        for (auto& [k, v] : keys) all[k] = v;
        {
            std::ofstream config(dir_ + "/config.ini");
            for (auto& [k, v] : all) config << k << "=" << v << "\n";
        }
        logPath_ = dir_ + "/log.txt";
        logStream_ = fopen(logPath_.c_str(), "a");
        setLogFile(logStream_);
        ASSERT_TRUE(loadConfig((dir_ + "/config.ini").c_str(), true));
        core_.pingTimeout = getConfigInt("PingTimeout", 9);
        core_.serverSerial = strdup("SERIAL42");
        installCoreSettings(&core_);
        clientIdMap = createLockedList();
        nicknameList = createLockedList();
        fillMessageHandlerTable();
        ASSERT_EQ(startBindQueue(), 0);
        ASSERT_EQ(createConnectionList(core_, &protocolConnectionCallbacks), 0);
        serviceList = createLockedList();
        appendToLockedList(serviceList, createTcpReverseService());
        runServiceInit();
        int port = 0;
        ASSERT_TRUE(runServiceListen(&port));
        runServiceStart();
        running_ = true;
    }
    void stopServices() {
        if (running_ && !servicesStopped_) {
            servicesStopped_ = true;
            runServiceStop(1);
        }
    }
    void stop() {
        if (!running_) return;
        stopServices();
        running_ = false;
        destroyConnectionList();
        stopBindQueue();
        destroyServiceList();
        clearLockedList(clientIdMap, freeItem);
        destroyLockedList(clientIdMap);
        clientIdMap = nullptr;
        clearLockedList(nicknameList, freeItem);
        destroyLockedList(nicknameList);
        nicknameList = nullptr;
        installCoreSettings(nullptr);
        freeCoreSettings(&core_);
        freeConfigStore();
        setLogFile(nullptr);
        fclose(logStream_);
    }
    std::string log() const {
        std::ifstream in(logPath_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A reverse client: a listener on loopback; its entry text.
    std::string listener(int* fd) {
        uint16_t port = 0;
        *fd = ovclient::listenLoopback(&port);
        listeners_.push_back(*fd);
        return "127.0.0.1:" + std::to_string(port);
    }
    // Waits for the server's dial on the listener and takes it.
    bool acceptDial(int listenFd, ovclient::OvClient* client, std::chrono::milliseconds timeout) {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) != 1) return false;
        client->adopt(accept(listenFd, nullptr, nullptr));
        return true;
    }
    void release(const std::string& answer) {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.answer = answer;
        held.released = true;
        held.changed.notify_all();
    }
    bool waitHolding(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(held.mutex);
        return held.changed.wait_for(lock, timeout, [&] { return held.holding >= count; });
    }

    CoreSettings core_;
    std::string dir_, logPath_;
    FILE* logStream_ = nullptr;
    bool running_ = false, servicesStopped_ = false;
    std::vector<int> listeners_;
};

// 63 entries added by clients whose names never resolve: the
// administrator's entry is still dialled again a period after its client
// left, while the clients' entries hold no more than their bound of dials.
// A stop does not wait for the resolutions still held.
TEST_F(ReverseDialler, ClientEntriesThatNeverResolveDoNotDelayTheAdministrators) {
    reverseDialSettings.clientDials = 4;
    int adminFd = -1;
    const std::string admin = listener(&adminFd);
    start({{"ReverseClients", admin}});
    ovclient::OvClient first;
    ASSERT_TRUE(acceptDial(adminFd, &first, 30s)) << log();
    ovclient::HelloReply reply;
    ASSERT_TRUE(first.hello("admin", "", &reply));

    std::string list = admin;
    for (int i = 1; i <= 63; i++) list += ",held-" + std::to_string(i) + ":7573";
    ASSERT_EQ(setConfigString("ReverseClients", list.c_str()), 0);
    ASSERT_TRUE(waitHolding(4, 30s)) << "the clients' entries are dialled";

    // The administrator's client leaves; its entry is dialled again.
    uint16_t id = 0;
    ASSERT_EQ(copyConnectionIds(&id, 1), 1u);
    ASSERT_TRUE(removeClientConnection(id, "test"));
    ovclient::OvClient second;
    EXPECT_TRUE(acceptDial(adminFd, &second, 30s)) << "dialled again beside the held resolutions\n" << log();
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        EXPECT_EQ(held.mostHeld, 4u) << "the clients' entries held more dials than their bound";
    }
    EXPECT_LE(reverseDialThreads(), reverseDialSettings.administratorDials + reverseDialSettings.clientDials);

    auto stopped = std::async(std::launch::async, [this] { stopServices(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop waits for resolutions still held";
    release("");
    stopped.wait();
}

// A name answered after the resolution deadline is not dialled that time,
// and the line says so; answered in time, it is dialled.
TEST_F(ReverseDialler, NameResolvedLateIsNotDialled) {
    reverseDialSettings.resolveDeadlineMs = 200;
    int fd = -1;
    const std::string target = listener(&fd);
    const std::string port = target.substr(target.find(':') + 1);
    start({{"ReverseClients", "held-late:" + port}});
    ASSERT_TRUE(waitHolding(1, 30s));
    // Past the deadline: a time is what this test is about.
    const auto heldSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() - heldSince > 400ms; }, 5s));
    release("127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return log().find("was not resolved within 200 ms, not dialled") != std::string::npos; },
                          30s))
        << log();
    ovclient::OvClient dialled;
    ASSERT_TRUE(acceptDial(fd, &dialled, 30s)) << "the next dial, answered at once\n" << log();
    ovclient::HelloReply reply;
    EXPECT_TRUE(dialled.hello("late", "", &reply));
    EXPECT_EQ(log().find("127.0.0.1 connected as connection"), log().rfind("127.0.0.1 connected as connection"))
        << "one connection\n" << log();
}

} // namespace
