// Address rules, IP filters, device ACLs and the device policy's matching:
// who may connect at all, who may use one device, and which devices may be
// shared. Host-name rules are kept resolved through the resolver client.
#include "calvixd/server/usbservercoreimpl.h"

#include <strings.h>

#include <cassert>
#include <new>

#include "calvixd/log/linetext.h"
#include "calvixd/server/usbservercorelimits.h"

namespace {

// Gives the word written to the event log for a filter mode; a value other than the three known
// modes gives "Unknown".
const char* FilterModeName(uint8_t mode)
{
    switch (mode) {
    case FILTER_MODE_DISABLED:
        return "Disabled";
    case FILTER_MODE_ALLOW:
        return "Allow";
    case FILTER_MODE_DENY:
        return "Deny";
    default:
        return "Unknown";
    }
}

// Whether a mode admits a client that did or did not match a rule.
bool ModeAdmits(uint8_t mode, bool matched)
{
    // Allow admits only a client that matched, Deny only one that did not, and Disabled or any
    // other value admits everyone; for example Deny with a matching rule gives false.
    if (mode == FILTER_MODE_ALLOW)
        return matched;
    if (mode == FILTER_MODE_DENY)
        return !matched;
    return true;
}

// Display texts come from AddressRuleDisplayText over the stored text and the parsed rule
// together, so a host rule can show addresses that are kept only in its rule.
std::vector<std::string> DisplayTexts(const std::vector<AddressRuleEntry>& rules)
{
    std::vector<std::string> texts;
    for (const AddressRuleEntry& entry : rules)
        texts.push_back(AddressRuleDisplayText(entry.text, entry.rule));
    return texts;
}

// Copies only the parsed rules, in list order, into the form the network server's SetIpFilters
// takes.
std::vector<AddressRule> ParsedRules(const std::vector<IpFilterRuleEntry>& rules)
{
    std::vector<AddressRule> parsed;
    for (const IpFilterRuleEntry& entry : rules)
        parsed.push_back(entry.rule);
    return parsed;
}

// The checks every rule list gets before it is applied: mode 0 to 2, no
// control characters, every text a valid rule.
bool AcceptableList(uint8_t mode, const std::vector<std::string>& texts, std::vector<AddressRuleEntry>* parsed,
                    bool (*validate)(const std::vector<std::string>&, std::vector<AddressRuleEntry>*))
{
    if (mode > FILTER_MODE_DENY)
        return false;
    for (const std::string& text : texts) {
        // The control-character check runs over every text before any is parsed, so one bad text
        // rejects the whole list.
        if (HasControlCharacters(text))
            return false;
    }
    // The validator still fills `parsed` when it returns false; the false result alone is what
    // rejects the list.
    return validate(texts, parsed);
}

} // namespace

// ---------------------------------------------------------------------------
// Rule texts

bool CUsbServerCoreImpl::ParseAddress(const std::string* text, AddressRule* rule)
{
    // The assert checks the pointers only in debug builds; release builds dereference them
    // directly.
    assert(text && rule);
    return ParseAddressRule(*text, rule);
}

// Each text gets an entry, parsed or not, so the output keeps one entry per input text in input
// order; the result is false if any text failed. SetIpFilters and SetDeviceAcl reject on false,
// while ApplyIpFilters and ApplyDevicePolicyAndAcls ignore it.
bool CUsbServerCoreImpl::ValidateRules(const std::vector<std::string>& texts, std::vector<AddressRuleEntry>* rules)
{
    bool valid = true;
    for (const std::string& text : texts) {
        AddressRuleEntry entry;
        if (!ParseAddress(&text, &entry.rule))
            valid = false;
        // The addresses of a host rule live in the rule only.
        entry.text = entry.rule.kind == ADDRESS_RULE_HOST ? StripAddressList(text) : text;
        rules->push_back(std::move(entry));
    }
    return valid;
}

void CUsbServerCoreImpl::ReplaceWatchedHosts(const std::vector<AddressRuleEntry>& old,
                                              std::vector<AddressRuleEntry>* fresh)
{
    // Example: the old list and the fresh list both name host A, whose count is 1; the loop raises
    // it to 2, the second loop lowers it to 1, and the resolver is not asked to unwatch A.
    for (AddressRuleEntry& entry : *fresh) {
        if (entry.rule.kind != ADDRESS_RULE_HOST)
            continue;
        // The first old host rule with the same name, compared exactly, supplies its resolved set,
        // so the new rule matches at once instead of waiting for the resolver.
        for (const AddressRuleEntry& before : old) {
            if (before.rule.kind == ADDRESS_RULE_HOST && before.rule.host == entry.rule.host) {
                entry.rule.resolved = before.rule.resolved;
                break;
            }
        }
        WatchHost(entry.rule.host);
    }
    // Watched first, unwatched second: a name in both lists stays watched.
    for (const AddressRuleEntry& before : old) {
        if (before.rule.kind == ADDRESS_RULE_HOST)
            UnwatchHost(before.rule.host);
    }
}

