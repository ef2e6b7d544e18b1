// Sharing and the per-device settings of the server core: share, unshare
// and exclusion, automatic sharing, nickname, inactivity time-out, reset
// method, node path and descriptor block, the device policy, the quirks and
// the unsharing of every device at shutdown.
#include "calvixd/server/usbservercoreimpl.h"

#include <cerrno>
#include <cstring>

#include "calvixd/log/linetext.h"
#include "calvixd/server/usbservercorelimits.h"

namespace {

// SetDeviceResetMethod accepts methods 0 to 3 and refuses 4 and above; 0 also clears
// DEVICE_FLAG_RESET_MODE.
constexpr uint8_t RESET_MODE_LIMIT = 3;
// SetDeviceTimeout accepts at most 7200 seconds (two hours); 0 clears DEVICE_FLAG_TIMEOUT.
constexpr uint32_t TIMEOUT_LIMIT_SECONDS = 7200;
// SetDevicePolicy refuses any mode above FILTER_MODE_DENY.
constexpr uint8_t POLICY_MODE_LIMIT = FILTER_MODE_DENY;
// The node path's failure when "busnum" or "devnum" cannot be read.
constexpr uint32_t ERROR_NOT_READY = 21;

// A device-policy rule whose texts would break its line in the
// configuration file.
bool PolicyRuleHasControlCharacters(const DevicePolicyRule& rule)
{
    // One text with a control character in any of port, serial or name refuses the whole rule set
    // in SetDevicePolicy, not just this rule.
    return HasControlCharacters(rule.port) || HasControlCharacters(rule.serial) ||
           HasControlCharacters(rule.name);
}

} // namespace

// ---------------------------------------------------------------------------
// Whether to share, and the quirks (device mutex held)

bool CUsbServerCoreImpl::ShouldShare(UsbDevice* device)
{
    // The auto-shared flag is cleared first, so only the last branch sets it again. A device
    // refused by policy, excluded, or shared by the user always leaves without it.
    device->flags &= ~DEVICE_FLAG_AUTO_SHARED;
    // Policy and exclusion outrank both kinds of sharing: a user-shared device the policy refuses
    // is not shared.
    if (!PolicyAllows(device) || device->shareMode == SHARE_MODE_EXCLUDED)
        return false;
    // A user share wins over automatic sharing and is not marked as auto-shared.
    if (device->IsSharedByUser())
        return true;
    if (!m_autoShareOn)
        return false;
    // Marks a device shared only because automatic sharing is on. ShareDevice clears this flag
    // once the user shares it.
    device->flags |= DEVICE_FLAG_AUTO_SHARED;
    return true;
}

// The search is linear, and the first quirk whose vendor and product ids both match wins. With no
// match the result is 0, meaning no quirk flags.
uint32_t CUsbServerCoreImpl::GetQuirkFlags(uint16_t vendorId, uint16_t productId)
{
    for (const DeviceQuirk& quirk : m_quirks) {
        if (quirk.vendorId == vendorId && quirk.productId == productId)
            return quirk.flags;
    }
    return 0;
}

// DEVICE_RESET_MODE_UNSET, not 0, tells the caller that no quirk names a reset mode for this
// device.
uint8_t CUsbServerCoreImpl::GetQuirkResetMode(uint16_t vendorId, uint16_t productId)
{
    for (const DeviceQuirk& quirk : m_quirks) {
        if (quirk.vendorId == vendorId && quirk.productId == productId)
            return quirk.resetMode;
    }
    return DEVICE_RESET_MODE_UNSET;
}

// Only quirks with QUIRK_IGNORE_SERIAL reach the loader; the rest stay in the core. An empty list
// is still sent, so the loader's set is replaced either way. The result is the loader's own.
bool CUsbServerCoreImpl::SendQuirks()
{
    std::vector<LoaderQuirk> elements;
    for (const DeviceQuirk& quirk : m_quirks) {
        if (!(quirk.flags & QUIRK_IGNORE_SERIAL))
            continue;
        LoaderQuirk element;
        element.vendorId = quirk.vendorId;
        element.productId = quirk.productId;
        element.flags = quirk.flags;
        elements.push_back(element);
    }
    return m_loader->SetQuirks(elements);
}

