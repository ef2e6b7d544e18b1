// Recording fakes of the collaborators of the server core, a fake clock
// and a sysfs tree in the kernel's format, for the device model tests.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "calvixd/server/usbservercoreimpl.h"
#include "tests/calvixd/tempdir.h"

// One attribute tree per device under a private root, written the way the
// kernel writes it ("%04x\n", "%d\n", "%s\n").
class CSysfsTree {
public:
    // Attribute values for one device. The defaults describe a device with one configuration and
    // one interface with class 3, subclass 1, protocol 2.
    struct Device {
        std::string busId;
        uint16_t vendorId = 0x1234;
        uint16_t productId = 0x5678;
        uint16_t bcdDevice = 0x0100;
        int deviceClass = 0;
        int subClass = 0;
        int protocol = 0;
        int numConfigurations = 1;
        int configuration = 1;
        // One interface triple per interface.
        std::vector<std::array<int, 3>> interfaces = {{3, 1, 2}};
        std::string speed = "480";
        std::string version = " 2.00";
        int bmAttributes = 0xa0;
        std::string manufacturer = "ACME";
        std::string product = "Mouse";
        std::string serial = "SN0001";
        // False leaves the bcdDevice file unwritten, so the attribute is absent.
        bool writeBcdDevice = true;
    };

    // Devices live under <temp dir>/devices/, which Root returns and which the fake deps report as
    // the sysfs root.
    CSysfsTree() { m_root = m_dir.Path() + "/devices/"; std::filesystem::create_directories(m_root); }
    const std::string& Root() const { return m_root; }

    void Write(const std::string& name, const char* attribute, const std::string& text)
    {
        std::filesystem::create_directories(m_root + name);
        // Each attribute is a file named after it in the device's directory. The directory is
        // created on demand, and writing again replaces the earlier text.
        std::ofstream(m_root + name + "/" + attribute) << text;
    }
    void Remove(const std::string& name, const char* attribute)
    {
        // Deleting one attribute file lets a test see how the core handles an attribute it cannot
        // read, as the node path test does with devnum.
        std::filesystem::remove(m_root + name + "/" + attribute);
    }
    // Four lowercase hex digits and a newline, for example 0x1234 gives "1234\n"; values above
    // 0xffff print more digits.
    static std::string Hex4(int value)
    {
        char text[16];
        snprintf(text, sizeof(text), "%04x\n", value);
        return text;
    }
    // Two lowercase hex digits and a newline, for example 3 gives "03\n".
    static std::string Hex2(int value)
    {
        char text[16];
        snprintf(text, sizeof(text), "%02x\n", value);
        return text;
    }

    // Writes the device attributes, then one directory per interface named
    // busId:configuration.index, for example 1-1:1.0 for the default device. Empty manufacturer,
    // product or serial strings are skipped, so those files are absent.
    void Add(const Device& d)
    {
        Write(d.busId, "idVendor", Hex4(d.vendorId));
        Write(d.busId, "idProduct", Hex4(d.productId));
        if (d.writeBcdDevice)
            Write(d.busId, "bcdDevice", Hex4(d.bcdDevice));
        Write(d.busId, "bDeviceClass", Hex2(d.deviceClass));
        Write(d.busId, "bDeviceSubClass", Hex2(d.subClass));
        Write(d.busId, "bDeviceProtocol", Hex2(d.protocol));
        Write(d.busId, "bNumConfigurations", std::to_string(d.numConfigurations) + "\n");
        // A negative configuration writes a value that is only a newline.
        Write(d.busId, "bConfigurationValue", d.configuration < 0 ? "\n" : std::to_string(d.configuration) + "\n");
        // With interfaces, the count is written after a leading space; with none, the value is a
        // bare newline.
        Write(d.busId, "bNumInterfaces", d.interfaces.empty() ? "\n" : " " + std::to_string(d.interfaces.size()) + "\n");
        Write(d.busId, "speed", d.speed + "\n");
        Write(d.busId, "version", d.version + "\n");
        Write(d.busId, "bmAttributes", Hex2(d.bmAttributes));
        if (!d.manufacturer.empty())
            Write(d.busId, "manufacturer", d.manufacturer + "\n");
        if (!d.product.empty())
            Write(d.busId, "product", d.product + "\n");
        if (!d.serial.empty())
            Write(d.busId, "serial", d.serial + "\n");
        for (size_t i = 0; i < d.interfaces.size(); i++) {
            std::string name = d.busId + ":" + std::to_string(d.configuration) + "." + std::to_string(i);
            Write(name, "bInterfaceClass", Hex2(d.interfaces[i][0]));
            Write(name, "bInterfaceSubClass", Hex2(d.interfaces[i][1]));
            Write(name, "bInterfaceProtocol", Hex2(d.interfaces[i][2]));
        }
    }

private:
    CTempDir m_dir;
    std::string m_root;
};