// Counts the users of each name under m_watchLock; the resolver is asked to watch only on the
// change from 0 to 1, so one name in the IP filters and in several device ACLs shares one watch.
void CUsbServerCoreImpl::WatchHost(const std::string& host)
{
    std::lock_guard<std::mutex> hold(m_watchLock);
    if (++m_watchCounts[host] == 1)
        m_resolverClient->WatchName(host);
}

// A name with no count is ignored; the resolver is told to unwatch only when the count reaches
// zero, and the entry is erased so that a later WatchHost starts again at 1.
void CUsbServerCoreImpl::UnwatchHost(const std::string& host)
{
    std::lock_guard<std::mutex> hold(m_watchLock);
    auto entry = m_watchCounts.find(host);
    if (entry == m_watchCounts.end() || --entry->second > 0)
        return;
    m_watchCounts.erase(entry);
    m_resolverClient->UnwatchName(host);
}

// Takes one watch for each host rule already installed; Start calls it last because ApplyIpFilters
// and ApplyDevicePolicyAndAcls install rules without watching. The device mutex is released before
// the IP filter mutex is taken, and a timeout on the device lock skips only the ACL hosts.
void CUsbServerCoreImpl::WatchHostRules()
{
    {
        CMutexGuard guard(&m_deviceMutex);
        if (guard.LockAbortable(&m_stop, LOCK_REQUEST_LONG_MS) == SYNC_OK) {
            for (const auto& entry : m_devices) {
                const UsbDevice* d = entry.second.device.get();
                // A slot without a device record iterates over an empty temporary list.
                for (const AclRuleEntry& rule : d ? d->aclRules : std::vector<AclRuleEntry>()) {
                    if (rule.rule.kind == ADDRESS_RULE_HOST)
                        WatchHost(rule.rule.host);
                }
            }
        } else {
            LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
        }
    }
    CMutexGuard guard(&m_ipFilterMutex);
    if (guard.LockAbortable(&m_stop, LOCK_REQUEST_LONG_MS) != SYNC_OK) {
        LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
        return;
    }
    for (const IpFilterRuleEntry& rule : m_ipFilterRules) {
        if (rule.rule.kind == ADDRESS_RULE_HOST)
            WatchHost(rule.rule.host);
    }
}

// ---------------------------------------------------------------------------
// IP filters

void CUsbServerCoreImpl::GetIpFilters(uint8_t* mode, std::vector<std::string>* rules)
{
    // A lock that times out or is aborted by m_stop ends the request with ERROR_TIMEOUT.
    CMutexGuard guard(&m_ipFilterMutex);
    if (guard.LockAbortable(&m_stop, LOCK_REQUEST_LONG_MS) != SYNC_OK)
        FailRequest(__LINE__, ERROR_TIMEOUT);
    try {
        *rules = DisplayTexts(m_ipFilterRules);
    } catch (std::bad_alloc&) {
        // Running out of memory while building the display texts ends the request before the mode
        // is written.
        FailRequest(__LINE__, ERROR_NOT_ENOUGH_MEMORY);
    }
    *mode = m_ipFilterMode;
}

// Appends the stored texts, in which host rules have no address list, for the configuration file
// rather than the display texts.
void CUsbServerCoreImpl::CollectIpFilters(uint8_t* mode, std::vector<std::string>* rules)
{
    CMutexAutoGuard guard(&m_ipFilterMutex, &m_stop, LOCK_REQUEST_LONG_MS);
    *mode = m_ipFilterMode;
    for (const IpFilterRuleEntry& entry : m_ipFilterRules)
        rules->push_back(entry.text);
}