// The wait is abortable on m_stop. Both a time-out and a stop throw ERROR_TIMEOUT, and the
// caller's vector is then left untouched.
void CUsbServerCoreImpl::GetQuirks(std::vector<DeviceQuirk>* quirks)
{
    CMutexGuard guard(&m_deviceMutex);
    if (guard.LockAbortable(&m_stop, LOCK_REQUEST_LONG_MS) != SYNC_OK)
        FailRequest(__LINE__, ERROR_TIMEOUT);
    *quirks = m_quirks;
}

// ---------------------------------------------------------------------------
// Sharing requests

void CUsbServerCoreImpl::SetAutoShareMode(uint32_t mode)
{
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    // Any nonzero mode turns automatic sharing on. For example, mode 2 sets m_autoShareOn to true
    // and stores 2, which the log below names "Enabled Until Restart".
    m_autoShareOn = mode != 0;
    m_autoShareMode = mode;
    // Indexed by mode; a mode of 3 or more prints "Unknown" instead of reading past the three
    // names.
    const char* names[] = {"Disabled", "Enabled", "Enabled Until Restart"};
    if (m_eventLog)
        m_eventLog->Print("Auto sharing mode changed to %s\n", mode < 3 ? names[mode] : "Unknown");
    // The loader rules are rebuilt under the lock so they match the new mode. The mutex is
    // released before the refusal is thrown, and the mode set above stays.
    bool ruled = BuildLoaderRules();
    guard.Unlock();
    if (!ruled)
        FailRequest(__LINE__, ERROR_DRIVER_REFUSED);
}

// Checks run in a fixed order, so a device that is both hidden and excluded reports
// ERROR_UNKNOWN_DEVICE. Every error is thrown as a heap pointer that the catch below logs and
// rethrows.
void CUsbServerCoreImpl::ShareDevice(uint32_t deviceId, uint32_t parameter, bool byUser)
{
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    // d may be null here. The catch tests it before printing the device's details.
    UsbDevice* d = FindDevice(deviceId);
    try {
        if (!d || d->IsHidden())
            FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
        if (d->IsSharedByUser())
            FailRequest(__LINE__, ERROR_ALREADY_INITIALIZED);
        if (d->shareMode == SHARE_MODE_EXCLUDED)
            FailRequest(__LINE__, ERROR_ACCESS_DENIED_EXCLUDED);
        // A device that is being deinitialized counts as absent, so it cannot be shared halfway
        // through being handed back.
        if (!d->IsPresent() || d->state == DEVICE_STATE_DEINITIALIZING)
            FailRequest(__LINE__, ERROR_DEVICE_NOT_PRESENT);
        if (!PolicyAllows(d))
            FailRequest(__LINE__, ERROR_POLICY_REFUSED);
        // A share the driver was not told of is no share: a retry must try
        // again rather than answer "already done".
        uint8_t previousMode = d->shareMode;
        // A parameter of 1 selects SHARE_MODE_USER_OPTION; any other value, 0 or 7 alike, selects
        // SHARE_MODE_USER.
        d->shareMode = parameter == 1 ? SHARE_MODE_USER_OPTION : SHARE_MODE_USER;
        // The rules carry the new mode. If the loader refuses them, the old mode is restored so
        // the model matches the driver.
        if (!BuildLoaderRules()) {
            d->shareMode = previousMode;
            FailRequest(__LINE__, ERROR_DRIVER_REFUSED);
        }
        // The device is now shared by the user, so ShouldShare's auto-shared mark no longer
        // applies.
        d->flags &= ~DEVICE_FLAG_AUTO_SHARED;
        // Only a plugged device is rebound to hand it to the stub driver. A device in any other
        // state keeps its state and only gets the new share mode.
        if (d->state == DEVICE_STATE_PLUGGED) {
            d->SetState(DEVICE_STATE_INITIALIZING, Now());
            // -ENODEV counts as done, since the device is gone. Any other negative result keeps
            // the share mode and throws ERROR_NEEDS_REPLUG, leaving the state at INITIALIZING.
            int result = m_loader->Rebind(d->port);
            if (result < 0 && result != -ENODEV) {
                if (byUser)
                    LogDevice("shared by user, but requires physical re-plug to complete sharing process", *d);
                throw new CExceptionEx(MODULE_USBSERVERCORE, __LINE__, ERROR_NEEDS_REPLUG);
            }
        }
        if (byUser)
            LogDevice("shared by user", *d);
    } catch (CExceptionEx* error) {
        // ERROR_NEEDS_REPLUG is not logged as a failure: the share is recorded, and a user request
        // has already logged the re-plug note.
        if (error->GetError() != ERROR_NEEDS_REPLUG && m_eventLog) {
            if (d)
                m_eventLog->Print("USB device sharing failed, error %d module 0x%04x line %d (%s; VID %04x; "
                                  "PID %04x; Serial %s; Port %s).\n",
                                  static_cast<int>(error->GetError()), error->GetModule(), error->GetLine(),
                                  d->name.c_str(), d->vendorId, d->productId, d->serial.c_str(), d->port.c_str());
            else
                m_eventLog->Print("USB device sharing failed, error %d module 0x%04x line %d.\n",
                                  static_cast<int>(error->GetError()), error->GetModule(), error->GetLine());
        }
        // Rethrows the same pointer. The caller deletes it, as the report lambda in
        // ApplyPolicyToDevices does.
        throw;
    }
}