// Everything the fakes saw, in order, under one lock (events come from
// several threads in the threaded tests).
struct ModelJournal {
    // Guards events and also the fields that the fakes update from core threads.
    std::mutex lock;
    std::vector<std::string> events;
    // What the fake network server shows the snapshot (under lock).
    std::vector<ConnectionSnapshot> connections;
    std::map<uint32_t, std::string> connectionNames;
    // Counts GetConnectionName calls, so a test can see how often names were looked up.
    int nameLookups = 0;
    std::vector<std::string> debugLines;
    int saves = 0;
    int notifies = 0;

    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
    // Counts the events that start with prefix, because rfind from position 0 is a starts-with
    // test. So "net.nickname" counts every net.nickname(...) event.
    size_t Count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (const std::string& e : events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
    // connections, connectionNames and nameLookups are kept, so network state set up by a test
    // survives a Clear.
    void Clear()
    {
        std::lock_guard<std::mutex> hold(lock);
        events.clear();
        debugLines.clear();
        saves = notifies = 0;
    }
};

// Records debug lines, listener notifications and config saves in the journal; the other calls
// return fixed values.
class CFakeOwner : public CUsbServerCoreOwner {
public:
    CFakeOwner(ModelJournal* journal, CEventLog* log) : m_journal(journal), m_log(log) {}
    uint32_t GetStartupState() override { return startupState.load(); }
    void LogDebug(uint16_t module, uint32_t line, uint32_t error) override
    {
        std::lock_guard<std::mutex> hold(m_journal->lock);
        // Stored as module:line:error in decimal.
        m_journal->debugLines.push_back(std::to_string(module) + ":" + std::to_string(line) + ":" +
                                        std::to_string(error));
    }
    void NotifyListeners() override
    {
        std::lock_guard<std::mutex> hold(m_journal->lock);
        m_journal->notifies++;
    }
    void SaveConfig() override
    {
        std::lock_guard<std::mutex> hold(m_journal->lock);
        m_journal->saves++;
    }
    CEventLog* GetEventLog() override { return m_log; }
    uint8_t GetPlatformCode() override { return 0x90; }