// The list is checked and parsed before the lock is taken, so a rejected list changes nothing and
// parsing does not hold up CheckIpFilters.
void CUsbServerCoreImpl::SetIpFilters(uint8_t mode, const std::vector<std::string>& rules)
{
    std::vector<IpFilterRuleEntry> fresh;
    if (!AcceptableList(mode, rules, &fresh, ValidateRules))
        FailRequest(__LINE__, ERROR_INVALID_PARAMETER);
    CMutexGuard guard(&m_ipFilterMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    ReplaceWatchedHosts(m_ipFilterRules, &fresh);
    // After the swap `fresh` holds the old rules, which are destroyed on return.
    m_ipFilterRules.swap(fresh);
    m_ipFilterMode = mode;
    // Disabled too: sessions apply the mode the network server holds, and
    // an older one would keep refusing clients.
    m_network->SetIpFilters(mode, ParsedRules(m_ipFilterRules));
    // The event log line is written after the lock is released.
    guard.Unlock();
    if (m_eventLog)
        m_eventLog->Print("IP filters modified\n");
}

// Startup path: invalid texts are installed as parsed and the mode is not range-checked; host
// watches are taken later by WatchHostRules at the end of Start.
void CUsbServerCoreImpl::ApplyIpFilters(uint8_t mode, const std::vector<std::string>& texts)
{
    std::vector<IpFilterRuleEntry> rules;
    ValidateRules(texts, &rules);
    CMutexAutoGuard guard(&m_ipFilterMutex, &m_stop, LOCK_REQUEST_LONG_MS);
    m_ipFilterMode = mode;
    m_ipFilterRules.swap(rules);
    m_network->SetIpFilters(m_ipFilterMode, ParsedRules(m_ipFilterRules));
}

// An unchanged mode returns without updating the network server or writing the log; the mode is
// not range-checked here.
void CUsbServerCoreImpl::SetIpFilterMode(uint8_t mode)
{
    CMutexGuard guard(&m_ipFilterMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    if (mode == m_ipFilterMode)
        return;
    m_ipFilterMode = mode;
    m_network->SetIpFilters(mode, ParsedRules(m_ipFilterRules));
    guard.Unlock();
    if (m_eventLog)
        m_eventLog->Print("IP Filters mode changed to %s\n", FilterModeName(mode));
}

bool CUsbServerCoreImpl::CheckIpFilters(const ADDRESS& client)
{
    // Loopback clients, in their unmapped form, pass before any lock is taken.
    ADDRESS address = UnmapAddress(client);
    if (address.IsLoopback())
        return true;
    CMutexGuard guard(&m_ipFilterMutex);
    // A client is never kept out because the filters were busy.
    if (guard.LockAbortable(&m_stop, LOCK_REQUEST_LONG_MS) != SYNC_OK)
        return true;
    if (m_ipFilterMode == FILTER_MODE_DISABLED)
        return true;
    bool matched = false;
    for (const IpFilterRuleEntry& entry : m_ipFilterRules) {
        // Only addresses count here: the client's name is not known yet.
        if (AddressRuleMatches(entry.rule, address, std::string())) {
            matched = true;
            break;
        }
    }
    // Example: mode Allow with an empty rule list matches nothing, so every client that is not
    // loopback is refused.
    return ModeAdmits(m_ipFilterMode, matched);
}

// Called through OnNameResolved; only rules whose resolved set differs are updated, the network
// server gets the list only when one changed, and the result tells the caller whether to notify
// listeners.
bool CUsbServerCoreImpl::UpdateIpFilterHosts(const std::string& host, const std::set<ADDRESS>& addresses)
{
    CMutexAutoGuard guard(&m_ipFilterMutex, &m_stop, LOCK_REQUEST_LONG_MS);
    bool changed = false;
    // Every rule of the name: a list may name one host more than once.
    for (IpFilterRuleEntry& entry : m_ipFilterRules) {
        if (entry.rule.kind == ADDRESS_RULE_HOST && entry.rule.host == host && entry.rule.resolved != addresses) {
            entry.rule.resolved = addresses;
            changed = true;
        }
    }
    if (changed)
        m_network->SetIpFilters(m_ipFilterMode, ParsedRules(m_ipFilterRules));
    return changed;
}

// ---------------------------------------------------------------------------
// Device ACLs

void CUsbServerCoreImpl::GetDeviceAcl(uint32_t deviceId, uint8_t* mode, std::vector<std::string>* rules)
{
    // A slot without a device record is reported as an unknown device just like an unknown id,
    // since FindDevice returns null for both.
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    UsbDevice* d = FindDevice(deviceId);
    if (!d)
        FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
    *rules = DisplayTexts(d->aclRules);
    *mode = d->aclMode;
}

// DEVICE_FLAG_ACL follows whether the mode is other than Disabled, and RecheckDeviceAcl then
// applies the new list to the current client, any reservation and the device's announcements.
void CUsbServerCoreImpl::SetDeviceAcl(uint32_t deviceId, uint8_t mode, const std::vector<std::string>& rules)
{
    std::vector<AclRuleEntry> fresh;
    if (!AcceptableList(mode, rules, &fresh, ValidateRules))
        FailRequest(__LINE__, ERROR_INVALID_PARAMETER);
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    UsbDevice* d = FindDevice(deviceId);
    if (!d)
        FailRequest(__LINE__, ERROR_UNKNOWN_DEVICE);
    ReplaceWatchedHosts(d->aclRules, &fresh);
    d->aclRules.swap(fresh);
    d->aclMode = mode;
    if (mode != FILTER_MODE_DISABLED)
        d->flags |= DEVICE_FLAG_ACL;
    else
        d->flags &= ~DEVICE_FLAG_ACL;
    RecheckDeviceAcl(d);
}

// Called with the device mutex held; a host rule matches either by its resolved addresses or,
// failing that, by the client's reverse-resolved name compared case-insensitively, and an empty
// name on either side never matches by name.
bool CUsbServerCoreImpl::CheckDeviceAcl(UsbDevice* d, const ADDRESS& client, const std::string& clientName)
{
    ADDRESS address = UnmapAddress(client);
    if (address.IsLoopback() || d->aclMode == FILTER_MODE_DISABLED)
        return true;
    bool matched = false;
    for (const AclRuleEntry& entry : d->aclRules) {
        if (AddressRuleMatches(entry.rule, address, std::string())) {
            matched = true;
            break;
        }
        // The client's reverse-resolved name answers for a host whose
        // addresses are not known (or not current) yet; they are asked for
        // again so that the set catches up.
        if (entry.rule.kind == ADDRESS_RULE_HOST && !clientName.empty() && !entry.rule.host.empty() &&
            strcasecmp(entry.rule.host.c_str(), clientName.c_str()) == 0) {
            if (m_resolverClient)
                m_resolverClient->ResolveName(entry.rule.host);
            matched = true;
            break;
        }
    }
    return ModeAdmits(d->aclMode, matched);
}

// Called with the device mutex held, after the device's ACL changed: it cancels a connecting
// client, drops a reservation and stops a stub whose client the ACL now refuses, and announces the
// device again when it is free to be taken.
void CUsbServerCoreImpl::RecheckDeviceAcl(UsbDevice* d)
{
    // The name is fetched once from the network server and kept on the device, where later checks
    // and CollectState reuse it.
    if (d->HasClient() && d->clientName.empty())
        d->clientName = m_network->GetConnectionName(d->clientConnectionId);
    // A refused connecting client leaves the device in the Shared state, so the last branch below
    // announces it as available unless it is reserved.
    if (d->state == DEVICE_STATE_CONNECTING && d->clientAddress.IsValid() &&
        !CheckDeviceAcl(d, d->clientAddress, d->clientName)) {
        m_network->ReleaseConnection(d->clientConnectionId);
        d->SetState(DEVICE_STATE_SHARED, Now());
        d->ClearClientKind();
        d->lastError = CExceptionEx(MODULE_USBSERVERCORE, __LINE__, ERROR_CONNECTION_CANCELLED);
    }
    auto reservation = m_reservations.find(d->id);
    if (reservation != m_reservations.end()) {
        PendingConnection& r = reservation->second;
        if (r.clientName.empty())
            r.clientName = m_network->GetConnectionName(r.connectionId);
        if (r.address.IsValid() && !CheckDeviceAcl(d, r.address, r.clientName)) {
            m_network->ReleaseConnection(r.connectionId);
            m_reservations.erase(reservation);
        }
    }
    // Read after the reservation may have been erased, so a reservation that was just dropped lets
    // the device be announced.
    bool reserved = m_reservations.count(d->id) != 0;
    if (d->state == DEVICE_STATE_IN_USE || d->state == DEVICE_STATE_INACTIVE) {
        if (d->clientAddress.IsValid() && !CheckDeviceAcl(d, d->clientAddress, d->clientName)) {
            // Only a stop is requested; this method does not change the device's state.
            if (d->stub)
                d->stub->RequestStop();
        } else if (d->state == DEVICE_STATE_INACTIVE && !reserved) {
            m_network->BroadcastDeviceInactive(*d, 0, DELIVER_ALL);
        }
    } else if (d->state == DEVICE_STATE_SHARED && !reserved) {
        m_network->BroadcastDeviceAvailable(*d, 0, DELIVER_ALL);
    }
}

// Updates host rules in every device's ACL and rechecks only the devices whose rules changed; any
// change makes the result true.
bool CUsbServerCoreImpl::UpdateAclHosts(const std::string& host, const std::set<ADDRESS>& addresses)
{
    CMutexAutoGuard guard(&m_deviceMutex, &m_stop, LOCK_REQUEST_LONG_MS);
    bool anyChanged = false;
    for (auto& slot : m_devices) {
        UsbDevice* d = slot.second.device.get();
        if (!d)
            continue;
        bool changed = false;
        for (AclRuleEntry& entry : d->aclRules) {
            if (entry.rule.kind == ADDRESS_RULE_HOST && entry.rule.host == host && entry.rule.resolved != addresses) {
                entry.rule.resolved = addresses;
                changed = true;
            }
        }
        if (changed)
            RecheckDeviceAcl(d);
        anyChanged = anyChanged || changed;
    }
    return anyChanged;
}

// Resolver callback: the two update methods are called through member pointers, and an exception
// from one is logged and swallowed so the other still runs. A thrown CExceptionEx pointer is
// deleted here, any other exception is logged as out of memory, and listeners are notified once if
// either list changed.
void CUsbServerCoreImpl::OnNameResolved(const std::string& host, const std::set<ADDRESS>& addresses)
{
    bool changed = false;
    // Each list on its own: a lock that is not had skips only that list.
    for (auto update : {&CUsbServerCoreImpl::UpdateIpFilterHosts, &CUsbServerCoreImpl::UpdateAclHosts}) {
        try {
            if ((this->*update)(host, addresses))
                changed = true;
        } catch (CExceptionEx* error) {
            LogDebug(error->GetModule(), error->GetLine(), error->GetError());
            delete error;
        } catch (CMutexAutoGuardException&) {
            LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
        } catch (...) {
            LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    if (changed)
        NotifyListeners();
}

// ---------------------------------------------------------------------------
// Device policy (device mutex held)

bool CUsbServerCoreImpl::PolicyAllows(UsbDevice* d)
{
    d->flags &= ~DEVICE_FLAG_POLICY_REFUSED;
    if (m_policyMode == FILTER_MODE_DISABLED)
        return true;
    bool matched = false;
    // A rule matches when every criterion its flags select equals the device's field, and the
    // first match ends the search; for example a rule selecting VID and PID skips a device with
    // the same vendor but another product.
    for (const DevicePolicyRule& rule : m_policyRules) {
        // A rule without criteria matches every device.
        if (((rule.flags & POLICY_FLAG_VID) && rule.vendorId != d->vendorId) ||
            ((rule.flags & POLICY_FLAG_PID) && rule.productId != d->productId) ||
            ((rule.flags & POLICY_FLAG_CLASS) && rule.deviceClass != d->deviceClass) ||
            ((rule.flags & POLICY_FLAG_SUBCLASS) && rule.subClass != d->subClass) ||
            ((rule.flags & POLICY_FLAG_PROTOCOL) && rule.protocol != d->protocol) ||
            ((rule.flags & POLICY_FLAG_PORT) && rule.port != d->port) ||
            ((rule.flags & POLICY_FLAG_SERIAL) && rule.serial != d->serial))
            continue;
        matched = true;
        break;
    }
    // Example: Deny mode with a matching rule makes allowed false and sets
    // DEVICE_FLAG_POLICY_REFUSED on the device.
    bool allowed = ModeAdmits(m_policyMode, matched);
    if (!allowed)
        d->flags |= DEVICE_FLAG_POLICY_REFUSED;
    return allowed;
}

void CUsbServerCoreImpl::CollectDeviceAcls(std::map<uint32_t, uint8_t>* modes,
                                           std::map<uint32_t, std::vector<std::string>>* rules)
{
    // Uses the short lock limit; every device with a record gets a mode entry, even a Disabled one
    // with no rules.
    CMutexAutoGuard guard(&m_deviceMutex, &m_stop, LOCK_REQUEST_SHORT_MS);
    for (const auto& entry : m_devices) {
        const UsbDevice* d = entry.second.device.get();
        if (!d)
            continue;
        (*modes)[entry.first] = d->aclMode;
        std::vector<std::string>& texts = (*rules)[entry.first];
        // Stored texts are written, so host rules go to the file without their resolved addresses.
        for (const AclRuleEntry& rule : d->aclRules)
            texts.push_back(rule.text);
    }
}