// The caller holds the device mutex. exclude picks SHARE_MODE_EXCLUDED or SHARE_MODE_NONE.
// Detached stubs go into released, which the caller empties only after unlocking.
void CUsbServerCoreImpl::UnshareLocked(UsbDevice* d, bool exclude, bool log, StubList* released)
{
    // A device still being initialized is on its way to the stub driver: it
    // is shared as far as taking it back is concerned.
    if (!d->IsSharedByUser() && !d->stub && d->state != DEVICE_STATE_INITIALIZING)
        FailRequest(__LINE__, ERROR_ALREADY_INITIALIZED);
    // The mode changes before the rules are rebuilt, so the driver stops claiming the device
    // before it is rebound below.
    d->shareMode = exclude ? SHARE_MODE_EXCLUDED : SHARE_MODE_NONE;
    if (!BuildLoaderRules())
        FailRequest(__LINE__, ERROR_DRIVER_REFUSED);
    if (log)
        LogDevice("unshared by user", *d);
    uint32_t now = Now();
    // A pending client connection is dropped, and lastError records the cancellation for whoever
    // reads the device later.
    if (d->state == DEVICE_STATE_CONNECTING) {
        m_network->ReleaseConnection(d->clientConnectionId);
        d->lastError = CExceptionEx(MODULE_USBSERVERCORE, __LINE__, ERROR_CONNECTION_CANCELLED);
    }
    // The id and port are copied because the record, and with it d, may be destroyed in the
    // not-plugged branch.
    uint32_t id = d->id;
    std::string port = d->port;
    bool rebind = false;
    // There are three cases: a stub is detached and the device rebound; an unplugged record may be
    // forgotten; a device still initializing is rebound to stop the hand-over.
    if (d->stub) {
        d->SetState(DEVICE_STATE_DEINITIALIZING, now);
        d->ClearClientKind();
        DetachStub(d, released);
        rebind = true;
    } else if (d->state == DEVICE_STATE_NOT_PLUGGED) {
        if (d->CanForget()) {
            // Resetting the owner frees the record, so d is cleared. rebind stays false on this
            // path, so the code at the end never touches the freed record.
            m_devices[id].device.reset();
            d = nullptr;
        }
    } else if (d->state == DEVICE_STATE_INITIALIZING) {
        d->SetState(DEVICE_STATE_DEINITIALIZING, now);
        rebind = true;
    }
    // A reservation held for the device is released along with its connection.
    auto reservation = m_reservations.find(id);
    if (reservation != m_reservations.end()) {
        m_network->ReleaseConnection(reservation->second.connectionId);
        m_reservations.erase(reservation);
    }
    // The broadcast goes out before the rebind, so clients learn of the unshare even when the
    // rebind then throws ERROR_NEEDS_REPLUG.
    m_network->BroadcastDeviceUnshared(id, 0, DELIVER_ALL);
    if (rebind) {
        // -ENODEV counts as done. Any other failure leaves the device DEINITIALIZING and asks for
        // a re-plug.
        int result = m_loader->Rebind(port);
        if (result < 0 && result != -ENODEV)
            FailRequest(__LINE__, ERROR_NEEDS_REPLUG);
        d->SetState(DEVICE_STATE_PLUGGED, Now());
    }
}

// The device is excluded when automatic sharing is on. Otherwise ShouldShare would share it again
// automatically.
void CUsbServerCoreImpl::UnshareDevice(uint32_t deviceId, bool byUser)
{
    // released is declared before the guard, so on every path the mutex is released before the
    // stubs in it are destroyed.
    StubList released;
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    try {
        UsbDevice* d = FindDevice(deviceId);
        if (!d || d->IsHidden())
            FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
        UnshareLocked(d, m_autoShareOn, byUser, &released);
    } catch (CExceptionEx* error) {
        if (error->GetError() != ERROR_NEEDS_REPLUG && m_eventLog)
            m_eventLog->Print("USB device unsharing failed, error %d module 0x%04x line %d.\n",
                              static_cast<int>(error->GetError()), error->GetModule(), error->GetLine());
        // Unlocks before clearing, so stub teardown never runs under the device mutex.
        guard.Unlock();
        released.clear();
        throw;
    }
    guard.Unlock();
    released.clear();
}