    // Atomic, so a test can change it while core threads read it.
    std::atomic<uint32_t> startupState{100};

private:
    ModelJournal* m_journal;
    CEventLog* m_log;
};

// What the stub driver would answer; set by the test before the events.
struct LoaderScript {
    std::mutex lock;
    std::map<std::string, std::string> identities; // bus id -> identity text; missing: query fails
    std::map<std::string, int> stubNumbers;        // missing: -1
    std::map<std::string, std::vector<uint8_t>> descriptors;
    // The value every Rebind returns.
    int rebindResult = 0;
    // The value every SetClaimRules returns; the rule set is recorded even when this is false.
    bool claimRulesResult = true;
    // Every rule set passed to SetClaimRules, oldest first.
    std::vector<std::vector<LoaderRule>> ruleSets;
};

class CFakeLoader : public CLoaderApi {
public:
    CFakeLoader(LoaderScript* script, ModelJournal* journal) : m_script(script), m_journal(journal) {}
    // Start and Stop only leave events, so a test can check when they happen relative to other
    // steps.
    void Start() override { m_journal->Add("loader.Start"); }
    void Stop() override { m_journal->Add("loader.Stop"); }
    bool SetClaimRules(const std::vector<LoaderRule>& rules) override
    {
        std::lock_guard<std::mutex> hold(m_script->lock);
        m_script->ruleSets.push_back(rules);
        return m_script->claimRulesResult;
    }
    bool ClearClaimRules() override { return true; }
    bool SetQuirks(const std::vector<LoaderQuirk>&) override { return true; }
    bool ClearQuirks() override { return true; }
    int GetStubNumber(const std::string& busId) override
    {
        std::lock_guard<std::mutex> hold(m_script->lock);
        auto it = m_script->stubNumbers.find(busId);
        return it == m_script->stubNumbers.end() ? -1 : it->second;
    }
    int Rebind(const std::string& busId) override
    {
        // Recorded before the script lock is taken, so the event appears whatever rebindResult
        // says.
        m_journal->Add("loader.Rebind(" + busId + ")");
        std::lock_guard<std::mutex> hold(m_script->lock);
        return m_script->rebindResult;
    }
    int GetDescriptors(const std::string& busId, std::vector<uint8_t>* block) override
    {
        m_journal->Add("loader.GetDescriptors(" + busId + ")");
        std::lock_guard<std::mutex> hold(m_script->lock);
        auto it = m_script->descriptors.find(busId);
        // Returns -ENODEV when no descriptors were scripted for the bus id.
        if (it == m_script->descriptors.end())
            return -ENODEV;
        *block = it->second;
        return 0;
    }
    bool QueryDeviceString(const std::string& busId, std::string* text) override
    {
        std::lock_guard<std::mutex> hold(m_script->lock);
        auto it = m_script->identities.find(busId);
        if (it == m_script->identities.end())
            return false;
        *text = it->second;
        return true;
    }

private:
    LoaderScript* m_script;
    ModelJournal* m_journal;
};

class CFakeNetwork : public CNetworkServerIface {
public:
    explicit CFakeNetwork(ModelJournal* journal) : m_journal(journal) {}
    void BroadcastDeviceAvailable(const UsbDevice& d, uint32_t target, int mode) override
    {
        Add("available", d.id, target, mode);
    }
    void BroadcastDeviceInUse(uint32_t id, uint32_t flags, const ADDRESS& client, uint32_t target, int mode) override
    {
        Add("inuse", id, target, mode, flags, &client);
    }
    void BroadcastDeviceInUseDetails(const UsbDevice& d, uint32_t flags, const ADDRESS& client, uint32_t target,
                                     int mode) override
    {
        Add("inusedetails", d.id, target, mode, flags, &client);
    }
    void BroadcastDeviceInactive(const UsbDevice& d, uint32_t target, int mode) override
    {
        Add("inactive", d.id, target, mode);
    }
    void BroadcastDeviceRemoved(uint32_t id, uint32_t target, int mode) override { Add("removed", id, target, mode); }
    void BroadcastDeviceUnshared(uint32_t id, uint32_t target, int mode) override
    {
        Add("unshared", id, target, mode);
    }
    bool AcquireConnection(uint32_t id) override
    {
        m_journal->Add("net.acquire(" + std::to_string(id) + ")");
        return true;
    }
    void ReleaseConnection(uint32_t id) override { m_journal->Add("net.release(" + std::to_string(id) + ")"); }
    uint32_t GetTcpV4State() override { return LISTENER_RUNNING; }
    CExceptionEx GetPipeListenerError() override { return CExceptionEx(2, 70, 31); }
    uint32_t GetPipeListenerState() override { return 6; }
    void ListConnections(std::vector<ConnectionSnapshot>* out) override
    {
        std::lock_guard<std::mutex> hold(m_journal->lock);
        out->insert(out->end(), m_journal->connections.begin(), m_journal->connections.end());
    }
    std::string GetConnectionName(uint32_t id) override
    {
        std::lock_guard<std::mutex> hold(m_journal->lock);
        m_journal->nameLookups++;
        // operator[] inserts an empty name for an unknown id, so unknown ids read as empty.
        return m_journal->connectionNames[id];
    }

private:
    // "net.<event>(id,target,mode)" plus ",flags,address" where given.
    void Add(const char* what, uint32_t id, uint32_t target, int mode, uint32_t flags = 0,
             const ADDRESS* client = nullptr)
    {
        std::ostringstream text;
        text << "net." << what << "(" << id << "," << target << "," << mode;
        // Only the in-use events pass a client, so only they get the flags (hex with 0x) and the
        // address.
        if (client) {
            ADDRESS copy(*client);
            text << ",0x" << std::hex << flags << std::dec << "," << copy.ToString();
        }
        text << ")";
        m_journal->Add(text.str());
    }

