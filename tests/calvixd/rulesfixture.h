// The server core on the recording fakes, with a network server that also
// records nickname and IP filter hand-overs, a resolver client that records
// the names it is asked to watch, and stubs that record the settings passed
// on to them. Used by the sharing-settings and the filter tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/calvixd/test_devicemodel_fakes.h"

class CRulesNetwork : public CFakeNetwork {
public:
    explicit CRulesNetwork(ModelJournal* journal) : CFakeNetwork(journal), m_journal(journal) {}
    void SendDeviceNickname(uint32_t id, const std::string& nickname) override
    {
        // Nicknames only leave a journal line, "net.nickname(id,nickname)".
        m_journal->Add("net.nickname(" + std::to_string(id) + "," + nickname + ")");
    }
    // "net.filters(mode,count)"; the rules themselves in filterRules.
    void SetIpFilters(uint8_t mode, const std::vector<AddressRule>& rules) override
    {
        {
            // The rules are copied under the journal's lock, and the inner scope ends that hold
            // before Add is called.
            std::lock_guard<std::mutex> hold(m_journal->lock);
            filterRules = rules;
        }
        m_journal->Add("net.filters(" + std::to_string(mode) + "," + std::to_string(rules.size()) + ")");
    }
    std::vector<AddressRule> filterRules;
    // What the server core starts the network server with, in order.
    uint32_t AddCallbackConnection(uint32_t id, const std::string& host, uint16_t, uint32_t, uint32_t,
                                   uint32_t*) override
    {
        // Only the host is recorded. The given id comes back unchanged, so a request with id 0
        // gets 0, unlike the connection tests' fake, which hands out ids.
        m_journal->Add("net.addcallback(" + host + ")");
        return id;
    }
    // The addresses and the port are not recorded, only that listening started.
    void StartListening(const ADDRESS&, const ADDRESS&, uint16_t) override { m_journal->Add("net.listen"); }

private:
    ModelJournal* m_journal;
};

class CRulesResolverClient : public CResolverClient {
public:
    // The base is built with nullptr as its first argument. Resolve, watch and unwatch are all
    // overridden to journal lines, so no real lookup is made through them.
    CRulesResolverClient(ModelJournal* journal, CResolverClientCallbackIface* owner)
        : CResolverClient(nullptr, owner), m_journal(journal)
    {
    }
    bool ResolveName(const std::string& host) override { return Add("resolve", host); }
    bool WatchName(const std::string& host) override { return Add("watch", host); }
    bool UnwatchName(const std::string& host) override { return Add("unwatch", host); }

private:
    // Always reports success, so the core never sees a resolver call fail.
    bool Add(const char* what, const std::string& host)
    {
        m_journal->Add(std::string("resolver.") + what + "(" + host + ")");
        return true;
    }
    ModelJournal* m_journal;
};

class CRulesStub : public CFakeStub {
public:
    CRulesStub(StubScript* script, ModelJournal* journal) : CFakeStub(script), m_journal(journal) {}
    void SetInactivityTimeout(uint32_t seconds) override
    {
        m_journal->Add("stub.timeout(" + std::to_string(seconds) + ")");
    }
    void SetResetMode(uint8_t mode) override { m_journal->Add("stub.reset(" + std::to_string(mode) + ")"); }

private:
    ModelJournal* m_journal;
};

class CRulesDeps : public CFakeDeps {
public:
    CRulesDeps(CUsbServerCoreOwner* owner, const std::string& root, LoaderScript* loader, StubScript* stubs,
               ModelJournal* journal, std::atomic<uint32_t>* clock, CRulesNetwork** network)
        : CFakeDeps(owner, root, loader, stubs, journal, clock), m_journal(journal), m_stubs(stubs),
          m_network(network)
    {
    }
    // The new network is also stored in the fixture's `network`. The core owns it, so that pointer
    // is valid only while the core lives.
    CNetworkServerIface* CreateNetworkServer(CUsbServerCore*) override
    {
        *m_network = new CRulesNetwork(m_journal);
        return *m_network;
    }
    CResolverClient* CreateResolverClient(CUsbServerCore* core) override
    {
        // The core is handed to the resolver as its callback owner, and the cast relies on every
        // core given to these deps being a CUsbServerCoreImpl.
        return new CRulesResolverClient(m_journal, static_cast<CUsbServerCoreImpl*>(core));
    }
    std::shared_ptr<CUsbStub> CreateStub(const UsbStubParams&) override
    {
        // Only the script's count is kept. The base CreateStub is not called, and every stub made
        // here records its settings in the journal.
        m_stubs->made++;
        return std::make_shared<CRulesStub>(m_stubs, m_journal);
    }

private:
    ModelJournal* m_journal;
    StubScript* m_stubs;
    CRulesNetwork** m_network;
};

