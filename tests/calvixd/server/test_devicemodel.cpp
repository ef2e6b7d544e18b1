/*
 * Tests of the server's device model: a CTestServerCore built on fake dependencies (a sysfs tree,
 * loader and stub scripts, a journal, an owner with an event log, a shared clock) is driven
 * through device arrival and removal, stub attachment, share, unshare and exclusion requests,
 * expiry of connection attempts and state snapshots. The DeviceModel fixture owns every fake, Make
 * builds a fresh core on pointers to them, Start hands it stored settings, and Plug writes a
 * device into sysfs and scripts the loader before raising the arrival event. Results are read back
 * through IdOf, StateOf and Record, which use the core's snapshots, through LogCount on the
 * event-log file and through NetEvents, the journal's "net." entries. Stand-alone tests cover the
 * identity digest, the client-kind field, record forgetting, listener entries, the daemon wiring
 * on a simulated stub driver, and a worker that outlives its join wait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>

#include "calvixd/server/threadreaper.h"
#include "tests/calvixd/fakes.h"
#include "tests/calvixd/test_devicemodel_fakes.h"
#include "tests/support/ravelsim.h"
#include "tests/support/wait.h"

namespace {

// Two lower-case hex digits per byte, so the 16 digest bytes give the 32-character strings the
// identity table compares against; pair holds two digits plus the terminator snprintf writes.
std::string Hex(const uint8_t* bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; i++) {
        // %02x pads with a zero, so byte 0x0a becomes "0a" and every byte adds exactly two
        // characters.
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Reads two characters per byte for 16 bytes, so hex must hold at least 32 hex digits; std::stoi
// in base 16 throws on a pair it cannot read.
void DigestFromHex(const char* hex, uint8_t digest[16])
{
    for (int i = 0; i < 16; i++)
        digest[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
}

// Fields are declared in the order they depend on each other: the log needs logDir, the owner
// needs journal and log, and core comes last so it is built on all of them and destroyed before
// any of them.
struct DeviceModel : ::testing::Test {
    // Temporary directory holding the event log file that LogText and LogCount read back.
    CTempDir logDir;
    CEventLog log{logDir.File("calvixd.log").c_str()};
    ModelJournal journal;
    CFakeOwner owner{&journal, &log};
    LoaderScript loader;
    StubScript stubs;
    // The core's time, reached through CFakeDeps; it starts at 1000, which ArrivalFillsTheRecord
    // expects as lastChange, and tests move it forward to reach expiry limits.
    std::atomic<uint32_t> clock{1000};
    CSysfsTree sysfs;
    std::unique_ptr<CTestServerCore> core;

    // Every test begins with a core that is built but not started; tests needing other settings
    // reset it and call Make again.
    void SetUp() override { Make(); }
    // Destroying the core here runs its shutdown while the fakes it points at still exist;
    // ShutdownUnsharesEveryStub relies on the same path.
    void TearDown() override { core.reset(); }

    void Make()
    {
        // Only the dependencies object is new on each call; the fakes are fixture fields, so
        // counters such as journal.saves or stubs.destroyed and flags such as stubs.fail carry
        // over across rebuilds unless a test clears them.
        core = std::make_unique<CTestServerCore>(
            std::make_unique<CFakeDeps>(&owner, sysfs.Root(), &loader, &stubs, &journal, &clock));
    }

    // An empty StoredSettings means no identities, devices or quirks, so ids start from 1.
    void Start(const StoredSettings& settings = StoredSettings()) { core->Start(settings); }

    // A device in sysfs whose stub-driver identity is its serial (or its
    // port when it has none), then its arrival event.
    void Plug(CSysfsTree::Device d, const std::string& identity = "")
    {
        // The loader's maps are filled under loader.lock before the arrival event, so the core
        // finds the identity and stub number when it queries them during arrival.
        sysfs.Add(d);
        {
            std::lock_guard<std::mutex> hold(loader.lock);
            // Example: Plug("2-1", "") stores identity "2-1", so the id follows the port, while
            // Plug("1-1", "SN0001") stores "SN0001" and the id follows the serial wherever it is
            // plugged.
            loader.identities[d.busId] = !identity.empty() ? identity : (d.serial.empty() ? d.busId : d.serial);
            // Stub number 7 for every port is what AutoSharedLifeCycleWithoutReservation finds in
            // the parameters the stub is made with.
            loader.stubNumbers[d.busId] = 7;
        }
        core->OnDeviceArrived(d.busId);
    }
    // The default serial SN0001 on the default device gives the digest that several tests store
    // under a chosen id.
    void Plug(const std::string& busId, const std::string& serial = "SN0001", const std::string& identity = "")
    {
        CSysfsTree::Device d;
        d.busId = busId;
        d.serial = serial;
        Plug(d, identity);
    }

    // The id of the present record on the port, else of any record on it; 0
    // when none.
    uint32_t IdOf(const std::string& port)
    {
        // Scans every record the core lists and compares the port from its snapshot.
        uint32_t found = 0;
        for (auto& [id, state] : core->States()) {
            UsbDevice d;
            core->Snapshot(id, &d);
            // A present record replaces an earlier match, while a not-plugged one only fills an
            // empty result, so with a remembered and a present record on one port the present one
            // is returned whatever the map order.
            if (d.port == port && (found == 0 || state != DEVICE_STATE_NOT_PLUGGED))
                found = id;
        }
        return found;
    }
    // Returns -1 when the core lists no record for the id, which tests use to check that a record
    // was forgotten.
    int StateOf(uint32_t id)
    {
        auto states = core->States();
        return states.count(id) ? states[id] : -1;
    }
    UsbDevice Record(uint32_t id)
    {
        UsbDevice d;
        // EXPECT rather than ASSERT: a missing record fails the test but a default UsbDevice is
        // still returned, so the checks that follow keep running.
        EXPECT_TRUE(core->Snapshot(id, &d)) << "no record for id " << id;
        return d;
    }

    std::string LogText()
    {
        // Reads the whole log file again on each call, so text written by the core since the last
        // call is included.
        std::ifstream in(logDir.File("calvixd.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t LogCount(const std::string& fragment)
    {
        std::string text = LogText();
        size_t n = 0;
        // Restarting the search one past each match counts overlapping matches too; the file keeps
        // growing across core rebuilds in one test, so callers compare against a count taken
        // before the step.
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            n++;
        return n;
    }
    std::vector<std::string> NetEvents()
    {
        std::vector<std::string> out;
        for (const std::string& e : journal.Events()) {
            // rfind with position 0 only matches at the start, making it a prefix test for "net.".
            if (e.rfind("net.", 0) == 0)
                out.push_back(e);
        }
        return out;
    }
    void EnableAutoShare()
    {
        // Mode 1 turns automatic sharing on; the journal is cleared afterwards so that checks see
        // only the events of the steps that follow.
        core->SetAutoShareMode(1);
        journal.Clear();
    }
};

// Sets up a device that is shared by the user in the configuration file.
ConfiguredDevice RememberedShare(const std::string& serial, const std::string& port, uint8_t shareKind = 1)
{
    // Vendor, product and name equal those the log lines show for a default plugged device, so
    // plugging the same serial finds this stored record; an empty port is allowed, as the snapshot
    // tests use it.
    ConfiguredDevice stored;
    stored.vendorId = 0x1234;
    stored.productId = 0x5678;
    stored.serial = serial;
    stored.port = port;
    stored.shareKind = shareKind;
    stored.name = "ACME Mouse";
    return stored;
}

} // namespace

// ---------------------------------------------------------------------------
// Identity and ids

TEST(DeviceModelIdentity, DigestOverTheZeroPaddedText)
{
    struct Case {
        uint16_t vendorId, productId;
        std::string identity;
        const char* digest; // stored in configuration files: must never change
    };
    // The trailing notes give each identity's text length measured against a 64-byte block: 30
    // bytes padded to 64, 63 bytes, exactly 64, and 300 characters cut at 299; the digests are
    // fixed values that stored configuration depends on.
    const Case cases[] = {
        {0x1234, 0x5678, "SN0001", "8af171dd6de5d065a183d4fd54f442a2"},        // 30 bytes, padded to 64
        {0xabcd, 0x00ef, "1-1.2", "d85959d7c9cd2be4732a60e2ab1f0962"},         // lower-case ids
        {0x1234, 0x5678, std::string(39, 'X'), "4a5ef75915099444c3e7ce5f7d04b638"}, // 63 bytes
        {0x1234, 0x5678, std::string(40, 'X'), "883ad1045e1da8084b0059136c197f91"}, // exactly 64
        {0x1234, 0x5678, std::string(300, 'Y'), "86023e3267691cc3b96f3fd9acb58474"}, // cut at 299
    };
    for (const Case& c : cases) {
        uint8_t digest[16];
        ComputeDeviceIdentity(c.vendorId, c.productId, c.identity, digest);
        // The identity size is streamed into the failure message, so a mismatch tells which length
        // case broke.
        EXPECT_EQ(Hex(digest, 16), c.digest) << c.identity.size();
    }
}

TEST(DeviceModelIdentity, ClientKindField)
{
    struct Case {
        uint32_t flags, kind, expected;
    };
    // The last case shows the mask: all ones with the unknown kind 99 give 0xFFFA1FFF, which is
    // 0xFFFFFFFF minus 0x5E000, so the kind field and bit 0x40000 are cleared and nothing is set;
    // likewise 0x18000|0x40000|0x20 with kind 32 keeps only 0x20 and adds 0x4000, and kind 64 adds
    // nothing.
    const Case cases[] = {
        {0, CONNECTION_KIND_RDP, 0x2000},       {0, CONNECTION_KIND_TCP, 0x4000},
        {0, CONNECTION_KIND_UDP, 0x8000},       {0, CONNECTION_KIND_512, 0x10000},
        {0, CONNECTION_KIND_PIPE, 0x18000},     {0, 64, 0},
        {0x18000 | 0x40000 | 0x20, 32, 0x4020}, // the old kind and bit 0x40000 go
        {0xFFFFFFFF, 99, 0xFFFA1FFF},
    };
    // Flags and kind are streamed on failure so the broken table row can be found.
    for (const Case& c : cases)
        EXPECT_EQ(SetClientKindFlags(c.flags, c.kind), c.expected) << c.flags << " " << c.kind;
}

TEST_F(DeviceModel, IdsStayWithTheirIdentity)
{
    // Starting with empty settings leaves every id free, so the first arrival gets 1.
    Start();
    // Identified by serial: another port keeps the id.
    Plug("1-1", "SN0001");
    uint32_t bySerial = IdOf("1-1");
    EXPECT_EQ(bySerial, 1u);
    core->OnDeviceRemoved("1-1");
    Plug("1-2", "SN0001");
    EXPECT_EQ(IdOf("1-2"), bySerial);

    // Identified by port (no serial): another port is another device.
    Plug("2-1", "");
    uint32_t byPort = IdOf("2-1");
    EXPECT_EQ(byPort, 2u);
    core->OnDeviceRemoved("2-1");
    Plug("2-2", "");
    // "2-2" has no serial, so its identity is the port text "2-2", a new digest, and it gets 3
    // rather than reusing 2.
    EXPECT_EQ(IdOf("2-2"), 3u);

    // Forgotten records keep their slot, so their ids are not given again.
    EXPECT_TRUE(core->HasSlot(byPort));
    EXPECT_EQ(StateOf(byPort), -1) << "an unplugged unshared device without settings leaves no record";
    Plug("3-1", "OTHER");
    EXPECT_EQ(IdOf("3-1"), 4u);
}

TEST_F(DeviceModel, NewIdsTakeTheSmallestFreeNumber)
{
    StoredSettings settings;
    IdentityEntry one, three, dup;
    // Two stored identities, with digests no plugged device produces, hold ids 1 and 3, leaving 2
    // as the smallest free number and 4 as the next.
    memset(one.digest, 1, 16);
    one.id = 1;
    memset(three.digest, 3, 16);
    three.id = 3;
    settings.identities = {one, three};
    Start(settings);
    Plug("1-1", "A");
    Plug("1-2", "B");
    // "A" takes the gap at 2 and "B" the next free number, 4.
    EXPECT_EQ(IdOf("1-1"), 2u);
    EXPECT_EQ(IdOf("1-2"), 4u);

    std::vector<IdentityEntry> collected;
    core->CollectIdentities(&collected);
    // The stored slots for 1 and 3 never get a record yet are collected, and collection is in id
    // order, so index 0 is id 1 with digest bytes of 1 and index 2 is id 3.
    ASSERT_EQ(collected.size(), 4u) << "slots without a record are written too";
    EXPECT_EQ(collected[0].id, 1u);
    EXPECT_EQ(collected[0].digest[0], 1);
    EXPECT_EQ(collected[2].id, 3u);
}

// Whichever of the two the file names first.
TEST_F(DeviceModel, DuplicateDigestsResolveToTheSmallerId)
{
    // Both orders are tried so the result cannot depend on which entry the settings list first.
    for (bool smallerFirst : {false, true}) {
        SCOPED_TRACE(smallerFirst ? "smaller id first" : "smaller id second");
        StoredSettings settings;
        IdentityEntry a, b;
        // Both entries carry this digest, so the plugged device matches two ids and must resolve
        // to 5.
        DigestFromHex("8af171dd6de5d065a183d4fd54f442a2", a.digest); // 1234:5678 "SN0001"
        memcpy(b.digest, a.digest, 16);
        a.id = 9;
        b.id = 5;
        settings.identities = smallerFirst ? std::vector<IdentityEntry>{b, a} : std::vector<IdentityEntry>{a, b};
        // A fresh core per round keeps the first round's record out of the second; the journal is
        // shared, so the save count is read after Start.
        core.reset();
        Make();
        Start(settings);
        int saves = journal.saves;
        // The identity is the serial: the port differs between the rounds.
        const char* port = smallerFirst ? "1-2" : "1-1";
        Plug(port, "SN0001");
        EXPECT_EQ(IdOf(port), 5u);
        // Resolving to a stored id creates no new slot, so the save count stays where Start left
        // it.
        EXPECT_EQ(journal.saves, saves) << "a known id is not saved again";
    }
}

// ---------------------------------------------------------------------------
// Arrival

TEST_F(DeviceModel, ArrivalCases)
{
    struct Case {
        const char* what;
        std::function<void(CSysfsTree::Device*)> edit;
        bool identityKnown;
        bool recorded;
        size_t debugLines;
    };
    // Each case edits a default device; the hub case sets device class 9 and one interface of
    // class 9, the sysfs case leaves out bcdDevice, and the identity case keeps the device intact
    // but leaves the loader without an identity.
    const Case cases[] = {
        {"plain device", [](CSysfsTree::Device*) {}, true, true, 0},
        {"hub is ignored", [](CSysfsTree::Device* d) { d->deviceClass = 9; d->interfaces = {{9, 0, 0}}; }, true,
         false, 0},
        {"sysfs read fails", [](CSysfsTree::Device* d) { d->writeBcdDevice = false; }, true, false, 1},
        {"identity query fails", [](CSysfsTree::Device*) {}, false, false, 1},
    };
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        CSysfsTree::Device d;
        // Each case gets its own port, 4-1, 4-2 and so on, so a record from an earlier case never
        // answers IdOf.
        d.busId = "4-" + std::to_string(port++);
        c.edit(&d);
        sysfs.Add(d);
        // Leaving the identity out of the loader's map is what makes the identity query fail in
        // the last case.
        if (c.identityKnown) {
            std::lock_guard<std::mutex> hold(loader.lock);
            loader.identities[d.busId] = d.busId;
        }
        core->OnDeviceArrived(d.busId);
        // A recorded device costs exactly one save, for its new id, and one listener notice; an
        // ignored hub or a failed read costs neither, and only the failures write a debug line.
        EXPECT_EQ(IdOf(d.busId) != 0, c.recorded);
        EXPECT_EQ(journal.debugLines.size(), c.debugLines);
        EXPECT_EQ(journal.saves, c.recorded ? 1 : 0);
        EXPECT_EQ(journal.notifies, c.recorded ? 1 : 0);
    }
}

TEST_F(DeviceModel, ArrivalFillsTheRecord)
{
    // Automatic sharing is off after an empty start, so the new record stays PLUGGED rather than
    // INITIALIZING.
    Start();
    Plug("1-1", "SN0001");
    UsbDevice d = Record(IdOf("1-1"));
    EXPECT_EQ(d.state, DEVICE_STATE_PLUGGED);
    EXPECT_EQ(d.name, "ACME Mouse");
    EXPECT_EQ(d.instanceIdentity, "SN0001");
    EXPECT_EQ(d.resetMode, DEVICE_RESET_MODE_HARD);
    // lastChange takes the clock value at arrival, the fixture's starting 1000.
    EXPECT_EQ(d.lastChange, 1000u);
    // Detected bits, remote wake-up (bmAttributes 0xa0), serial, reset mode.
    EXPECT_EQ(d.flags, 0x04000000u | 0x200 | 0x8 | 0x10 | 0x100);

    // A built-in quirk gives its reset mode; a device without serial and
    // without remote wake-up has neither bit.
    StoredSettings settings;
    // A built-in quirk for 6547:0232; its last value, 1, reappears as the record's resetMode in
    // place of DEVICE_RESET_MODE_HARD.
    settings.quirks = {{QUIRK_BUILT_IN | QUIRK_IGNORE_SERIAL, 0x6547, 0x0232, 1}};
    core.reset();
    Make();
    Start(settings);
    CSysfsTree::Device q;
    q.busId = "1-3";
    q.vendorId = 0x6547;
    q.productId = 0x0232;
    q.serial = "";
    // 0x80 lacks bit 0x20 of the 0xa0 used by the default device, the USB remote wake-up bit in
    // bmAttributes.
    q.bmAttributes = 0x80;
    Plug(q);
    d = Record(IdOf("1-3"));
    // The quirk's flags are copied to the record unchanged.
    EXPECT_EQ(d.resetMode, 1);
    EXPECT_EQ(d.quirkFlags, QUIRK_BUILT_IN | QUIRK_IGNORE_SERIAL);
    // Against the first device, 0x8 and 0x10 drop out while 0x04000000, 0x200 and 0x100 stay.
    EXPECT_EQ(d.flags, 0x04000000u | 0x200 | 0x100);
}

TEST_F(DeviceModel, DetectedBeforeReadyPluggedAfter)
{
    Start();
    // Below the ready state (40 here) an arrival is logged as detected; at 100 it is logged as
    // plugged.
    owner.startupState = 40;
    Plug("1-1", "SN0001");
    owner.startupState = 100;
    Plug("1-2", "SN0002");
    std::string text = LogText();
    EXPECT_NE(text.find("USB device detected (ACME Mouse; VID 1234; PID 5678; Serial SN0001; Port 1-1).\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("USB device plugged (ACME Mouse; VID 1234; PID 5678; Serial SN0002; Port 1-2).\n"),
              std::string::npos)
        << text;
    // Only the device plugged while the startup state was 40 takes the "detected" wording.
    EXPECT_EQ(LogCount("USB device detected"), 1u);
}

TEST_F(DeviceModel, OneSavePerNewId)
{
    Start();
    Plug("1-1", "SN0001");
    EXPECT_EQ(journal.saves, 1);
    // Removal and re-arrival keep SN0001's id, so no second save is needed.
    core->OnDeviceRemoved("1-1");
    Plug("1-1", "SN0001");
    Plug("1-1", "SN0001"); // reported again while present
    EXPECT_EQ(journal.saves, 1);
    // Four notices: the first arrival, the removal, the re-arrival and the repeated report while
    // present each notify once.
    EXPECT_EQ(journal.notifies, 4);
    Plug("1-2", "SN0002");
    // A new serial means a new id and so a second save.
    EXPECT_EQ(journal.saves, 2);
}

TEST_F(DeviceModel, SharingFollowsTheModeAtDetection)
{
    Start();
    Plug("1-1", "SN0001");
    EXPECT_EQ(Record(IdOf("1-1")).state, DEVICE_STATE_PLUGGED);
    // The mode change happens after 1-1 arrived, so only devices arriving later are shared
    // automatically.
    EnableAutoShare();
    Plug("1-2", "SN0002");
    UsbDevice d = Record(IdOf("1-2"));
    // Automatic sharing starts the share at arrival: the record waits in INITIALIZING for its stub
    // and carries DEVICE_FLAG_AUTO_SHARED.
    EXPECT_EQ(d.state, DEVICE_STATE_INITIALIZING);
    EXPECT_TRUE(d.flags & DEVICE_FLAG_AUTO_SHARED);
    // Already present devices are not touched by the mode change.
    EXPECT_EQ(Record(IdOf("1-1")).state, DEVICE_STATE_PLUGGED);
}

// ---------------------------------------------------------------------------
// Share life cycle through the events

TEST_F(DeviceModel, AutoSharedLifeCycleWithoutReservation)
{
    Start();
    EnableAutoShare();
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    // The stub's arrival completes the share begun at detection: INITIALIZING becomes SHARED and a
    // stub is made.
    core->OnStubAttached("1-1");
    UsbDevice d = Record(id);
    EXPECT_EQ(d.state, DEVICE_STATE_SHARED);
    EXPECT_TRUE(core->HasStub(id));
    ASSERT_EQ(stubs.params.size(), 1u);
    // The stub is made with the loader's stub number, the record's id and its reset mode.
    EXPECT_EQ(stubs.params[0].stubNumber, 7);
    EXPECT_EQ(stubs.params[0].deviceId, id);
    EXPECT_EQ(stubs.params[0].resetMode, DEVICE_RESET_MODE_HARD);
    EXPECT_EQ(LogCount("USB device auto-shared (ACME Mouse; VID 1234; PID 5678; Serial SN0001; Port 1-1).\n"), 1u);
    // The zeros in the event stand where the reservation test puts the reserving connection 7, so
    // here the device is offered without a reservation.
    EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.available(1,0,0)"});

    // A client uses it and leaves.
    core->MakeInUse(id, 21, "10.0.0.5");
    // MakeInUse put the device in use by connection 21; the journal is cleared so only the events
    // of the disconnection are checked.
    journal.Clear();
    core->OnDataConnectionEnded(id);
    EXPECT_EQ(Record(id).state, DEVICE_STATE_SHARED);
    // Ending the data connection returns the device to SHARED and clears the client-kind bits, the
    // field that ClientKindField shows inside 0x1E000.
    EXPECT_EQ(Record(id).flags & 0x1E000, 0u);
    EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.available(1,0,0)"});
    EXPECT_EQ(LogCount("Client disconnected from USB device (10.0.0.5; ACME Mouse; VID 1234; PID 5678; "
                       "Serial SN0001; Port 1-1).\n"),
              1u);

    // It leaves: removed for the clients, unshared as it was auto-shared,
    // and forgotten as it has no settings of its own.
    journal.Clear();
    // Removal of an auto-shared device without settings: the stub is destroyed and stopped,
    // clients hear removed then unshared, and the record is forgotten.
    core->OnDeviceRemoved("1-1");
    EXPECT_EQ(stubs.destroyed, 1);
    EXPECT_EQ(stubs.stops, 1);
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{"net.removed(1,0,0)", "net.unshared(1,0,0)"}));
    EXPECT_EQ(LogCount("USB device unplugged (ACME Mouse; VID 1234; PID 5678; Serial SN0001; Port 1-1).\n"), 1u);
    // The record is gone but its slot stays, so the id is not handed out again, and the whole
    // removal sends a single notice.
    EXPECT_EQ(StateOf(id), -1);
    EXPECT_TRUE(core->HasSlot(id));
    EXPECT_EQ(journal.notifies, 1);
}

TEST_F(DeviceModel, AutoSharedLifeCycleWithReservation)
{
    Start();
    EnableAutoShare();
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    PendingConnection reservation;
    reservation.connectionId = 7;
    reservation.kind = CONNECTION_KIND_TCP;
    reservation.address = ADDRESS("10.0.0.7");
    // Reserving before the stub arrives makes the share announcement differ between the reserving
    // connection 7 and the others.
    core->Reserve(id, reservation);
    journal.Clear();

    // Completing the share now sends two events: in-use details to the others and availability to
    // the reserver alone.
    core->OnStubAttached("1-1");
    // The others see it taken by the reserving client; the reserver sees it
    // available.
    uint32_t flags = Record(id).flags;
    char expected[96];
    // The expected flags are computed from the record with SetClientKindFlags(flags, 32), the call
    // ClientKindField covers, so the event carries the record's current bits with that kind; the
    // buffer of 96 fits the longest text this format gives.
    snprintf(expected, sizeof(expected), "net.inusedetails(1,7,2,0x%x,10.0.0.7)", SetClientKindFlags(flags, 32));
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{expected, "net.available(1,7,1)"}));

    // The reserver's data connection ends: available to it only.
    core->MakeInUse(id, 7, "10.0.0.7");
    // MakeInUse handed the device to the reserver; clearing the journal leaves only the
    // disconnection events.
    journal.Clear();
    core->OnDataConnectionEnded(id);
    // With the reservation still open, the end of the data connection offers the device to the
    // reserver only.
    EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.available(1,7,1)"});

    journal.Clear();
    core->OnDeviceRemoved("1-1");
    // Removal announces the device as removed to all and as unshared to the reserver, which still
    // holds its reservation.
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{"net.removed(1,0,0)", "net.unshared(1,7,2)"}));

    // The reservation then runs out with the record gone: the reserver alone
    // hears that the device is unshared.
    journal.Clear();
    // Moving the clock 30000 past the reservation lets it run out.
    clock += 30000;
    // The call returns false because, with the reservation gone and no record left, nothing
    // remains to watch.
    EXPECT_FALSE(core->ExpirePendingConnections());
    // The expired reservation still tells its connection the device is unshared, then releases
    // connection 7.
    EXPECT_EQ(NetEvents(), (std::vector<std::string>{"net.unshared(1,7,1)", "net.release(7)"}));
}

TEST_F(DeviceModel, UserSharedDeviceStaysRememberedWhenUnplugged)
{
    StoredSettings settings;
    settings.devices = {RememberedShare("SN0001", "1-1")};
    // A stored device record is created at start, before anything is plugged.
    Start(settings);
    uint32_t id = IdOf("1-1");
    ASSERT_NE(id, 0u);
    // It starts NOT_PLUGGED and visible: a shared record is never hidden, as
    // CanForgetOnlyPlainUnsharedRecords shows.
    EXPECT_EQ(Record(id).state, DEVICE_STATE_NOT_PLUGGED);
    EXPECT_FALSE(Record(id).flags & DEVICE_FLAG_HIDDEN);

    Plug("1-1", "SN0001");
    EXPECT_EQ(IdOf("1-1"), id);
    // The user's share restarts at arrival, so the device waits for its stub in INITIALIZING; its
    // id came from the stored record, so nothing is saved.
    EXPECT_EQ(Record(id).state, DEVICE_STATE_INITIALIZING);
    EXPECT_EQ(journal.saves, 0);
    core->OnStubAttached("1-1");
    EXPECT_EQ(LogCount("USB device shared (ACME Mouse; VID 1234; PID 5678; Serial SN0001; Port 1-1).\n"), 1u);

    journal.Clear();
    core->OnDeviceRemoved("1-1");
    // The record stays NOT_PLUGGED with its user share mode and remains visible in snapshots.
    EXPECT_EQ(NetEvents(), std::vector<std::string>{"net.removed(1,0,0)"}) << "a user's share is not unshared";
    UsbDevice d = Record(id);
    EXPECT_EQ(d.state, DEVICE_STATE_NOT_PLUGGED);
    EXPECT_EQ(d.shareMode, SHARE_MODE_USER);
    EXPECT_FALSE(d.flags & DEVICE_FLAG_HIDDEN);
}

TEST_F(DeviceModel, FailedStubLeavesTheDeviceInitializing)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* line;
    };
    // The first case's expected line ends after "line " because only its prefix is compared; the
    // others give the whole line with device details.
    const Case cases[] = {
        {"no stub number", [this] { std::lock_guard<std::mutex> h(loader.lock); loader.stubNumbers.clear(); },
         "USB device sharing failed, error 1117 module 0x0001 line "},
        {"stub cannot open", [this] { stubs.fail = true; },
         "USB device sharing failed, error 2 module 0x0009 line 42 (ACME Mouse; VID 1234; PID 5678; "
         "Serial SN0001; Port 1-1).\n"},
        {"out of memory", [this] { stubs.failBadAlloc = true; },
         "USB device sharing failed, not enough memory (ACME Mouse; VID 1234; PID 5678; Serial SN0001; "
         "Port 1-1).\n"},
    };
    // Each case rebuilds the core, so the record and stub state of the previous case are gone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.reset();
        Make();
        Start();
        EnableAutoShare();
        // The stub failure flags live on the shared StubScript, so they are reset before the
        // arrival, since an earlier case's arrange set one of them.
        stubs.fail = false;
        stubs.failBadAlloc = false;
        Plug("1-1", "SN0001");
        c.arrange();
        // The log file is shared across cases, so the failure count is taken before the stub
        // arrives and must grow by one.
        size_t before = LogCount("USB device sharing failed");
        core->OnStubAttached("1-1");
        uint32_t id = IdOf("1-1");
        EXPECT_EQ(Record(id).state, DEVICE_STATE_INITIALIZING);
        EXPECT_FALSE(core->HasStub(id));
        EXPECT_EQ(LogCount("USB device sharing failed"), before + 1);
        // A failed share leaves no stub, keeps the record INITIALIZING and sends no events to
        // clients.
        EXPECT_EQ(LogCount(c.line), 1u) << LogText();
        EXPECT_TRUE(NetEvents().empty());
    }
}

TEST_F(DeviceModel, StubForADeviceNotInitializingIsIgnored)
{
    Start();
    // Without automatic sharing the device is only PLUGGED, so a stub appearing for it must not
    // make it shared.
    Plug("1-1", "SN0001"); // not shared: state 0
    core->OnStubAttached("1-1");
    // A stub for a port with no record is ignored without error.
    core->OnStubAttached("9-9"); // unknown port
    EXPECT_EQ(Record(IdOf("1-1")).state, DEVICE_STATE_PLUGGED);
    EXPECT_EQ(stubs.made, 0);
    EXPECT_TRUE(NetEvents().empty());
}

// ---------------------------------------------------------------------------
// Removal and forgetting

TEST(DeviceModelRecord, CanForgetOnlyPlainUnsharedRecords)
{
    struct Case {
        const char* what;
        std::function<void(UsbDevice*)> edit;
        bool forget;
        bool hidden;
    };
    // CanForget also writes DEVICE_FLAG_HIDDEN: every case without a share mode comes out hidden
    // and the shared or excluded cases visible, while forget holds only for the defaults.
    const Case cases[] = {
        {"defaults", [](UsbDevice*) {}, true, true},
        {"shared", [](UsbDevice* d) { d->shareMode = SHARE_MODE_USER; }, false, false},
        {"shared with option", [](UsbDevice* d) { d->shareMode = SHARE_MODE_USER_OPTION; }, false, false},
        {"excluded", [](UsbDevice* d) { d->shareMode = SHARE_MODE_EXCLUDED; }, false, false},
        {"nickname", [](UsbDevice* d) { d->nickname = "printer"; }, false, true},
        {"time-out", [](UsbDevice* d) { d->timeout = 60; }, false, true},
        {"reset mode", [](UsbDevice* d) { d->resetMode = 1; }, false, true},
        {"ACL mode", [](UsbDevice* d) { d->aclMode = 1; }, false, true},
        {"ACL rule", [](UsbDevice* d) { d->aclRules.push_back({"allow 10.0.0.1", {}}); }, false, true},
    };
    for (const Case& c : cases) {
        UsbDevice d;
        // DEVICE_RESET_MODE_HARD is the default counted as no setting; resetMode 1 in the reset
        // mode case counts as one.
        d.resetMode = DEVICE_RESET_MODE_HARD;
        d.flags = 0;
        c.edit(&d);
        EXPECT_EQ(d.CanForget(), c.forget) << c.what;
        EXPECT_EQ((d.flags & DEVICE_FLAG_HIDDEN) != 0, c.hidden) << c.what;
    }
}

TEST_F(DeviceModel, RemovalCases)
{
    Start();
    EnableAutoShare();
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    core->OnStubAttached("1-1");

    // Unknown port and a record already unplugged: nothing at all.
    journal.Clear();
    // An unknown port produces neither events nor notices.
    core->OnDeviceRemoved("7-7");
    EXPECT_TRUE(journal.Events().empty());
    EXPECT_EQ(journal.notifies, 0);

    // A device connecting to a client: the attempt is cancelled.
    core->MakeConnecting(id, 33, CONNECTION_KIND_TCP, clock);
    // Removal cancels the connection attempt by releasing connection 33, and the auto-shared
    // record without settings is then forgotten.
    core->OnDeviceRemoved("1-1");
    EXPECT_EQ(journal.Count("net.release(33)"), 1u);
    EXPECT_EQ(StateOf(id), -1);
    journal.Clear();
    // A second removal for the same port finds no present record and does nothing.
    core->OnDeviceRemoved("1-1");
    EXPECT_TRUE(journal.Events().empty());
}

TEST_F(DeviceModel, ConnectingDeviceRemovedKeepsError1236)
{
    StoredSettings settings;
    settings.devices = {RememberedShare("SN0001", "1-1")};
    Start(settings);
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    core->OnStubAttached("1-1");
    core->MakeConnecting(id, 33, CONNECTION_KIND_TCP, clock);
    // The stored share keeps the record after removal, so the cancelled attempt stays visible in
    // its lastError.
    core->OnDeviceRemoved("1-1");
    UsbDevice d = Record(id);
    EXPECT_EQ(d.state, DEVICE_STATE_NOT_PLUGGED);
    EXPECT_EQ(d.lastError.GetError(), ERROR_CONNECTION_CANCELLED);
    EXPECT_EQ(d.lastError.GetModule(), MODULE_USBSERVERCORE);
    // 0x5E000 covers the client-kind field and bit 0x40000, all cleared when the attempt ends.
    EXPECT_EQ(d.flags & 0x5E000, 0u) << "client kind cleared";
}

TEST_F(DeviceModel, SettingsSurviveUnplugAsHiddenRecord)
{
    StoredSettings settings;
    IdentityEntry known;
    DigestFromHex("8af171dd6de5d065a183d4fd54f442a2", known.digest);
    known.id = 4;
    settings.identities = {known};
    // The nickname for id 8 has no identity slot, so Start drops it, as HasSlot(8) confirms.
    settings.nicknames = {{4, "desk mouse"}, {8, "no slot: dropped"}};
    settings.timeouts = {{4, 300}};
    Start(settings);
    // Settings alone create record 4 before the device is plugged, and such a record is hidden
    // until it is.
    EXPECT_TRUE(Record(4).flags & DEVICE_FLAG_HIDDEN);
    EXPECT_FALSE(core->HasSlot(8));

    Plug("1-1", "SN0001");
    UsbDevice d = Record(4);
    EXPECT_EQ(d.state, DEVICE_STATE_PLUGGED);
    EXPECT_EQ(d.nickname, "desk mouse");
    EXPECT_FALSE(d.flags & DEVICE_FLAG_HIDDEN);
    EXPECT_TRUE(d.flags & DEVICE_FLAG_NICKNAME);
    EXPECT_TRUE(d.flags & DEVICE_FLAG_TIMEOUT);

    // After removal the nickname and time-out keep the record, which goes back to hidden.
    core->OnDeviceRemoved("1-1");
    d = Record(4);
    EXPECT_EQ(d.state, DEVICE_STATE_NOT_PLUGGED);
    EXPECT_TRUE(d.flags & DEVICE_FLAG_HIDDEN);

    std::map<uint32_t, std::string> nicknames;
    std::map<uint32_t, uint32_t> timeouts;
    // Collection writes back only settings of existing slots, so the dropped id 8 stays out.
    core->CollectNicknames(&nicknames);
    core->CollectTimeouts(&timeouts);
    EXPECT_EQ(nicknames, (std::map<uint32_t, std::string>{{4, "desk mouse"}}));
    EXPECT_EQ(timeouts, (std::map<uint32_t, uint32_t>{{4, 300}}));
}

// ---------------------------------------------------------------------------
// Expiry of connection attempts

TEST_F(DeviceModel, ConnectingDevicesExpireAfterTheLimit)
{
    struct Case {
        uint32_t start;
        const char* what;
    };
    // Starts near the top of 32 bits make start + 30000 wrap: from 0xFFFFF000 the clock reads
    // 25904 thirty thousand ms later, and the unsigned difference 25904 - 0xFFFFF000 is still
    // 30000.
    const Case cases[] = {{1000, "plain"}, {0xFFFFF000u, "across the 32-bit wrap"}, {0xFFFFFFFFu, "at the top"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.reset();
        // The clock is set before Make so the new core's start sees the case's starting value.
        clock = c.start;
        Make();
        StoredSettings settings;
        settings.devices = {RememberedShare("SN0001", "1-1")};
        Start(settings);
        Plug("1-1", "SN0001");
        core->OnStubAttached("1-1");
        uint32_t id = IdOf("1-1");
        // With no connecting device there is nothing to watch, so the worker may stop ticking.
        EXPECT_FALSE(core->ExpireConnectingDevices()) << "nothing to watch";
        core->MakeConnecting(id, 33, CONNECTION_KIND_TCP, c.start);
        journal.Clear();

        clock = c.start + 29999;
        // One millisecond below the limit the device stays CONNECTING, no notice is sent, and true
        // keeps the worker ticking.
        EXPECT_TRUE(core->ExpireConnectingDevices()) << "still connecting keeps the worker ticking";
        EXPECT_EQ(Record(id).state, DEVICE_STATE_CONNECTING);
        EXPECT_EQ(journal.notifies, 0);

        clock = c.start + 30000;
        // At exactly 30000 the attempt expires: the device returns to SHARED, records
        // ERROR_CONNECTION_EXPIRED and the expiry time, and clears the client-kind bits.
        EXPECT_TRUE(core->ExpireConnectingDevices());
        UsbDevice d = Record(id);
        EXPECT_EQ(d.state, DEVICE_STATE_SHARED);
        EXPECT_EQ(d.lastError.GetError(), ERROR_CONNECTION_EXPIRED);
        EXPECT_EQ(d.lastChange, c.start + 30000);
        EXPECT_EQ(d.flags & 0x5E000, 0u);
        // Connection 33 is released before the device is offered again, with one notice for the
        // whole expiry.
        EXPECT_EQ(NetEvents(), (std::vector<std::string>{"net.release(33)", "net.available(1,0,0)"}));
        EXPECT_EQ(journal.notifies, 1);
        // Once expired nothing is left to watch.
        EXPECT_FALSE(core->ExpireConnectingDevices());
    }
}

// ---------------------------------------------------------------------------
// Faults

// A remembered record on the same port must not hide the device that is
// plugged in there now.
TEST_F(DeviceModel, StubAttachesToThePresentDeviceNotARememberedOne)
{
    StoredSettings settings;
    settings.devices = {RememberedShare("OLDSERIAL", "1-1")};
    Start(settings);
    // The stored record on 1-1 gets its id at start, before the new device arrives there.
    uint32_t remembered = IdOf("1-1");
    EnableAutoShare();
    // The new serial on the same port has another identity, so it gets a second record with a
    // larger id.
    Plug("1-1", "NEWSERIAL");
    uint32_t present = IdOf("1-1");
    ASSERT_NE(present, remembered);
    // A lookup by port that stopped at the first record in id order would hit the remembered one;
    // the test arranges exactly that order.
    ASSERT_LT(remembered, present) << "the remembered record comes first in the map";
    core->OnStubAttached("1-1");
    EXPECT_EQ(Record(present).state, DEVICE_STATE_SHARED);
    EXPECT_TRUE(core->HasStub(present));
    EXPECT_EQ(Record(remembered).state, DEVICE_STATE_NOT_PLUGGED);
    EXPECT_FALSE(core->HasStub(remembered));

    // Removal finds the present one too.
    core->OnDeviceRemoved("1-1");
    // Removal destroys the present device's stub, the only one made.
    EXPECT_EQ(stubs.destroyed, 1);
}

TEST_F(DeviceModel, DuplicateSerialsGetTwoRecords)
{
    Start();
    EnableAutoShare();
    // The same serial on two ports gives the same identity text, yet the second device is not
    // merged into the first record.
    Plug("1-1", "DUP");
    Plug("1-2", "DUP");
    uint32_t first = IdOf("1-1");
    uint32_t second = IdOf("1-2");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(Record(first).state, DEVICE_STATE_INITIALIZING);
    EXPECT_EQ(Record(second).state, DEVICE_STATE_INITIALIZING);
    // Each record gets its own id, and each new id is saved once.
    EXPECT_EQ(journal.saves, 2);

    core->OnStubAttached("1-1");
    core->OnStubAttached("1-2");
    EXPECT_TRUE(core->HasStub(first));
    EXPECT_TRUE(core->HasStub(second));
    // Removing the second port destroys only its stub; the first device keeps its own.
    core->OnDeviceRemoved("1-2");
    EXPECT_TRUE(core->HasStub(first)) << "the other device is untouched";
    EXPECT_EQ(stubs.destroyed, 1);
}

TEST_F(DeviceModel, RepeatedArrivalDoesNotResetASharedOrUsedDevice)
{
    Start();
    EnableAutoShare();
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    core->OnStubAttached("1-1");
    // A repeated arrival for a device that is already SHARED changes neither its state nor its
    // stub.
    core->OnDeviceArrived("1-1");
    EXPECT_EQ(Record(id).state, DEVICE_STATE_SHARED);
    EXPECT_TRUE(core->HasStub(id));

    core->MakeInUse(id, 21, "10.0.0.5");
    // The same holds while the device is IN_USE: the client connection stays, no stub is destroyed
    // or made again.
    core->OnDeviceArrived("1-1");
    EXPECT_EQ(Record(id).state, DEVICE_STATE_IN_USE);
    EXPECT_EQ(Record(id).clientConnectionId, 21u);
    EXPECT_EQ(stubs.destroyed, 0);
    EXPECT_EQ(stubs.made, 1);
}

TEST_F(DeviceModel, DescriptorBlockIsCopiedByItsRealLength)
{
    Start();
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    // A configuration descriptor: bLength 9, type 2 (first u16 0x0209),
    // wTotalLength 34.
    std::vector<uint8_t> config(34, 0xAB);
    config[0] = 9;
    config[1] = 2;
    config[2] = 34;
    config[3] = 0;

    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        bool ok;
    };
    // The total length at bytes 2 and 3 is read as a little-endian 16-bit value, as USB
    // descriptors store it.
    std::vector<uint8_t> shortTotal = config;
    // Example: a total of 40 against a 34-byte block is refused, and so is 20, so only an exact
    // match is accepted.
    shortTotal[2] = 40; // says more than the driver returned
    std::vector<uint8_t> longTotal = config;
    longTotal[2] = 20; // says less
    // A block of 3 bytes or none at all is refused before any length is read.
    const Case cases[] = {
        {"too short", {9, 2, 3}, false},
        {"empty", {}, false},
        {"length above the block", shortTotal, false},
        {"length below the block", longTotal, false},
        {"matching", config, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> hold(loader.lock);
            loader.descriptors["1-1"] = c.block;
        }
        std::vector<uint8_t> out;
        // The matching block comes back whole, equal to config.
        if (c.ok) {
            core->GetDeviceData(id, &out);
            EXPECT_EQ(out, config);
        } else {
            // Errors arrive as heap-allocated CExceptionEx pointers, so each catch deletes what it
            // caught.
            try {
                core->GetDeviceData(id, &out);
                ADD_FAILURE() << "accepted";
            } catch (CExceptionEx* error) {
                EXPECT_EQ(error->GetModule(), MODULE_USBSERVERCORE);
                EXPECT_EQ(error->GetError(), static_cast<uint32_t>(EPROTO));
                delete error;
            }
            // A refused block is not stored in the record, so the next call asks the loader again.
            EXPECT_TRUE(Record(id).descriptors.empty()) << "a bad block is not kept";
        }
    }
    // Kept until the device leaves.
    journal.Clear();
    // The accepted block is cached in the record: a later call returns it without asking the
    // loader.
    std::vector<uint8_t> again;
    core->GetDeviceData(id, &again);
    EXPECT_EQ(again, config);
    EXPECT_EQ(journal.Count("loader.GetDescriptors"), 0u);

    // After removal the record has left its port, ending the cached block.
    core->OnDeviceRemoved("1-1");
    struct Error {
        uint32_t id;
        std::vector<uint8_t>* out;
        uint32_t error;
    };
    std::vector<uint8_t> out;
    // A null output gives ERROR_INVALID_PARAMETER for the known id, while id 99, never given out,
    // gives ERROR_UNKNOWN_DEVICE.
    const Error errors[] = {{id, nullptr, ERROR_INVALID_PARAMETER}, {99, &out, ERROR_UNKNOWN_DEVICE}};
    for (const Error& e : errors) {
        try {
            core->GetDeviceData(e.id, e.out);
            ADD_FAILURE() << e.error;
        } catch (CExceptionEx* error) {
            EXPECT_EQ(error->GetError(), e.error);
            delete error;
        }
    }
}

TEST_F(DeviceModel, ExcludingAnInitializingDeviceHandsItBack)
{
    struct Case {
        const char* what;
        int rebindResult;
        int state;
        uint32_t error; // 0: success
    };
    // An accepted rebind and a device already gone (-ENODEV) both count as success and leave the
    // device PLUGGED; a refused rebind (-EIO) leaves it DEINITIALIZING and reports
    // ERROR_NEEDS_REPLUG.
    const Case cases[] = {
        {"rebind accepted", 0, DEVICE_STATE_PLUGGED, 0},
        {"device gone meanwhile", -ENODEV, DEVICE_STATE_PLUGGED, 0},
        {"kernel refuses", -EIO, DEVICE_STATE_DEINITIALIZING, ERROR_NEEDS_REPLUG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.reset();
        Make();
        Start();
        EnableAutoShare();
        // The rebind result is scripted before the arrival so that the exclusion's hand-back sees
        // it.
        loader.rebindResult = c.rebindResult;
        Plug("1-1", "SN0001");
        uint32_t id = IdOf("1-1");
        ASSERT_EQ(Record(id).state, DEVICE_STATE_INITIALIZING);
        journal.Clear();
        // Clearing the rule sets leaves only those written by the exclusion, so back() below is
        // its set.
        loader.ruleSets.clear();
        try {
            // The exclusion is kept even when the call throws: share mode is EXCLUDED in every
            // case.
            core->SetDeviceExcluded(id, true, true);
            EXPECT_EQ(c.error, 0u);
        } catch (CExceptionEx* error) {
            EXPECT_EQ(error->GetError(), c.error);
            delete error;
        }
        UsbDevice d = Record(id);
        EXPECT_EQ(d.shareMode, SHARE_MODE_EXCLUDED);
        // In each case the device is handed back with one rebind and clients hear it unshared
        // once.
        EXPECT_EQ(d.state, c.state);
        EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 1u);
        EXPECT_EQ(journal.Count("net.unshared(1,0,0)"), 1u);
        // The driver is told to leave the device alone.
        ASSERT_FALSE(loader.ruleSets.empty());
        const LoaderRule& rule = loader.ruleSets.back()[0];
        // The first rule of the latest set names the device by instance identity and carries
        // LOADER_RULE_LEAVE.
        EXPECT_EQ(rule.flags, 0x10000003u | LOADER_RULE_LEAVE);
        EXPECT_EQ(rule.instanceIdentity, "SN0001");

        // A stub that still appears for it is ignored.
        core->OnStubAttached("1-1");
        // A stub that still appears after the exclusion must not be used: none is made for the
        // record.
        EXPECT_FALSE(core->HasStub(id));
        EXPECT_EQ(stubs.made, 0);
    }
}

TEST_F(DeviceModel, ExclusionOfAPlainDeviceOnlyMarksIt)
{
    Start();
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    // The device was only PLUGGED, so exclusion marks it and logs the line without any rebind.
    core->SetDeviceExcluded(id, true, true);
    EXPECT_EQ(Record(id).shareMode, SHARE_MODE_EXCLUDED);
    EXPECT_EQ(Record(id).state, DEVICE_STATE_PLUGGED);
    EXPECT_EQ(journal.Count("loader.Rebind"), 0u);
    EXPECT_EQ(LogCount("USB device added to exclusions by user (ACME Mouse; VID 1234; PID 5678; Serial SN0001; "
                       "Port 1-1).\n"),
              1u);
    struct Case {
        bool exclude;
        uint32_t error;
    };
    // Excluding an already excluded device throws ERROR_ALREADY_INITIALIZED.
    for (Case c : {Case{true, ERROR_ALREADY_INITIALIZED}}) {
        try {
            core->SetDeviceExcluded(id, c.exclude, true);
            ADD_FAILURE();
        } catch (CExceptionEx* error) {
            EXPECT_EQ(error->GetError(), c.error);
            delete error;
        }
    }
    // Removing the exclusion restores SHARE_MODE_NONE and logs its own line.
    core->SetDeviceExcluded(id, false, true);
    EXPECT_EQ(Record(id).shareMode, SHARE_MODE_NONE);
    EXPECT_EQ(LogCount("USB device removed from exclusions by user"), 1u);
}

// ---------------------------------------------------------------------------
// The daemon's wiring: the core object with the production server core on
// the simulated stub driver; its network parts do not exist yet.

namespace {

// Only server core creation is overridden, so CUsbCore runs the production device server core
// while every other part comes from CFakeFactory.
class CProductionServerFactory : public CFakeFactory {
public:
    using CFakeFactory::CFakeFactory;
    // Returns the object CreateDeviceServerCore builds from the given core.
    CUsbServerCore* CreateServerCore(CUsbCore* core) override { return CreateDeviceServerCore(core); }
};

} // namespace

TEST(DeviceModelWiring, DaemonCoreStartsAndStopsWithTheProductionParts)
{
    CTempDir sysfs;
    // The simulated stub driver keeps its sysfs under a temporary directory.
    ravelsim::RavelSim sim(sysfs.Path() + "/devices/");
    sim.Install();
    // usbSysfsRoot is global, so it points at the simulation for this test and is set back after
    // the core is gone.
    usbSysfsRoot = sim.SysfsRoot().c_str();
    CoreJournal journal;
    CProductionServerFactory factory(&journal);
    auto core = std::make_unique<CUsbCore>(nullptr, &factory);
    core->Start();
    EXPECT_EQ(core->GetStartupState(), STARTUP_READY);
    // A started core writes the catch-all claim rule as its single rule.
    EXPECT_EQ(sim.ClaimRules().size(), 1u) << "the catch-all rule";

    // From here the simulated driver refuses claim rules, so turning on automatic sharing, which
    // needs new rules, fails with ERROR_DRIVER_REFUSED.
    sim.SetClaimRulesRefused(true);
    struct Request {
        const char* what;
        std::function<void()> run;
        uint32_t error;
    };
    // No devices exist, so every request naming an id gives ERROR_UNKNOWN_DEVICE; an IPv6 listen
    // address gives ERROR_INVALID_PARAMETER, and each error comes from MODULE_USBSERVERCORE.
    const Request requests[] = {
        {"auto sharing", [&] { core->SetAutoShareMode(1); }, ERROR_DRIVER_REFUSED},
        {"share unknown", [&] { core->ShareDevice(1, 0); }, ERROR_UNKNOWN_DEVICE},
        {"exclude unknown", [&] { core->AddExclusion(0, 1); }, ERROR_UNKNOWN_DEVICE},
        {"data of unknown", [&] { std::vector<uint8_t> b; core->GetDeviceData(1, &b); }, ERROR_UNKNOWN_DEVICE},
        {"IPv6 listen address", [&] { core->SetListenAddress(ADDRESS("::1")); }, ERROR_INVALID_PARAMETER},
        {"connect unknown", [&] { core->ConnectDevice(1, 1); }, ERROR_UNKNOWN_DEVICE},
    };
    for (const Request& r : requests) {
        try {
            r.run();
            ADD_FAILURE() << r.what;
        } catch (CExceptionEx* error) {
            EXPECT_EQ(error->GetError(), r.error) << r.what;
            EXPECT_EQ(error->GetModule(), MODULE_USBSERVERCORE) << r.what;
            delete error;
        }
    }
    // The whole state is collected and written back as it was read.
    core->SaveConfig();
    // SaveConfig writes once; the written TCP port equals the one read and no devices are listed,
    // since none were seen.
    ASSERT_EQ(journal.written.size(), 1u);
    EXPECT_EQ(journal.written[0].tcpPort, journal.fileContents.tcpPort);
    EXPECT_EQ(journal.written[0].snapshotDevices.size(), 0u);
    core.reset();
    // The core is destroyed before the root is restored, so its shutdown still sees the
    // simulation.
    usbSysfsRoot = USB_SYSFS_ROOT;
}

// ---------------------------------------------------------------------------
// Share and unshare requests as far as the model carries them

TEST_F(DeviceModel, ShareRequests)
{
    struct Case {
        const char* what;
        std::function<uint32_t(DeviceModel*)> arrange; // returns the id to share
        int rebindResult;
        bool rulesAccepted;
        uint32_t error;     // 0: success
        int state;          // afterwards
        const char* line;   // expected event-log fragment
    };
    // Each case plugs "1-1" through its arrange callback and returns the id to share; the unknown
    // id case returns 77 with nothing plugged, which StateOf reports as -1.
    const Case cases[] = {
        {"plugged device", [](DeviceModel* f) { f->Plug("1-1"); return f->IdOf("1-1"); }, 0, true, 0,
         DEVICE_STATE_INITIALIZING,
         "USB device shared by user (ACME Mouse; VID 1234; PID 5678; Serial SN0001; Port 1-1).\n"},
        {"device left meanwhile", [](DeviceModel* f) { f->Plug("1-1"); return f->IdOf("1-1"); }, -ENODEV, true,
         0, DEVICE_STATE_INITIALIZING, "USB device shared by user ("},
        {"kernel refuses the rebind", [](DeviceModel* f) { f->Plug("1-1"); return f->IdOf("1-1"); }, -EBUSY,
         true, ERROR_NEEDS_REPLUG, DEVICE_STATE_INITIALIZING,
         "USB device shared by user, but requires physical re-plug to complete sharing process (ACME Mouse; "},
        {"driver refuses the rules", [](DeviceModel* f) { f->Plug("1-1"); return f->IdOf("1-1"); }, 0, false,
         ERROR_DRIVER_REFUSED, DEVICE_STATE_PLUGGED, "USB device sharing failed, error 1117 module 0x0001 line "},
        {"excluded",
         [](DeviceModel* f) {
             f->Plug("1-1");
             f->core->SetDeviceExcluded(f->IdOf("1-1"), true, false);
             return f->IdOf("1-1");
         },
         0, true, ERROR_ACCESS_DENIED_EXCLUDED, DEVICE_STATE_PLUGGED, "USB device sharing failed, error 3 "},
        {"not plugged",
         [](DeviceModel* f) {
             f->Plug("1-1");
             uint32_t id = f->IdOf("1-1");
             f->core->WithDevice(id, [](UsbDevice* d) { d->state = DEVICE_STATE_NOT_PLUGGED; });
             return id;
         },
         0, true, ERROR_DEVICE_NOT_PRESENT, DEVICE_STATE_NOT_PLUGGED, "USB device sharing failed, error 1351 "},
        {"still being handed back",
         [](DeviceModel* f) {
             f->Plug("1-1");
             uint32_t id = f->IdOf("1-1");
             f->core->WithDevice(id, [](UsbDevice* d) { d->state = DEVICE_STATE_DEINITIALIZING; });
             return id;
         },
         0, true, ERROR_DEVICE_NOT_PRESENT, DEVICE_STATE_DEINITIALIZING, "USB device sharing failed, error 1351 "},
        {"unknown id", [](DeviceModel*) { return 77u; }, 0, true, ERROR_UNKNOWN_DEVICE, -1,
         "USB device sharing failed, error 1354 module 0x0001 line "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.reset();
        Make();
        // The rules must be accepted during Start, so the case's own result is only scripted after
        // it.
        loader.claimRulesResult = true; // a start with refused rules fails
        Start();
        // Rebind and rule results for the share itself; -ENODEV still counts as success, -EBUSY
        // becomes ERROR_NEEDS_REPLUG.
        loader.rebindResult = c.rebindResult;
        loader.claimRulesResult = c.rulesAccepted;
        uint32_t id = c.arrange(this);
        journal.Clear();
        // The log file is shared across all cases, so both counts are taken before the share and
        // compared as differences.
        size_t linesBefore = LogCount(c.line);
        size_t failuresBefore = LogCount("USB device sharing failed");
        try {
            core->ShareDevice(id, 0, true);
            EXPECT_EQ(c.error, 0u);
        } catch (CExceptionEx* error) {
            EXPECT_EQ(error->GetError(), c.error);
            delete error;
        }
        // A refused share leaves the state it found: PLUGGED, NOT_PLUGGED or DEINITIALIZING;
        // success and the re-plug case leave INITIALIZING.
        EXPECT_EQ(StateOf(id), c.state);
        EXPECT_EQ(LogCount(c.line), linesBefore + 1) << LogText();
        // Every error writes a "sharing failed" line except ERROR_NEEDS_REPLUG, whose line says
        // that a physical re-plug is needed instead.
        bool failureLine = c.error != 0 && c.error != ERROR_NEEDS_REPLUG;
        EXPECT_EQ(LogCount("USB device sharing failed"), failuresBefore + (failureLine ? 1 : 0));
    }
    // A second share is "already done"; option 1 gives share mode 3.
    core.reset();
    Make();
    Start();
    loader.rebindResult = 0;
    loader.claimRulesResult = true;
    Plug("1-1");
    uint32_t id = IdOf("1-1");
    // Option 1 gives SHARE_MODE_USER_OPTION; a second share of a shared device throws
    // ERROR_ALREADY_INITIALIZED.
    core->ShareDevice(id, 1, true);
    EXPECT_EQ(Record(id).shareMode, SHARE_MODE_USER_OPTION);
    try {
        core->ShareDevice(id, 0, true);
        ADD_FAILURE();
    } catch (CExceptionEx* error) {
        EXPECT_EQ(error->GetError(), ERROR_ALREADY_INITIALIZED);
        delete error;
    }
}

TEST_F(DeviceModel, UnshareHandsTheDeviceBack)
{
    struct Case {
        const char* what;
        bool autoShare;
        bool connecting;
        uint8_t shareMode; // afterwards
    };
    // The auto-shared case ends EXCLUDED so that automatic sharing does not take the device again;
    // the user share ends with no share mode.
    const Case cases[] = {
        {"user share, auto sharing off", false, false, SHARE_MODE_NONE},
        {"auto-shared: goes on the exclusion list", true, false, SHARE_MODE_EXCLUDED},
        {"connecting client is cancelled", false, true, SHARE_MODE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.reset();
        Make();
        StoredSettings settings;
        // Without automatic sharing the device is shared through a stored user share; with it,
        // settings.autoShare shares it at arrival.
        if (!c.autoShare)
            settings.devices = {RememberedShare("SN0001", "1-1")};
        settings.autoShare = c.autoShare ? 1 : 0;
        Start(settings);
        Plug("1-1");
        uint32_t id = IdOf("1-1");
        core->OnStubAttached("1-1");
        ASSERT_TRUE(core->HasStub(id));
        if (c.connecting)
            core->MakeConnecting(id, 44, CONNECTION_KIND_TCP, clock);
        journal.Clear();
        int destroyed = stubs.destroyed;
        // Unsharing destroys the stub, rebinds the device, tells clients it is unshared and leaves
        // it PLUGGED.
        core->UnshareDevice(id, true);
        UsbDevice d = Record(id);
        EXPECT_EQ(d.state, DEVICE_STATE_PLUGGED);
        EXPECT_EQ(d.shareMode, c.shareMode);
        EXPECT_FALSE(core->HasStub(id));
        EXPECT_EQ(stubs.destroyed, destroyed + 1);
        EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 1u);
        // The expected event is built from the actual id, since the case's core is fresh each
        // time.
        EXPECT_EQ(journal.Count("net.unshared(" + std::to_string(id) + ",0,0)"), 1u);
        // Only the connecting case has an attempt to release, connection 44, and it records
        // ERROR_CONNECTION_CANCELLED.
        EXPECT_EQ(journal.Count("net.release(44)"), c.connecting ? 1u : 0u);
        if (c.connecting) {
            EXPECT_EQ(d.lastError.GetError(), ERROR_CONNECTION_CANCELLED);
        }
        // At least one, not exactly one, because the shared log file keeps the lines of earlier
        // cases.
        EXPECT_GE(LogCount("USB device unshared by user (ACME Mouse; VID 1234; PID 5678; Serial SN0001; "
                           "Port 1-1).\n"),
                  1u);
        // The device is no longer shared, so a second unshare throws ERROR_ALREADY_INITIALIZED.
        try {
            core->UnshareDevice(id, true);
            ADD_FAILURE() << "second unshare accepted";
        } catch (CExceptionEx* error) {
            EXPECT_EQ(error->GetError(), ERROR_ALREADY_INITIALIZED);
            delete error;
        }
    }
}

TEST_F(DeviceModel, ShutdownUnsharesEveryStub)
{
    Start();
    EnableAutoShare();
    Plug("1-1", "SN0001");
    Plug("1-2", "SN0002");
    core->OnStubAttached("1-1");
    core->OnStubAttached("1-2");
    // The second device is given a connection attempt so that shutdown must also release
    // connection 12.
    core->MakeConnecting(IdOf("1-2"), 12, CONNECTION_KIND_TCP, clock);
    journal.Clear();
    // Destroying the core is the shutdown: both stubs are destroyed and both devices rebound, each
    // with its own shutdown line.
    core.reset();
    EXPECT_EQ(stubs.destroyed, 2);
    EXPECT_EQ(LogCount("USB device unshared due to service shutting down (ACME Mouse; VID 1234; PID 5678; "
                       "Serial SN0001; Port 1-1).\n"),
              1u);
    EXPECT_EQ(LogCount("USB device unshared due to service shutting down"), 2u);
    EXPECT_EQ(journal.Count("net.release(12)"), 1u);
    EXPECT_EQ(journal.Count("loader.Rebind"), 2u);
    // Shutdown logs and releases but sends clients no device removal events.
    EXPECT_EQ(journal.Count("net.removed"), 0u) << "no device events at shutdown";
}

TEST_F(DeviceModel, AutoShareModeLine)
{
    // Each mode is logged by name; 5 has no name of its own and is logged as "Unknown" yet stored
    // as given.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "Disabled"}, {1, "Enabled"}, {2, "Enabled Until Restart"}, {5, "Unknown"}};
    for (const auto& [mode, name] : cases) {
        // After the loop the last rule of the latest rule set is LOADER_RULE_CLAIM, since mode 5,
        // the last set, counts as on.
        core->SetAutoShareMode(mode);
        EXPECT_EQ(LogCount(std::string("Auto sharing mode changed to ") + name + "\n"), 1u) << mode;
        EXPECT_EQ(core->GetAutoShareMode(), mode);
    }
    // Mode 5 counts as on: the catch-all rule claims.
    EXPECT_EQ(loader.ruleSets.back().back().flags, LOADER_RULE_CLAIM);
}

// ---------------------------------------------------------------------------
// The driver holding what the model does not share

TEST_F(DeviceModel, StubOfADeviceNotToBeSharedIsHandedBackOnce)
{
    Start();
    // Automatic sharing is off, so the device is only PLUGGED and the model does not want its
    // stub.
    Plug("1-1", "SN0001"); // not shared: state 0
    // A claim rule took it all the same (the catch-all of an earlier
    // automatic sharing, say): the driver reports its stub device.
    journal.Clear();
    // The core hands the device back with a rebind instead of making a stub.
    core->OnStubAttached("1-1");
    EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 1u);
    // A driver that claims it again is not asked in a loop.
    core->OnStubAttached("1-1");
    // The hand-back is done once per arrival, so the driver claiming it again causes no second
    // rebind.
    EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 1u);
    EXPECT_EQ(Record(IdOf("1-1")).state, DEVICE_STATE_PLUGGED);
    EXPECT_EQ(stubs.made, 0);
    EXPECT_TRUE(NetEvents().empty());
    // After a new arrival the device may be handed back once more.
    core->OnDeviceRemoved("1-1");
    // A new arrival resets that once-only rule, so the next unwanted stub is handed back again.
    Plug("1-1", "SN0001");
    core->OnStubAttached("1-1");
    EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 2u);
}

TEST_F(DeviceModel, ExcludedWhileInitializingTheStubThatArrivesLateIsHandedBack)
{
    Start();
    EnableAutoShare();
    // The exclusion's rebind fails with -EIO, so SetDeviceExcluded throws ERROR_NEEDS_REPLUG,
    // which this test swallows.
    loader.rebindResult = -EIO; // the exclusion's own hand-back fails
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    try {
        core->SetDeviceExcluded(id, true, false);
    } catch (CExceptionEx* error) {
        delete error;
    }
    // The driver had claimed it before the rules changed: its stub appears.
    loader.rebindResult = 0;
    // The rebind is now accepted, and the state is put back to INITIALIZING, where a stub would
    // normally be accepted.
    core->WithDevice(id, [](UsbDevice* d) { d->state = DEVICE_STATE_INITIALIZING; });
    journal.Clear();
    core->OnStubAttached("1-1");
    // The excluded share mode wins over the INITIALIZING state: the stub is handed back with one
    // rebind, no stub is made and the device is PLUGGED.
    EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 1u);
    EXPECT_EQ(stubs.made, 0);
    EXPECT_EQ(Record(id).state, DEVICE_STATE_PLUGGED);
}

TEST_F(DeviceModel, RefusedClaimRulesLeaveNoShareBehind)
{
    Start();
    Plug("1-1", "SN0001");
    uint32_t id = IdOf("1-1");
    // With the claim rules refused the share throws ERROR_DRIVER_REFUSED and must leave no share
    // mode.
    loader.claimRulesResult = false;
    try {
        core->ShareDevice(id, 0, true);
        ADD_FAILURE() << "shared with the rules refused";
    } catch (CExceptionEx* error) {
        EXPECT_EQ(error->GetError(), ERROR_DRIVER_REFUSED);
        delete error;
    }
    // Share mode and state are unchanged, which is what lets the retry below run as a new share.
    EXPECT_EQ(Record(id).shareMode, SHARE_MODE_NONE);
    EXPECT_EQ(Record(id).state, DEVICE_STATE_PLUGGED);
    // The retry does the share instead of answering "already done".
    loader.claimRulesResult = true;
    // With the rules accepted the same device now shares, with option 1 giving
    // SHARE_MODE_USER_OPTION.
    core->ShareDevice(id, 1, true);
    EXPECT_EQ(Record(id).shareMode, SHARE_MODE_USER_OPTION);
    EXPECT_EQ(Record(id).state, DEVICE_STATE_INITIALIZING);
}

namespace {

// An owner whose NotifyListeners can be held shut, to keep the worker inside
// a step.
class CGatedOwner : public CFakeOwner {
public:
    using CFakeOwner::CFakeOwner;
    // The journal entry is written first; then, only while closed, the call marks entered, wakes
    // the test and waits until closed is cleared, so the worker stays inside this notice; with the
    // gate open it returns at once.
    void NotifyListeners() override
    {
        CFakeOwner::NotifyListeners();
        std::unique_lock<std::mutex> hold(lock);
        if (!closed)
            return;
        entered = true;
        changed.notify_all();
        // The predicate makes the wait ignore spurious wake-ups and end only when the test opens
        // the gate.
        changed.wait(hold, [&] { return !closed; });
    }
    // lock guards closed and entered; changed carries both the entered signal and the gate's
    // opening.
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
    bool entered = false;
};

class CShortJoinDeps : public CFakeDeps {
public:
    using CFakeDeps::CFakeDeps;
    // A 50 ms join wait makes destruction give up on the held worker quickly.
    int GetWorkerJoinMs() override { return 50; }
};

} // namespace

using namespace std::chrono_literals;

TEST(DeviceModelWorker, WorkerThatOutlastsTheJoinIsLeftRunning)
{
    CTempDir logDir;
    CEventLog log(logDir.File("calvixd.log").c_str());
    ModelJournal journal;
    CGatedOwner owner(&journal, &log);
    LoaderScript loader;
    StubScript stubs;
    std::atomic<uint32_t> clock{1000};
    CSysfsTree sysfs;
    CSysfsTree::Device device;
    device.busId = "1-1";
    sysfs.Add(device);
    loader.identities["1-1"] = "SN0001";
    loader.stubNumbers["1-1"] = 7;
    // Baseline of abandoned threads, since other tests may leave some in the reaper.
    size_t abandonedBefore = CThreadReaper::GetAbandonedCount();

    auto core = std::make_unique<CTestServerCore>(
        std::make_unique<CShortJoinDeps>(&owner, sysfs.Root(), &loader, &stubs, &journal, &clock));
    core->Start(StoredSettings());
    core->SetAutoShareMode(1);
    core->OnDeviceArrived("1-1");
    core->OnStubAttached("1-1");
    uint32_t id = 1;
    // The attempt starts at the current clock; adding 40000 passes the 30000 limit, so the
    // worker's next pass expires it and sends a notice.
    core->MakeConnecting(id, 5, CONNECTION_KIND_TCP, clock.load());
    clock += 40000;
    {
        std::lock_guard<std::mutex> hold(owner.lock);
        owner.closed = true;
    }
    // The worker expires the connection attempt and stops in the notice.
    core->Wake();
    {
        std::unique_lock<std::mutex> hold(owner.lock);
        // The worker has expired the attempt and is now held inside NotifyListeners; up to ten
        // seconds are allowed.
        ASSERT_TRUE(owner.changed.wait_for(hold, 10s, [&] { return owner.entered; }));
    }
    // Destruction runs on its own thread because it waits on the held worker, while this thread
    // watches for the debug line.
    std::thread destroy([&] { core.reset(); });
    // The awaited debug line starts with "1:" and contains ":1460"; it is written while the gate
    // still holds the worker.
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(journal.lock);
            for (const std::string& line : journal.debugLines) {
                if (line.rfind("1:", 0) == 0 && line.find(":1460") != std::string::npos)
                    return true;
            }
            return false;
        },
        10s));
    {
        std::lock_guard<std::mutex> hold(owner.lock);
        // Opening the gate lets the worker finish its step and end.
        owner.closed = false;
    }
    owner.changed.notify_all();
    // Destruction has returned before the worker could end, since the gate was still closed during
    // its join wait.
    destroy.join();
    // Joined late or handed to the reaper: either way, once it has ended,
    // nothing of it is left.
    EXPECT_TRUE(testwait::waitUntil(
        [&] {
            // Sweep reaps abandoned threads that have ended; the count falls back to the baseline
            // once the worker is gone.
            CThreadReaper::Sweep();
            return CThreadReaper::GetAbandonedCount() == abandonedBefore;
        },
        10s));
}

// ---------------------------------------------------------------------------
// State snapshot

namespace {

// An open TCP connection in state 0 with a given address, port, name and platform code.
ConnectionSnapshot OpenConnection(uint32_t id, const char* address, uint16_t port, const char* name, uint8_t platform,
                                  uint32_t callbackFlags = 0)
{
    ConnectionSnapshot c;
    c.state = 0;
    c.kind = CONNECTION_KIND_TCP;
    c.clientAddress = ADDRESS(address);
    c.connectionId = id;
    c.platformCode = platform;
    c.port = port;
    c.clientName = name;
    c.callbackFlags = callbackFlags;
    // Describe prints this error as 2/9/0, which is how the c0000005 entry shows that the callback
    // took its connection's data.
    c.lastError = CExceptionEx(2, 9, 0);
    return c;
}

// std::hex stays in force except for the port, so id, state, platform, flags, error parts and
// fixedWord print in hex; an invalid address prints as "-".
std::string Describe(const ConnectionInfo& c)
{
    ADDRESS address(c.address);
    ADDRESS listen(c.listenAddress);
    std::ostringstream text;
    // Example: id 0xC0000005 with platform 0x10 prints as "c0000005 state 0 platform 10".
    text << std::hex << c.id << " state " << c.state << " platform " << c.platformCode << " " << c.name << " "
         << (address.IsValid() ? address.ToString() : "-") << ":" << std::dec << c.port << " listen "
         << (listen.IsValid() ? listen.ToString() : "-") << " flags " << std::hex << c.flags << " error "
         << c.lastError.GetModule() << "/" << c.lastError.GetLine() << "/" << c.lastError.GetError() << " "
         << c.fixedWord;
    return text.str();
}

} // namespace

TEST_F(DeviceModel, SnapshotConnectionsListenersThenCallbacksThenClients)
{
    StoredSettings settings;
    settings.tcpPort = 32032;
    settings.ipFilterMode = FILTER_MODE_DENY;
    // Callbacks are dialled entries: 0xC0000005 matches an open connection, 0xC0000006 has none.
    settings.callbacks = {
        {0xC0000005, "127.0.0.1", 32032, 0x23},
        {0xC0000006, "h2", 1, 0x22},
        {5, "not dialled", 2, 0x20}, // without [callback] the entry is not used
    };
    // The open connections: 0xC0000005 is a callback's connection, the other two come from
    // clients.
    journal.connections = {
        OpenConnection(0x80000001, "127.0.0.2", 40000, "", 0x20),
        OpenConnection(0xC0000005, "127.0.0.1", 32032, "", 0x10),
        OpenConnection(0xC0000009, "127.0.0.3", 5, "cb", 0x10, 0x21),
    };
    Start(settings);
    std::vector<ConnectionInfo> connections;
    // Only the connection list is asked for; nulls skip the device and client lists.
    EXPECT_TRUE(core->CollectState(nullptr, &connections, nullptr));
    std::vector<std::string> got;
    for (const ConnectionInfo& c : connections)
        got.push_back(Describe(c));
    // Order: TCP listener, pipe, callbacks, then client connections; c0000005 takes state 0,
    // platform 10 and error 2/9/0 from its connection, which is not listed again, while c0000006
    // shows state 1 and its own data.
    const std::vector<std::string> expected = {
        // Filter mode deny: no filter bit on the TCP entry; the pipe always
        // shows "disabled".
        "0 state 0 platform 90 0.0.0.0 -:32032 listen 0.0.0.0 flags 20 error 1/0/0 ffffffff",
        "0 state 6 platform 90 calvixdvc.pipe -:0 listen - flags 14 error 2/46/1f ffffffff",
        // A connected callback takes its connection's state, and that
        // connection is not listed again.
        "c0000005 state 0 platform 10 127.0.0.1 127.0.0.1:32032 listen - flags 23 error 2/9/0 ffffffff",
        "c0000006 state 1 platform 0 h2 -:1 listen - flags 22 error 1/0/0 ffffffff",
        "80000001 state 0 platform 20 127.0.0.2 127.0.0.2:40000 listen - flags 420 error 1/0/0 ffffffff",
        "c0000009 state 0 platform 10 cb 127.0.0.3:5 listen - flags 23 error 1/0/0 ffffffff",
    };
    EXPECT_EQ(got, expected);

    // With automatic sharing on, the first two entries change from flags 20 and 14 to 21 and 15:
    // bit 0x1 is added to both.
    core->SetAutoShareMode(1);
    connections.clear();
    core->CollectState(nullptr, &connections, nullptr);
    ASSERT_GE(connections.size(), 2u);
    EXPECT_EQ(connections[0].flags, 0x21u);
    EXPECT_EQ(connections[1].flags, 0x15u);
}

// The TCP entry tells control clients the port the server accepts on:
// none unless the IPv4 listener runs (an all-ones listen address switches
// it off, a taken port makes it fail).
TEST(SnapshotListeners, TcpPortOnlyWhileTheListenerRuns)
{
    struct Case {
        uint32_t state;
        uint16_t port;
    } cases[] = {{LISTENER_RUNNING, 32032}, {LISTENER_OFF, 0}, {6, 0}, {8, 0}};
    // Only LISTENER_RUNNING reports port 32032; off, 6 and 8 report port 0 yet pass their state
    // through, and the second entry always has port 0.
    for (const Case& c : cases) {
        ListenerView view;
        view.tcpState = c.state;
        view.tcpPort = 32032;
        view.listenV4 = ADDRESS("255.255.255.255");
        std::vector<ConnectionInfo> out;
        AppendListenerInfo(view, &out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].port, c.port) << "state " << c.state;
        EXPECT_EQ(out[0].state, c.state);
        EXPECT_EQ(out[1].port, 0);
    }
}

TEST_F(DeviceModel, SnapshotDevicesSkipHiddenAndNameTheirClients)
{
    StoredSettings settings;
    IdentityEntry known;
    DigestFromHex("8af171dd6de5d065a183d4fd54f442a2", known.digest); // 1234:5678 "SN0001"
    known.id = 4;
    IdentityEntry unplugged;
    memset(unplugged.digest, 7, 16);
    unplugged.id = 6;
    // Ids 4 and 6 are taken from the start, so the stored SN9 device gets 1, the smallest free
    // number, and lists before 4.
    settings.identities = {known, unplugged};
    settings.aclModes = {{4, FILTER_MODE_DENY}};
    settings.aclRules = {{4, {"127.0.0.9"}}};
    settings.nicknames = {{6, "only a setting"}};
    // SN9 is stored with an empty port and as excluded, so it never matches the device plugged on
    // 1-1.
    settings.devices = {RememberedShare("SN9", "", SHARE_KIND_EXCLUDED)};
    Start(settings);
    Plug("1-1", "SN0001");
    ASSERT_EQ(IdOf("1-1"), 4u);
    // The client name is set only after MakeInUse, so it is looked up during CollectState.
    core->MakeInUse(4, 0x80000001, "127.0.0.2");
    journal.connectionNames[0x80000001] = "desk";

    std::vector<DeviceInfo> devices;
    std::vector<DeviceClientInfo> clients;
    EXPECT_TRUE(core->CollectState(&devices, nullptr, &clients));
    // Three records exist (1, 4 and 6), but 6 carries only a nickname and is hidden, leaving two.
    ASSERT_EQ(devices.size(), 2u) << "the record that only carries a nickname is hidden";
    // In id order: the remembered device got its id at start.
    EXPECT_EQ(devices[0].state, DEVICE_STATE_NOT_PLUGGED);
    // Bit 0x2 is set on the excluded SN9 record and clear on device 4.
    EXPECT_EQ(devices[0].flags & 0x2u, 0x2u) << "excluded";
    EXPECT_EQ(devices[0].clientConnectionId, 0u);
    EXPECT_EQ(devices[1].id, 4u);
    EXPECT_EQ(devices[1].state, DEVICE_STATE_IN_USE);
    EXPECT_EQ(devices[1].clientConnectionId, 0x80000001u);
    EXPECT_EQ(devices[1].flags & DEVICE_FLAG_ACL, DEVICE_FLAG_ACL);
    EXPECT_EQ(devices[1].flags & 0x2u, 0u);
    // Only the in-use device has a client entry, with the name and address of its connection.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].deviceId, 4u);
    EXPECT_EQ(clients[0].clientName, "desk");
    EXPECT_STREQ(ADDRESS(clients[0].clientAddress).ToString(), "127.0.0.2");

    // The name, once known, stays with the device.
    clients.clear();
    devices.clear();
    core->CollectState(&devices, nullptr, &clients);
    // The second snapshot reuses the name kept in the record, so the name is looked up once.
    EXPECT_EQ(journal.nameLookups, 1);
    EXPECT_EQ(Record(4).clientName, "desk");

    std::map<uint32_t, uint8_t> modes;
    std::map<uint32_t, std::vector<std::string>> rules;
    // The stored ACL mode and rule of id 4 are collected back unchanged.
    core->CollectDeviceAcls(&modes, &rules);
    EXPECT_EQ(modes[4], FILTER_MODE_DENY);
    EXPECT_EQ(rules[4], std::vector<std::string>{"127.0.0.9"});
}

// After the stop event the snapshot reports itself incomplete, so nothing
// is saved from it.
TEST_F(DeviceModel, SnapshotAfterStopIsIncomplete)
{
    Start();
    Plug("1-1", "SN0001");
    // Once the stop event is raised, CollectState returns false and fills nothing.
    core->RaiseStop();
    std::vector<DeviceInfo> devices;
    std::vector<ConnectionInfo> connections;
    EXPECT_FALSE(core->CollectState(&devices, &connections, nullptr));
    EXPECT_TRUE(devices.empty());
}

// Two stored settings for one device id: the first identify entry keeps the
// id; of two "usbdevice=" lines for one device, and of two nicknames or
// time-outs for one id, the later one wins.
TEST_F(DeviceModel, DuplicateStoredSettingsForOneId)
{
    StoredSettings settings;
    IdentityEntry first, second;
    DigestFromHex("8af171dd6de5d065a183d4fd54f442a2", first.digest); // 1234:5678 "SN0001"
    memset(second.digest, 9, 16);
    // Both entries claim id 4; the first holds SN0001's digest, so the plugged device gets 4 from
    // it.
    first.id = second.id = 4;
    settings.identities = {first, second};
    ConfiguredDevice shared = RememberedShare("SN7", "", SHARE_KIND_SHARED);
    shared.name = "first line";
    ConfiguredDevice excluded = RememberedShare("SN7", "", SHARE_KIND_EXCLUDED);
    excluded.name = "second line";
    // Two stored lines for the same SN7 device, so one record takes the later line's name and
    // share mode.
    settings.devices = {shared, excluded};
    // Parsing appends both nickname and both time-out lines for id 4 to the settings, so the later
    // values must replace the earlier ones.
    std::string text = "[USB device nicknames section]\nnickname=00000004:old;\nnickname=00000004:new;\n"
                       "[USB device inactivity timeouts section]\ntimeout=00000004:10;\ntimeout=00000004:20;\n";
    CConfigParser::ParseText(text.data(), text.size(), &settings);
    Start(settings);

    Plug("1-1", "SN0001");
    EXPECT_EQ(IdOf("1-1"), 4u);
    UsbDevice d = Record(4);
    EXPECT_EQ(d.nickname, "new");
    EXPECT_EQ(d.timeout, 20u);
    bool found = false;
    // Scans all records and expects exactly one with serial SN7, carrying the second line's
    // values.
    for (auto& [id, state] : core->States()) {
        UsbDevice r = Record(id);
        if (r.serial == "SN7") {
            EXPECT_FALSE(found) << "one record for both lines";
            found = true;
            EXPECT_EQ(r.name, "second line");
            EXPECT_EQ(r.shareMode, SHARE_MODE_EXCLUDED);
        }
    }
    EXPECT_TRUE(found);
}
