/*
 * Exercises the server core's sharing settings through RulesFixture: per-device nickname, time-out
 * and reset method, node paths, the device policy and the loader claim rules it produces, shutdown
 * while another thread holds the device mutex, and when remembered records are dropped. Each test
 * drives the core with calls such as Plug, ShareDevice and SetDevicePolicy. It then checks the
 * record copy from Record, the events recorded in journal, the last rule set in loader.ruleSets
 * and the event log through LogCount. Table-driven tests call Make at the start of each row and
 * journal.Clear before the step under test, so the counts cover only that step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/calvixd/rulesfixture.h"

namespace {

using Sharing = RulesFixture;

// Sets only POLICY_FLAG_VID, so of the rule's criteria just the vendor id is marked for checking;
// the name is always "vendor".
DevicePolicyRule VendorRule(uint16_t vendorId)
{
    DevicePolicyRule rule;
    rule.flags = POLICY_FLAG_VID;
    rule.vendorId = vendorId;
    rule.name = "vendor";
    return rule;
}

// Polls cond every 5 ms and returns true as soon as it holds, with no sleep if it already holds on
// the first call. Once the deadline (20 s by default) has passed and cond is still false, it
// returns false without testing cond again.
bool WaitFor(const std::function<bool()>& cond, int ms = 20000)
{
    // steady_clock cannot be moved by wall-clock changes, so the wait is neither stretched nor cut
    // short.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Per-device settings

TEST_F(Sharing, NicknameIsSentSavedAndNotifiedOnlyWhenItChanges)
{
    uint32_t id = PlugShared("1-1");
    core->SetDeviceNickname(id, "Printer");
    UsbDevice d = Record(id);
    EXPECT_EQ(d.nickname, "Printer");
    EXPECT_TRUE(d.flags & DEVICE_FLAG_NICKNAME);
    // The event text is net.nickname(<id>,<nickname>), so counting by the full prefix checks both
    // the id and the text.
    EXPECT_EQ(journal.Count("net.nickname(" + std::to_string(id) + ",Printer)"), 1u);
    EXPECT_EQ(journal.saves, 1);
    EXPECT_EQ(journal.notifies, 1);

    // Sending the same value again is the no-change case: saves staying at 1 shows it is not
    // stored again either.
    core->SetDeviceNickname(id, "Printer");
    EXPECT_EQ(journal.Count("net.nickname"), 1u) << "the same nickname again sends nothing";
    EXPECT_EQ(journal.saves, 1);

    // An empty nickname clears it: the flag goes off, and the event carries nothing after the
    // comma.
    core->SetDeviceNickname(id, "");
    EXPECT_FALSE(Record(id).flags & DEVICE_FLAG_NICKNAME);
    EXPECT_EQ(journal.Count("net.nickname(" + std::to_string(id) + ",)"), 1u);
    EXPECT_EQ(journal.saves, 2);

    // A line break would split the nickname's line in the configuration
    // file into two entries.
    core->SetDeviceNickname(id, "Kept");
    // Cleared after Kept is set, so the counts below cover only the refused attempts.
    journal.Clear();
    // Each string holds one control character (line feed, carriage return, 0x01), and each must be
    // refused with ERROR_INVALID_PARAMETER.
    for (const char* bad : {"two\nlines", "cr\rhere", "nul\x01"}) {
        EXPECT_EQ(ErrorOf([&] { core->SetDeviceNickname(id, bad); }), ERROR_INVALID_PARAMETER) << bad;
    }
    EXPECT_EQ(Record(id).nickname, "Kept");
    EXPECT_EQ(journal.saves, 0);
    EXPECT_EQ(journal.Count("net.nickname"), 0u);
    // Id 99 is never plugged in this test, so no record has it.
    EXPECT_EQ(ErrorOf([&] { core->SetDeviceNickname(99, "x"); }), ERROR_UNKNOWN_DEVICE);
}

TEST_F(Sharing, NicknameOfARememberedDeviceSurvivesUnplug)
{
    uint32_t id = Plug("1-1");
    core->SetDeviceNickname(id, "Scanner");
    core->OnDeviceRemoved("1-1");
    // The record stays, hidden, for its nickname; it may still be renamed.
    core->SetDeviceNickname(id, "Scanner 2");
    // CollectNicknames also reaches the hidden record, which is how the rename is checked while
    // the device is unplugged.
    std::map<uint32_t, std::string> nicknames;
    core->CollectNicknames(&nicknames);
    EXPECT_EQ(nicknames[id], "Scanner 2");
    // Plugging the same bus id again must return the same id, and the record keeps the nickname it
    // was given while unplugged.
    EXPECT_EQ(Plug("1-1"), id);
    EXPECT_EQ(Record(id).nickname, "Scanner 2");
}

TEST_F(Sharing, TimeoutAndResetMethodLimits)
{
    // One row per request: the value sent, the expected error, the flag expected after success (0
    // means clear), the stub call expected in the journal, and how many saves it must cause.
    struct Case {
        const char* what;
        bool timeout; // else reset method
        uint32_t value;
        uint32_t error;
        uint32_t flagOn; // flag expected set (0: expected clear)
        const char* stubCall;
        int saves;
    };
    // 7200 is accepted as a time-out and 7201 refused; 3 is accepted as a reset method and 4
    // refused; 0 clears the flag for both settings; no reset-method row causes a save.
    const Case cases[] = {
        {"time-out at the limit", true, 7200, 0, DEVICE_FLAG_TIMEOUT, "stub.timeout(7200)", 1},
        {"time-out above the limit", true, 7201, ERROR_INVALID_PARAMETER, 0, nullptr, 0},
        {"time-out cleared", true, 0, 0, 0, "stub.timeout(0)", 1},
        {"reset replug", false, 3, 0, DEVICE_FLAG_RESET_MODE, "stub.reset(3)", 0},
        {"reset mode 4", false, 4, ERROR_INVALID_PARAMETER, 0, nullptr, 0},
        {"reset disabled", false, 0, 0, 0, "stub.reset(0)", 0},
    };
    uint32_t id = PlugShared("1-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start from the opposite of what the case expects.
        core->WithDevice(id, [&](UsbDevice* d) {
            // Time-out 5 and reset mode 2 differ from every value in the table, so after a refusal
            // the field must still read 5 or 2.
            d->flags |= DEVICE_FLAG_TIMEOUT | DEVICE_FLAG_RESET_MODE;
            d->timeout = 5;
            d->resetMode = 2;
        });
        // Cleared for each row, so notifies, saves and the stub-call count belong to this request
        // alone.
        journal.Clear();
        uint32_t error = ErrorOf([&] {
            if (c.timeout)
                core->SetDeviceTimeout(id, c.value);
            else
                core->SetDeviceResetMethod(id, c.value);
        });
        EXPECT_EQ(error, c.error);
        UsbDevice d = Record(id);
        // Each setting has its own flag, and only that one is checked.
        uint32_t flag = c.timeout ? DEVICE_FLAG_TIMEOUT : DEVICE_FLAG_RESET_MODE;
        if (c.error) {
            // After a refusal, both the preset value and the preset flag from the loop start must
            // remain.
            EXPECT_EQ(c.timeout ? d.timeout : d.resetMode, c.timeout ? 5u : 2u) << "refused value changed nothing";
            EXPECT_EQ(journal.notifies, 0);
            EXPECT_TRUE(d.flags & flag);
        } else {
            EXPECT_EQ(c.timeout ? d.timeout : d.resetMode, c.value);
            EXPECT_EQ(d.flags & flag, c.flagOn);
            EXPECT_EQ(journal.Count(c.stubCall), 1u);
            EXPECT_EQ(journal.notifies, 1);
        }
        // Also checked for refused rows, where 0 saves are expected.
        EXPECT_EQ(journal.saves, c.saves) << "the reset method is not stored";
    }
    EXPECT_EQ(ErrorOf([&] { core->SetDeviceTimeout(99, 1); }), ERROR_UNKNOWN_DEVICE);
    EXPECT_EQ(ErrorOf([&] { core->SetDeviceResetMethod(99, 1); }), ERROR_UNKNOWN_DEVICE);
}

TEST_F(Sharing, NodePath)
{
    uint32_t present = Plug("1-5");
    std::string path;
    core->GetDeviceNodePath(present, &path);
    // For bus id 1-5 the expected path pads the bus and device numbers to three digits.
    EXPECT_EQ(path, "/dev/bus/usb/001/005");

    uint32_t unreadable = Plug("1-6", "SN0006");
    // Without its devnum attribute the device number cannot be read, so the call must fail with
    // error 21 instead of giving a path.
    sysfs.Remove("1-6", "devnum");
    EXPECT_EQ(ErrorOf([&] { core->GetDeviceNodePath(unreadable, &path); }), 21u);

    core->ShareDevice(present, 0, false); // stays remembered when unplugged
    core->OnDeviceRemoved("1-5");
    // The unplugged record still exists, so this error differs from the ERROR_UNKNOWN_DEVICE
    // returned for an id that has no record.
    EXPECT_EQ(ErrorOf([&] { core->GetDeviceNodePath(present, &path); }), ERROR_DEVICE_NOT_PRESENT);
    EXPECT_EQ(ErrorOf([&] { core->GetDeviceNodePath(99, &path); }), ERROR_UNKNOWN_DEVICE);
}

// ---------------------------------------------------------------------------
// Device policy

TEST_F(Sharing, PolicyDecidesWhatMayBeShared)
{
    struct Case {
        const char* what;
        uint8_t mode;
        std::vector<DevicePolicyRule> rules;
        bool allowed;
    };
    DevicePolicyRule any; // no criteria: every device
    DevicePolicyRule portRule;
    portRule.flags = POLICY_FLAG_PORT;
    portRule.port = "1-1";
    DevicePolicyRule portPrefix = portRule;
    portPrefix.port = "1-"; // texts compare whole
    DevicePolicyRule classAndSerial;
    classAndSerial.flags = POLICY_FLAG_CLASS | POLICY_FLAG_SERIAL;
    classAndSerial.deviceClass = 3; // the first interface's class: the device's own is 0
    classAndSerial.serial = "SN0001";
    // Same criteria, but with a serial the plugged device does not have, so one failing criterion
    // must stop the whole rule from matching.
    DevicePolicyRule wrongSerial = classAndSerial;
    wrongSerial.serial = "SN0002";
    // Deny mode refuses what a rule matches, allow mode refuses what no rule matches, and disabled
    // allows regardless of the rules. In the last row the vendor rule misses, so the catch-all is
    // the first match and allows.
    const Case cases[] = {
        {"disabled", FILTER_MODE_DISABLED, {VendorRule(0x1234)}, true},
        {"deny the vendor", FILTER_MODE_DENY, {VendorRule(0x1234)}, false},
        {"deny another vendor", FILTER_MODE_DENY, {VendorRule(0x9999)}, true},
        {"allow the vendor", FILTER_MODE_ALLOW, {VendorRule(0x1234)}, true},
        {"allow another vendor", FILTER_MODE_ALLOW, {VendorRule(0x9999)}, false},
        {"allow with no rule", FILTER_MODE_ALLOW, {}, false},
        {"deny with no rule", FILTER_MODE_DENY, {}, true},
        {"deny everything", FILTER_MODE_DENY, {any}, false},
        {"deny the port", FILTER_MODE_DENY, {portRule}, false},
        {"a port prefix is no match", FILTER_MODE_DENY, {portPrefix}, true},
        {"all criteria must hold", FILTER_MODE_DENY, {wrongSerial}, true},
        {"class and serial hold", FILTER_MODE_DENY, {classAndSerial}, false},
        {"first matching rule decides", FILTER_MODE_ALLOW, {VendorRule(0x9999), any}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        // The device is plugged before the policy is set, so the refusal is decided when sharing
        // is requested.
        uint32_t id = Plug("1-1");
        core->SetDevicePolicy(c.mode, c.rules);
        uint32_t error = ErrorOf([&] { core->ShareDevice(id, 0, true); });
        // The record must carry DEVICE_FLAG_POLICY_REFUSED exactly when sharing was refused.
        EXPECT_EQ(error, c.allowed ? 0u : ERROR_POLICY_REFUSED);
        EXPECT_EQ((Record(id).flags & DEVICE_FLAG_POLICY_REFUSED) != 0, !c.allowed);
    }
}

TEST_F(Sharing, PolicyRulesReachTheDriverInOrder)
{
    // With automatic sharing on, the expected deny-mode order is: policy rules, then exclusions,
    // then a catch-all claim.
    core->SetAutoShareMode(1);
    uint32_t excluded = Plug("1-1", "SN0001");
    // The excluded device's serial must reappear as an instanceIdentity rule between the policy
    // rules and the catch-all.
    core->SetDeviceExcluded(excluded, true, false);
    core->SetDevicePolicy(FILTER_MODE_DENY, {VendorRule(0x1111), VendorRule(0x2222)});
    // ruleSets keeps every set given to the loader; back() is the one sent by the latest policy
    // change.
    std::vector<LoaderRule> rules = loader.ruleSets.back();
    ASSERT_EQ(rules.size(), 4u);
    // In deny mode each policy rule keeps its criteria flags and gains LOADER_RULE_LEAVE.
    EXPECT_EQ(rules[0].flags, POLICY_FLAG_VID | LOADER_RULE_LEAVE);
    EXPECT_EQ(rules[0].vendorId, 0x1111);
    EXPECT_EQ(rules[1].vendorId, 0x2222);
    EXPECT_EQ(rules[2].instanceIdentity, "SN0001") << "then the exclusions";
    EXPECT_EQ(rules[3].flags, LOADER_RULE_CLAIM) << "the catch-all last";

    // In allow mode the exclusion comes first, the policy rule becomes a claim, and the catch-all
    // becomes a leave.
    core->SetDevicePolicy(FILTER_MODE_ALLOW, {VendorRule(0x1111)});
    rules = loader.ruleSets.back();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].instanceIdentity, "SN0001");
    EXPECT_EQ(rules[1].flags, POLICY_FLAG_VID | LOADER_RULE_CLAIM);
    EXPECT_EQ(rules[2].flags, LOADER_RULE_LEAVE) << "allow mode: what no rule names stays local";
}

TEST_F(Sharing, PolicyChangeUnsharesWhatItNowRefuses)
{
    // Runs once with manual sharing and once with automatic sharing, because in each case the
    // device reaches the shared state by a different path.
    for (bool autoShare : {false, true}) {
        SCOPED_TRACE(autoShare ? "automatic sharing on" : "automatic sharing off");
        Make();
        if (autoShare)
            core->SetAutoShareMode(1);
        uint32_t refused = Plug("1-1", "SN0001");
        if (!autoShare)
            core->ShareDevice(refused, 0, false);
        // Reports the stub as attached, so the device has a stub to lose.
        core->OnStubAttached("1-1");
        ASSERT_TRUE(core->HasStub(refused));
        DevicePolicyRule serialRule;
        serialRule.flags = POLICY_FLAG_SERIAL;
        serialRule.serial = "SN0001";
        // A second device with another serial, which the serial rule must not touch.
        uint32_t kept = PlugShared("1-2", "SN0002");
        journal.Clear();

        core->SetDevicePolicy(FILTER_MODE_DENY, {serialRule});
        UsbDevice d = Record(refused);
        EXPECT_FALSE(core->HasStub(refused));
        EXPECT_EQ(d.state, DEVICE_STATE_PLUGGED);
        EXPECT_EQ(d.shareMode, SHARE_MODE_NONE) << "not left on the exclusion list";
        EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 1u);
        // The unshared event text is net.unshared(id,target,mode), with target and mode both 0
        // here.
        EXPECT_EQ(journal.Count("net.unshared(" + std::to_string(refused) + ",0,0)"), 1u);
        EXPECT_TRUE(core->HasStub(kept));
        EXPECT_EQ(LogCount("unshared by user"), 0u) << "not the user's unshare";
    }
}

TEST_F(Sharing, RefusedPolicyWritesKeepTheOldPolicy)
{
    // The policy that every refused write below must leave in place: deny, with one vendor rule
    // for 0x1234.
    core->SetDevicePolicy(FILTER_MODE_DENY, {VendorRule(0x1234)});
    DevicePolicyRule broken = VendorRule(0x9999);
    broken.serial = "a\nb";
    DevicePolicyRule brokenName = VendorRule(0x9999);
    brokenName.name = "line\r";
    struct Case {
        const char* what;
        uint8_t mode;
        std::vector<DevicePolicyRule> rules;
        bool driverAccepts;
        uint32_t error;
    };
    // The serial row puts the bad rule second, so every rule is checked and not only the first.
    // The last row passes the text checks and fails only because the loader refuses the rules.
    const Case cases[] = {
        {"mode 3", 3, {VendorRule(0x9999)}, true, ERROR_INVALID_PARAMETER},
        {"line break in a serial", FILTER_MODE_ALLOW, {VendorRule(0x9999), broken}, true, ERROR_INVALID_PARAMETER},
        {"line break in a name", FILTER_MODE_ALLOW, {brokenName}, true, ERROR_INVALID_PARAMETER},
        {"driver refuses the claim rules", FILTER_MODE_ALLOW, {VendorRule(0x9999)}, false, ERROR_DRIVER_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake loader's SetClaimRules returns claimRulesResult. It is set back to true right
        // away, so the reads and rows that follow are not affected.
        loader.claimRulesResult = c.driverAccepts;
        EXPECT_EQ(ErrorOf([&] { core->SetDevicePolicy(c.mode, c.rules); }), c.error);
        loader.claimRulesResult = true;
        uint8_t mode = 0;
        std::vector<DevicePolicyRule> rules;
        // The stored policy must still be the deny rule from before the loop, including after the
        // loader itself refused the new rules.
        core->GetDevicePolicy(&mode, &rules);
        EXPECT_EQ(mode, FILTER_MODE_DENY);
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].vendorId, 0x1234);
    }
}

// ---------------------------------------------------------------------------
// Shutdown

// A thread that holds the device mutex when shutdown begins (a handshake, the
// worker, a resolver result) finishes its step before the records are taken
// down under it.
TEST_F(Sharing, ShutdownWaitsForTheHolderOfTheDeviceMutex)
{
    PlugShared("1-1");
    CMutex* mutex = core->DeviceMutex();
    // The test takes the device mutex itself before destroying the core.
    ASSERT_EQ(mutex->Lock(-1), SYNC_OK);
    // Destroying the core on its own thread lets the test watch shutdown while it still holds the
    // mutex.
    std::thread shutdown([&] { core.reset(); });
    // Stopping the driver layer comes right before the devices are taken
    // down.
    ASSERT_TRUE(WaitFor([&] { return journal.Count("loader.Stop") == 1; }));
    // Long enough for a shutdown that ignores the holder to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // None of the teardown steps may have happened yet: no rebind, no stub stop request, no
    // shutdown log line.
    EXPECT_EQ(journal.Count("loader.Rebind"), 0u) << "shutdown took the device down under the holder";
    EXPECT_EQ(stubs.stops.load(), 0);
    EXPECT_EQ(LogCount("unshared due to service shutting down"), 0u);
    // Only after the release is the device taken down: exactly one rebind, one stop request and
    // one log line.
    mutex->Unlock();
    shutdown.join();
    EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 1u);
    EXPECT_EQ(stubs.stops.load(), 1);
    EXPECT_EQ(LogCount("unshared due to service shutting down"), 1u);
}

// ---------------------------------------------------------------------------
// Share, exclusion and the claim rules they give the driver

TEST_F(Sharing, ClaimRulesFollowShareAndExclusion)
{
    // Renders the latest rule set as identity:claim or identity:leave. The catch-all has an empty
    // identity, so it appears as ":leave" or ":claim".
    auto perDevice = [this] {
        std::vector<std::string> texts;
        for (const LoaderRule& r : loader.ruleSets.back())
            texts.push_back(r.instanceIdentity + ((r.flags & LOADER_RULE_CLAIM) ? ":claim" : ":leave"));
        return texts;
    };
    uint32_t id = Plug("1-1", "SN0001");
    core->ShareDevice(id, 0, true);
    // Sharing adds a claim for the device's identity ahead of the catch-all leave.
    EXPECT_EQ(perDevice(), (std::vector<std::string>{"SN0001:claim", ":leave"}));
    // The first rule's whole flag word is checked, not only the claim bit.
    EXPECT_EQ(loader.ruleSets.back()[0].flags, 0x10000003u | LOADER_RULE_CLAIM);
    core->OnStubAttached("1-1");
    ASSERT_TRUE(core->HasStub(id));

    // Excluding a shared device hands it back without the user's unshare
    // line, then writes the exclusion line.
    journal.Clear();
    core->SetDeviceExcluded(id, true, true);
    UsbDevice d = Record(id);
    EXPECT_EQ(d.shareMode, SHARE_MODE_EXCLUDED);
    EXPECT_EQ(d.state, DEVICE_STATE_PLUGGED);
    EXPECT_FALSE(core->HasStub(id));
    EXPECT_EQ(journal.Count("loader.Rebind(1-1)"), 1u);
    EXPECT_EQ(LogCount("USB device unshared by user"), 0u);
    EXPECT_EQ(LogCount("USB device added to exclusions by user (ACME Mouse;"), 1u);
    // The device's rule turns from claim to leave but stays in the set, because the device is now
    // excluded.
    EXPECT_EQ(perDevice(), (std::vector<std::string>{"SN0001:leave", ":leave"}));
    // While the device is excluded, sharing is refused with its own error.
    EXPECT_EQ(ErrorOf([&] { core->ShareDevice(id, 0, true); }), ERROR_ACCESS_DENIED_EXCLUDED);

    core->SetDeviceExcluded(id, false, true);
    // Removing the exclusion drops its rule entirely, leaving only the catch-all; a second removal
    // is reported as ERROR_ALREADY_INITIALIZED.
    EXPECT_EQ(perDevice(), std::vector<std::string>{":leave"});
    EXPECT_EQ(ErrorOf([&] { core->SetDeviceExcluded(id, false, true); }), ERROR_ALREADY_INITIALIZED);
}

TEST_F(Sharing, RememberedDevicesGoWhenNothingIsLeftToKeep)
{
    // Each row starts the core from stored settings holding one device that is not plugged, then
    // removes its share or its exclusion. The record must stay only when a nickname is still left
    // to keep.
    struct Case {
        const char* what;
        uint8_t shareKind;
        const char* nickname;
        bool unshare; // else taken off the exclusion list
        bool recordStays;
    };
    const Case cases[] = {
        {"unshared, no settings", SHARE_KIND_SHARED, "", true, false},
        {"unshared, with a nickname", SHARE_KIND_SHARED, "Printer", true, true},
        {"no longer excluded, no settings", SHARE_KIND_EXCLUDED, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfiguredDevice stored;
        stored.vendorId = 0x1234;
        stored.productId = 0x5678;
        stored.serial = "SN0001";
        stored.port = "1-1";
        stored.shareKind = c.shareKind;
        stored.name = "ACME Mouse";
        stored.nickname = c.nickname;
        StoredSettings settings;
        settings.devices = {stored};
        // Make with these settings loads the stored device, so the core begins with exactly one
        // record, in the not-plugged state.
        Make(settings);
        auto states = core->States();
        ASSERT_EQ(states.size(), 1u);
        // The id is read from States rather than assumed.
        uint32_t id = states.begin()->first;
        ASSERT_EQ(states[id], DEVICE_STATE_NOT_PLUGGED);
        if (c.unshare)
            core->UnshareDevice(id, true);
        else
            core->SetDeviceExcluded(id, false, true);
        // WithDevice returns whether a record exists, so it serves here as the presence check.
        EXPECT_EQ(core->WithDevice(id, [](UsbDevice*) {}), c.recordStays);
        EXPECT_TRUE(core->HasSlot(id)) << "the id stays with its identity";
        std::vector<DeviceInfo> devices;
        // CollectState must list no device in any row, whether the record was dropped or kept
        // hidden.
        core->CollectState(&devices, nullptr, nullptr);
        EXPECT_TRUE(devices.empty()) << "a record kept for its settings is hidden";
    }
}