// The core with a window on its IP filter lock.
class CRulesCore : public CTestServerCore {
public:
    using CTestServerCore::CTestServerCore;
    // Lets a test hold the core's IP filter mutex to see how the core behaves while it is taken.
    CMutex* IpFilterMutex() { return &m_ipFilterMutex; }
};

struct RulesFixture : ::testing::Test {
    CTempDir logDir;
    // logDir is declared first, so the directory exists before the log file is opened in it.
    CEventLog log{logDir.File("calvixd.log").c_str()};
    ModelJournal journal;
    CFakeOwner owner{&journal, &log};
    LoaderScript loader;
    StubScript stubs;
    std::atomic<uint32_t> clock{1000};
    CSysfsTree sysfs;
    // Set by CRulesDeps when the core creates its network server, and replaced on each Make.
    CRulesNetwork* network = nullptr; // owned by the core
    std::unique_ptr<CRulesCore> core;

    void SetUp() override { Make(); }
    void TearDown() override { core.reset(); }

    void Make(const StoredSettings& settings = StoredSettings())
    {
        // The old core is destroyed before the new one is built, so two cores never share the
        // journal, the scripts or `network`.
        core.reset();
        core = std::make_unique<CRulesCore>(
            std::make_unique<CRulesDeps>(&owner, sysfs.Root(), &loader, &stubs, &journal, &clock, &network));
        core->Start(settings);
        // Start-up events are cleared, so a test's journal holds only what it caused.
        journal.Clear();
    }

    // A device in sysfs (busnum 1, devnum from the port's last digit) whose
    // driver identity is its serial; then its arrival. Returns its id.
    uint32_t Plug(const std::string& busId, const std::string& serial = "SN0001")
    {
        CSysfsTree::Device d;
        d.busId = busId;
        d.serial = serial;
        sysfs.Add(d);
        sysfs.Write(busId, "busnum", "1\n");
        // devnum is only the last character of the port: "1-2" gives 2 and "1-3.1" gives 1, so
        // ports ending in the same digit share a devnum.
        sysfs.Write(busId, "devnum", std::string(1, busId.back()) + "\n");
        {
            // Held under the loader's lock, because the core may read the script from another
            // thread.
            std::lock_guard<std::mutex> hold(loader.lock);
            loader.identities[busId] = serial;
            loader.stubNumbers[busId] = 7;
        }
        core->OnDeviceArrived(busId);
        // Looks the id up by port and skips records that are not plugged, so an older record for
        // the same port is not returned. Returns 0 when no record matches.
        for (auto& [id, state] : core->States()) {
            UsbDevice d2;
            core->Snapshot(id, &d2);
            if (d2.port == busId && state != DEVICE_STATE_NOT_PLUGGED)
                return id;
        }
        return 0;
    }
    // Plugged, shared by the user and attached: state 3 with a stub.
    uint32_t PlugShared(const std::string& busId, const std::string& serial = "SN0001")
    {
        uint32_t id = Plug(busId, serial);
        // Shares the device and then reports the stub driver's attach, which moves it to state 3.
        // The journal is cleared so the test sees only its own events.
        core->ShareDevice(id, 0, false);
        core->OnStubAttached(busId);
        EXPECT_TRUE(core->HasStub(id));
        journal.Clear();
        return id;
    }
    UsbDevice Record(uint32_t id)
    {
        UsbDevice d;
        EXPECT_TRUE(core->Snapshot(id, &d)) << "no record for id " << id;
        return d;
    }
    std::string LogText()
    {
        // Reopens the file on each call, so it sees every line written so far.
        std::ifstream in(logDir.File("calvixd.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t LogCount(const std::string& fragment)
    {
        std::string text = LogText();
        size_t n = 0;
        // The search resumes one character after a match, so overlapping matches count: "aa" in
        // "aaa" counts 2.
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            n++;
        return n;
    }
    // The error a call throws; 0 when it returns.
    template <typename F>
    static uint32_t ErrorOf(F call)
    {
        // Only CExceptionEx pointers are caught and deleted. Any other exception goes on to the
        // test.
        try {
            call();
        } catch (CExceptionEx* error) {
            uint32_t code = error->GetError();
            delete error;
            return code;
        }
        return 0;
    }
};