    ModelJournal* m_journal;
};

// Stubs record their stop requests and their end; a test may make the
// destructor wait (as the real one does for a running data connection).
struct StubScript {
    // Comparing made and destroyed shows whether every stub created was also freed.
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> stops{0};
    // fail makes CreateStub throw a CExceptionEx pointer; failBadAlloc makes it throw
    // std::bad_alloc.
    std::atomic<bool> fail{false};
    std::atomic<bool> failBadAlloc{false};
    // Run by the destructor, e.g. to check the device mutex or to block.
    std::function<void()> onDestroy;
    // Parameters of each stub made, in order; guarded by lock.
    std::vector<UsbStubParams> params;
    std::mutex lock;
};

class CFakeStub : public CUsbStub {
public:
    explicit CFakeStub(StubScript* script) : m_script(script) {}
    ~CFakeStub() override
    {
        // onDestroy runs before destroyed is incremented, so a test blocking in it still sees the
        // old count.
        if (m_script->onDestroy)
            m_script->onDestroy();
        m_script->destroyed++;
    }
    void RequestStop() override { m_script->stops++; }
    void ClearActivitySignal() override {}
    void SetInactivityTimeout(uint32_t) override {}
    void SetResetMode(uint8_t) override {}
    void SetStubFlags(uint32_t) override {}

private:
    StubScript* m_script;
};

class CFakeDeps : public CUsbServerCoreDeps {
public:
    CFakeDeps(CUsbServerCoreOwner* owner, const std::string& root, LoaderScript* loader, StubScript* stubs,
              ModelJournal* journal, std::atomic<uint32_t>* clock)
        : CUsbServerCoreDeps(owner), m_root(root), m_loader(loader), m_stubs(stubs), m_journal(journal),
          m_clock(clock)
    {
    }
    std::string GetSysfsRoot() override { return m_root; }
    CLoaderApi* CreateLoader(CLoaderEvents*) override { return new CFakeLoader(m_loader, m_journal); }
    CNetworkServerIface* CreateNetworkServer(CUsbServerCore*) override { return new CFakeNetwork(m_journal); }
    std::shared_ptr<CUsbStub> CreateStub(const UsbStubParams& params) override
    {
        // The fail flags are checked before anything is recorded, so a failed creation adds
        // neither params nor a made count.
        if (m_stubs->fail)
            throw new CExceptionEx(MODULE_USBSTUB, 42, 2);
        if (m_stubs->failBadAlloc)
            throw std::bad_alloc();
        {
            std::lock_guard<std::mutex> hold(m_stubs->lock);
            m_stubs->params.push_back(params);
        }
        m_stubs->made++;
        return std::make_shared<CFakeStub>(m_stubs);
    }
    // The core's clock is the test's atomic counter, so time moves only when a test sets it.
    uint32_t GetTickMs() override { return m_clock->load(); }

private:
    std::string m_root;
    LoaderScript* m_loader;
    StubScript* m_stubs;
    ModelJournal* m_journal;
    std::atomic<uint32_t>* m_clock;
};

// The server core with a window on its records for the tests: they read and
// set what the requests of later parts (connect, reserve, data connections)
// would, always under the device mutex.
class CTestServerCore : public CUsbServerCoreImpl {
public:
    using CUsbServerCoreImpl::CUsbServerCoreImpl;