void CUsbServerCoreImpl::SetDeviceExcluded(uint32_t deviceId, bool excluded, bool byUser)
{
    StubList released;
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    try {
        UsbDevice* d = FindDevice(deviceId);
        if (!d || d->IsHidden())
            FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
        if (excluded) {
            if (d->shareMode == SHARE_MODE_EXCLUDED)
                FailRequest(__LINE__, ERROR_ALREADY_INITIALIZED);
            // A device the stub driver holds or is about to hold must be
            // handed back, not only marked.
            if (d->stub || d->IsSharedByUser() || d->state == DEVICE_STATE_INITIALIZING) {
                // This inner catch only logs. The outer catch unlocks and frees the stubs before
                // the same pointer travels on.
                try {
                    UnshareLocked(d, true, false, &released);
                } catch (CExceptionEx* error) {
                    if (error->GetError() != ERROR_NEEDS_REPLUG && m_eventLog)
                        m_eventLog->Print("USB device unsharing failed, error %d module 0x%04x line %d.\n",
                                          static_cast<int>(error->GetError()), error->GetModule(),
                                          error->GetLine());
                    throw;
                }
                // The record is looked up again because UnshareLocked may have freed it. A null d
                // skips the log below.
                d = FindDevice(deviceId);
            } else {
                // A device the stub driver neither holds nor is about to hold only needs the mark.
                d->shareMode = SHARE_MODE_EXCLUDED;
            }
            if (byUser && d)
                LogDevice("added to exclusions by user", *d);
        } else {
            // Removing an exclusion the device does not have is an error, reported as
            // ERROR_ALREADY_INITIALIZED.
            if (d->shareMode != SHARE_MODE_EXCLUDED)
                FailRequest(__LINE__, ERROR_ALREADY_INITIALIZED);
            d->shareMode = SHARE_MODE_NONE;
            if (byUser)
                LogDevice("removed from exclusions by user", *d);
            // Once its exclusion is gone, an absent record that CanForget is dropped. d is not
            // used after this.
            if (!d->IsPresent() && d->CanForget())
                m_devices[deviceId].device.reset();
        }
        // Rules are rebuilt for both branches. A refusal is thrown after the model has already
        // changed.
        if (!BuildLoaderRules())
            FailRequest(__LINE__, ERROR_DRIVER_REFUSED);
    } catch (CExceptionEx*) {
        guard.Unlock();
        released.clear();
        throw;
    }
    guard.Unlock();
    released.clear();
}

// ---------------------------------------------------------------------------
// Per-device settings

void CUsbServerCoreImpl::SetDeviceNickname(uint32_t deviceId, const std::string& nickname)
{
    // The nickname is checked before locking, so a bad nickname costs no mutex wait.
    if (HasControlCharacters(nickname))
        FailRequest(__LINE__, ERROR_INVALID_PARAMETER);
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    // Hidden records keep settings too: a nickname may be given to a device
    // that is not plugged in.
    UsbDevice* d = FindDevice(deviceId);
    if (!d)
        FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
    // An unchanged nickname sends, saves and notifies nothing.
    if (d->nickname == nickname)
        return;
    d->nickname = nickname;
    // An empty nickname clears DEVICE_FLAG_NICKNAME; any other sets it.
    if (nickname.empty())
        d->flags &= ~DEVICE_FLAG_NICKNAME;
    else
        d->flags |= DEVICE_FLAG_NICKNAME;
    // Clients are told while the lock is held. Saving and listeners follow only after the mutex is
    // released.
    m_network->SendDeviceNickname(deviceId, nickname);
    guard.Unlock();
    m_owner->SaveConfig();
    NotifyListeners();
}