    // Runs fn on the record under the mutex; false when there is none.
    bool WithDevice(uint32_t id, const std::function<void(UsbDevice*)>& fn)
    {
        CMutexGuard guard(&m_deviceMutex);
        // Every helper here locks with -1; fn runs only while the guard holds the mutex.
        guard.Lock(-1);
        UsbDevice* d = FindDevice(id);
        if (d)
            fn(d);
        return d != nullptr;
    }
    // A copy of the record's plain fields (the stub stays behind).
    bool Snapshot(uint32_t id, UsbDevice* out)
    {
        // Returns the result of WithDevice, which is false when there is no record. The stub is
        // not copied, and out's own stub is reset, so the copy holds no stub reference.
        return WithDevice(id, [&](UsbDevice* d) {
            out->id = d->id;
            out->flags = d->flags;
            out->state = d->state;
            out->shareMode = d->shareMode;
            out->lastError = d->lastError;
            out->port = d->port;
            out->serial = d->serial;
            out->name = d->name;
            out->nickname = d->nickname;
            out->clientName = d->clientName;
            out->timeout = d->timeout;
            out->resetMode = d->resetMode;
            out->quirkFlags = d->quirkFlags;
            out->instanceIdentity = d->instanceIdentity;
            out->vendorId = d->vendorId;
            out->productId = d->productId;
            out->clientConnectionId = d->clientConnectionId;
            out->lastChange = d->lastChange;
            out->descriptors = d->descriptors;
            out->stub.reset();
        });
    }
    bool HasStub(uint32_t id)
    {
        bool has = false;
        WithDevice(id, [&](UsbDevice* d) { has = d->stub != nullptr; });
        return has;
    }
    // Checks the slot only, so it is also true for an id whose device record is gone.
    bool HasSlot(uint32_t id)
    {
        CMutexGuard guard(&m_deviceMutex);
        guard.Lock(-1);
        return m_devices.count(id) != 0;
    }
    // Ids of the records, in map order: id -> state.
    std::map<uint32_t, int> States()
    {
        CMutexGuard guard(&m_deviceMutex);
        guard.Lock(-1);
        std::map<uint32_t, int> states;
        // Slots without a device are skipped, so ids kept only for their identity do not appear.
        for (auto& entry : m_devices) {
            if (entry.second.device)
                states[entry.first] = entry.second.device->state;
        }
        return states;
    }
    // Puts a device into the connecting state, as a connect request does.
    void MakeConnecting(uint32_t id, uint32_t connectionId, uint32_t kind, uint32_t now)
    {
        WithDevice(id, [&](UsbDevice* d) {
            // now is the time stamp passed to SetState.
            d->SetState(DEVICE_STATE_CONNECTING, now);
            d->clientConnectionId = connectionId;
            d->flags = SetClientKindFlags(d->flags, kind);
        });
    }
    void MakeInUse(uint32_t id, uint32_t connectionId, const char* address)
    {
        WithDevice(id, [&](UsbDevice* d) {
            // The record enters the in-use state with time 0 and the TCP client kind.
            d->SetState(DEVICE_STATE_IN_USE, 0);
            d->clientConnectionId = connectionId;
            d->clientAddress = ADDRESS(address);
            d->flags = SetClientKindFlags(d->flags, CONNECTION_KIND_TCP);
        });
    }
    void Reserve(uint32_t id, const PendingConnection& reservation)
    {
        CMutexGuard guard(&m_deviceMutex);
        guard.Lock(-1);
        // Replaces any earlier reservation for the same id.
        m_reservations[id] = reservation;
    }
    size_t ReservationCount()
    {
        CMutexGuard guard(&m_deviceMutex);
        guard.Lock(-1);
        return m_reservations.size();
    }
    // Raw access lets a test hold the mutex across a core call, as the shutdown test does.
    CMutex* DeviceMutex() { return &m_deviceMutex; }
    // What an operation that makes a reservation or a connecting device does.
    void Wake() { WakeWorker(); }
    // What the destructor does first: every abortable wait ends.
    void RaiseStop() { m_stop.Set(); }
};