void CUsbServerCoreImpl::SetDeviceResetMethod(uint32_t deviceId, uint32_t method)
{
    // Method 4 or above is refused before any lock is taken.
    if (method > RESET_MODE_LIMIT)
        FailRequest(__LINE__, ERROR_INVALID_PARAMETER);
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    UsbDevice* d = FindDevice(deviceId);
    if (!d)
        FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
    d->resetMode = static_cast<uint8_t>(method);
    if (method != 0)
        d->flags |= DEVICE_FLAG_RESET_MODE;
    else
        d->flags &= ~DEVICE_FLAG_RESET_MODE;
    // A stub already in place takes the new mode at once.
    if (d->stub)
        d->stub->SetResetMode(d->resetMode);
    guard.Unlock();
    // Not saved: after a restart the quirk or the default applies again.
    NotifyListeners();
}

void CUsbServerCoreImpl::SetDeviceTimeout(uint32_t deviceId, uint32_t seconds)
{
    // 7201 seconds or more is refused before locking; 7200 is accepted.
    if (seconds > TIMEOUT_LIMIT_SECONDS)
        FailRequest(__LINE__, ERROR_INVALID_PARAMETER);
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    UsbDevice* d = FindDevice(deviceId);
    if (!d)
        FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
    d->timeout = seconds;
    if (seconds != 0)
        d->flags |= DEVICE_FLAG_TIMEOUT;
    else
        d->flags &= ~DEVICE_FLAG_TIMEOUT;
    // A live stub gets the new time-out at once. Unlike the reset method, the value is saved to
    // the configuration.
    if (d->stub)
        d->stub->SetInactivityTimeout(seconds);
    guard.Unlock();
    m_owner->SaveConfig();
    NotifyListeners();
}

void CUsbServerCoreImpl::GetDeviceNodePath(uint32_t deviceId, std::string* path)
{
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    UsbDevice* d = FindDevice(deviceId);
    if (!d || d->IsHidden())
        FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
    if (!d->IsPresent())
        FailRequest(__LINE__, ERROR_DEVICE_NOT_PRESENT);
    // A port whose node path sysfs cannot give fails with ERROR_NOT_READY.
    if (!m_sysfs->GetNodePath(d->port, path))
        FailRequest(__LINE__, ERROR_NOT_READY);
}

// The descriptor block is fetched from the loader at most once per record, then served from the
// copy kept on the device.
void CUsbServerCoreImpl::GetDeviceData(uint32_t deviceId, std::vector<uint8_t>* block)
{
    if (!block)
        FailRequest(__LINE__, ERROR_INVALID_PARAMETER);
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    UsbDevice* d = FindDevice(deviceId);
    if (!d || d->IsHidden())
        FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
    if (!d->IsPresent())
        FailRequest(__LINE__, ERROR_DEVICE_NOT_PRESENT);
    if (d->descriptors.empty()) {
        std::vector<uint8_t> fetched;
        // A negative result is a negated errno. Its positive value becomes the error, so -5 is
        // reported as error 5.
        int result = m_loader->GetDescriptors(d->port, &fetched);
        if (result < 0)
            FailRequest(__LINE__, static_cast<uint32_t>(-result));
        // The driver's block is trusted only when its own total length
        // agrees with what was actually returned.
        if (DescriptorBlockLength(fetched.data(), fetched.size()) == 0)
            FailRequest(__LINE__, EPROTO);
        // Kept on the record, so later calls skip the driver until the record's descriptors are
        // emptied again.
        d->descriptors = std::move(fetched);
    }
    *block = d->descriptors;
}

// ---------------------------------------------------------------------------
// Device policy

void CUsbServerCoreImpl::GetDevicePolicy(uint8_t* mode, std::vector<DevicePolicyRule>* rules)
{
    // The mode and the rules are read under one lock, so they always come from the same policy.
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    *mode = m_policyMode;
    *rules = m_policyRules;
}

// The mode and every rule are validated before locking, so invalid input never waits for the
// mutex.
void CUsbServerCoreImpl::SetDevicePolicy(uint8_t mode, const std::vector<DevicePolicyRule>& rules)
{
    if (mode > POLICY_MODE_LIMIT)
        FailRequest(__LINE__, ERROR_INVALID_PARAMETER);
    for (const DevicePolicyRule& rule : rules) {
        if (PolicyRuleHasControlCharacters(rule))
            FailRequest(__LINE__, ERROR_INVALID_PARAMETER);
    }
    // Copied before the lock: a copy that fails leaves the old policy whole.
    std::vector<DevicePolicyRule> fresh(rules);
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    uint8_t oldMode = m_policyMode;
    // After the swap, fresh holds the old rules, ready for the rollback below.
    m_policyRules.swap(fresh);
    m_policyMode = mode;
    if (!BuildLoaderRules()) {
        // The driver kept the rules of the old policy: so does the model.
        m_policyRules.swap(fresh);
        m_policyMode = oldMode;
        // The rollback happens under the lock, which is released before the refusal is thrown.
        guard.Unlock();
        FailRequest(__LINE__, ERROR_DRIVER_REFUSED);
    }
    guard.Unlock();
    // Called after unlocking because it takes the mutex itself, and UnshareDevice takes it again
    // for each device.
    ApplyPolicyToDevices();
}

// It works in two phases. Ids are collected under the mutex; then each device goes through the
// public requests, which lock for themselves and log on their own.
void CUsbServerCoreImpl::ApplyPolicyToDevices()
{
    std::vector<uint32_t> refused;
    std::vector<uint32_t> reincluded;
    {
        // Not abortable: a policy change made must reach the devices.
        CMutexGuard guard(&m_deviceMutex);
        // A plain timed Lock rather than an abortable one. On a time-out the failure is logged and
        // no device is touched.
        if (guard.Lock(LOCK_REQUEST_LONG_MS) != SYNC_OK) {
            LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
            return;
        }
        for (auto& entry : m_devices) {
            UsbDevice* d = entry.second.device.get();
            // Skips empty slots, allowed devices, and devices neither held by a stub nor shared by
            // the user.
            if (!d || PolicyAllows(d) || !(d->stub || d->IsSharedByUser()))
                continue;
            refused.push_back(entry.first);
            // The unshare puts an auto-shared device on the exclusion list;
            // the policy, not the user, refused it, so it comes off again.
            if (m_autoShareOn)
                reincluded.push_back(entry.first);
        }
    }
    // Logs and deletes each thrown record, so one device's failure does not stop the rest.
    auto report = [this](CExceptionEx* error) {
        LogDebug(error->GetModule(), error->GetLine(), error->GetError());
        delete error;
    };
    for (uint32_t id : refused) {
        try {
            // byUser is false, so UnshareDevice writes no "unshared by user" line.
            UnshareDevice(id, false);
        } catch (CExceptionEx* error) {
            report(error);
        }
    }
    for (uint32_t id : reincluded) {
        try {
            // Runs only after all unshares, since the exclusion to be removed is added by
            // UnshareDevice.
            SetDeviceExcluded(id, false, false);
        } catch (CExceptionEx* error) {
            report(error);
        }
    }
}

// ---------------------------------------------------------------------------
// Shutdown

void CUsbServerCoreImpl::UnshareAllOnShutdown()
{
    // The loader's claim rules and quirks are cleared before any device is handed back.
    m_loader->ClearClaimRules();
    m_loader->ClearQuirks();
    StubList released;
    // Every other thread's abortable wait for the mutex has ended; one that
    // holds it finishes its step first.
    CMutexGuard guard(&m_deviceMutex);
    // LOCK_NO_LIMIT waits without a time-out, because shutdown must get the mutex.
    guard.Lock(LOCK_NO_LIMIT);
    uint32_t now = Now();
    for (auto& entry : m_reservations)
        m_network->ReleaseConnection(entry.second.connectionId);
    m_reservations.clear();
    for (auto& entry : m_devices) {
        UsbDevice* d = entry.second.device.get();
        // Pending connections are cancelled first, and their devices fall back to SHARED with the
        // cancellation recorded.
        if (d && d->state == DEVICE_STATE_CONNECTING) {
            m_network->ReleaseConnection(d->clientConnectionId);
            d->SetState(DEVICE_STATE_SHARED, now);
            d->ClearClientKind();
            d->lastError = CExceptionEx(MODULE_USBSERVERCORE, __LINE__, ERROR_CONNECTION_CANCELLED);
        }
    }
    // A second pass hands every stub-held device back. A failed rebind here throws nothing, so one
    // device cannot stop the others.
    for (auto& entry : m_devices) {
        UsbDevice* d = entry.second.device.get();
        if (!d || !d->stub)
            continue;
        d->SetState(DEVICE_STATE_DEINITIALIZING, now);
        d->ClearClientKind();
        DetachStub(d, &released);
        LogDevice("unshared due to service shutting down", *d);
        int result = m_loader->Rebind(d->port);
        // A rebind that fails with anything other than -ENODEV leaves the device DEINITIALIZING.
        if (result >= 0 || result == -ENODEV)
            d->SetState(DEVICE_STATE_PLUGGED, Now());
    }
    // The mutex is released before the collected stubs are destroyed.
    guard.Unlock();
    released.clear();
}
