// Who may open a device's data connection and when: clients that simply
// connect, clients to which a control request hands a device (state 12 for
// at most 30000 ms), and clients that reserve a device whose user has gone
// inactive. Also the stub's activity reports, the configured callback
// connections and the connect record's unscrambling.
//
// Every decision is taken under the device mutex and announced with the
// network server's device events while it is held; NotifyListeners runs
// after it is released. Callback entries are under the callback mutex only.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "calvixd/log/linetext.h"
#include "calvixd/server/usbservercoreimpl.h"
#include "calvixd/server/usbservercorelimits.h"

namespace {

// With this reset mode, AnnounceAfterDisconnect announces the device as removed rather than
// available when its client's data connection ends.
constexpr uint8_t RESET_MODE_REPLUG = 3;
// ServeDeviceConnection returns this answer whenever it does not run the stub's data connection.
constexpr uint8_t ANSWER_REFUSED = '3';

// Device commands of a session record.
constexpr uint32_t DEVICE_COMMAND_OPEN = 1;
constexpr uint32_t DEVICE_COMMAND_CLOSE = 2;

// Errors of the connect and callback requests (module 1).
constexpr uint32_t ERROR_NO_MORE_IDS = 69;
constexpr uint32_t ERROR_CONNECTION_ID_ZERO = 1350;
constexpr uint32_t ERROR_CONNECTION_NOT_OPEN = 1353;
constexpr uint32_t ERROR_UNKNOWN_CONNECTION = 1356;
constexpr uint32_t ERROR_ACL_REFUSED = 0xF0000005;
constexpr uint32_t ERROR_DEVICE_BUSY = 2404;
// A connect request goes ahead only when the connection snapshot is in this state.
constexpr uint32_t CONNECTION_OPEN = 0;

// Refusal codes of a device data connection.
constexpr uint32_t REFUSED_LOCK = 1;
// RefusalError maps codes 3, 5 and 14 to specific errors; 1, 2 and 4 fall to its default.
constexpr uint32_t REFUSED_NO_SLOT = 2;
constexpr uint32_t REFUSED_NOT_SHARED = 3;
constexpr uint32_t REFUSED_NO_RECORD = 4;
constexpr uint32_t REFUSED_BUSY = 5;
constexpr uint32_t REFUSED_ACL = 14;

// Only these option bits are handed to the network server and replaced by
// SetCallbackConnectionFlags; the kind bits travel separately under CALLBACK_KIND_MASK.
constexpr uint32_t CALLBACK_OPTIONS_MASK = CALLBACK_FLAG_AUTO | CALLBACK_FLAG_ALLOW_CLIENT_CONTROL;
// Ids 0xC0000001 to 0xCFFFFFFE: at most this many entries.
constexpr size_t CALLBACK_ENTRY_LIMIT = CALLBACK_ID_LAST - CALLBACK_ID_BASE;

// A connect record must be exactly this long; its first 8 bytes stay as sent and the remaining 84
// are unscrambled.
constexpr size_t CONNECT_RECORD_SIZE = 92;
constexpr size_t CONNECT_RECORD_KEY_SIZE = 128;
// This is the number of bytes, from offset 8, that are afterwards mixed with the digest and with
// the record's tail.
constexpr size_t CONNECT_RECORD_ECHO_SIZE = 16;

// Lets the request methods below throw with a line and an error; it never returns, so code after a
// Fail call runs only when the check passed.
[[noreturn]] void Fail(uint32_t line, uint32_t error)
{
    FailRequest(line, error);
}

// The last error a device that was connecting to a refused client keeps.
uint32_t RefusalError(uint32_t code)
{
    // Example: REFUSED_BUSY (5) gives ERROR_DEVICE_BUSY, while REFUSED_LOCK (1) falls to the
    // default ERROR_CONNECTION_CANCELLED.
    switch (code) {
    case REFUSED_NOT_SHARED:
        return ERROR_DEVICE_NOT_PRESENT;
    case REFUSED_BUSY:
        return ERROR_DEVICE_BUSY;
    case REFUSED_ACL:
        return ERROR_ACL_REFUSED;
    default:
        return ERROR_CONNECTION_CANCELLED;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Device data connections

uint8_t CUsbServerCoreImpl::ServeDeviceConnection(CSocket* socket, uint32_t kind, const ADDRESS& address,
                                                  const std::string& clientName, uint8_t platform,
                                                  uint32_t deviceId, uint32_t connectionId, uint32_t* code)
{
    // This is set only when the connection is accepted; the shared_ptr copy keeps the stub alive
    // while its data connection runs after the device mutex is released.
    std::shared_ptr<CUsbStub> stub;
    bool changed = false;
    {
        CMutexGuard guard(&m_deviceMutex);
        // The wait is short, so a data connection that cannot get the lock is refused with code 1
        // instead of waiting.
        if (guard.LockAbortable(&m_stop, LOCK_REQUEST_SHORT_MS) != SYNC_OK) {
            LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
            *code = REFUSED_LOCK;
            return ANSWER_REFUSED;
        }
        auto slot = m_devices.find(deviceId);
        UsbDevice* d = slot == m_devices.end() ? nullptr : slot->second.device.get();
        *code = slot == m_devices.end() ? REFUSED_NO_SLOT : !d ? REFUSED_NO_RECORD : !d->stub ? REFUSED_NOT_SHARED : 0;
        // The ACL is consulted only for a valid address; a connection without one skips it.
        if (*code == 0 && address.IsValid() && !CheckDeviceAcl(d, address, clientName))
            *code = REFUSED_ACL;
        // Ownership only: the reservation is given up when the connection is
        // accepted, or when the refusal is final. A reserver that comes while
        // the previous user's connection is still ending keeps it.
        auto reservation = m_reservations.find(deviceId);
        // A reservation belongs to this caller only when its connection id matches the one given
        // here.
        bool reserved = reservation != m_reservations.end() && reservation->second.connectionId == connectionId;
        if (*code == 0 && reservation != m_reservations.end() && !reserved)
            *code = REFUSED_BUSY;
        // connectingHere means this connection is the one a connect request handed the device to.
        bool connectingHere = d && d->state == DEVICE_STATE_CONNECTING && d->clientConnectionId == connectionId;
        // While the device is CONNECTING only that connection may open it. Otherwise only a SHARED
        // device accepts, so IN_USE and INACTIVE devices are refused with 5.
        if (*code == 0 && d->state == DEVICE_STATE_CONNECTING && !connectingHere)
            *code = REFUSED_BUSY;
        else if (*code == 0 && d->state != DEVICE_STATE_CONNECTING && d->state != DEVICE_STATE_SHARED)
            *code = REFUSED_BUSY;

        if (*code == 0) {
            if (reserved) {
                // This releases the reference on the connection id that ReserveInactiveDevice
                // acquired for the reservation.
                m_network->ReleaseConnection(connectionId);
                m_reservations.erase(reservation);
            }
            // The connect request's use of the id ends with its attempt.
            if (connectingHere)
                m_network->ReleaseConnection(connectionId);
            d->stub->ClearActivitySignal();
            d->SetState(DEVICE_STATE_IN_USE, Now());
            d->clientConnectionId = connectionId;
            d->clientAddress = address;
            d->clientName = clientName;
            d->flags = SetClientKindFlags(d->flags, kind);
            // An exception value with line and error both 0 marks the device's last error as
            // cleared.
            d->lastError = CExceptionEx(MODULE_USBSERVERCORE, 0, 0);
            // Every control connection learns that the device is now in use by this address, and
            // connection id 0 goes along.
            m_network->BroadcastDeviceInUse(d->id, d->flags, address, 0, DELIVER_ALL);
            // A client opens data connections at will: counted per source.
            m_peerLog->Print(address.IsValid() ? address.ToString() : "", PEER_LINE_DEVICE_CONNECTED,
                             address.IsValid() ? address.ToString() : ReplaceControlCharacters(clientName).c_str(),
                             d->name.c_str(), d->vendorId, d->productId, d->serial.c_str(), d->port.c_str());
            // The stub is copied while locked because RunDataConnection below runs without the
            // device mutex.
            stub = d->stub;
            changed = true;
        } else {
            // A busy refusal leaves the reservation standing. Any other refusal ends it, tells the
            // reserver the device's state, and frees its id.
            if (reserved && *code != REFUSED_BUSY) {
                AnnounceReservationEnd(deviceId, reservation->second);
                m_network->ReleaseConnection(connectionId);
                m_reservations.erase(reservation);
                changed = true;
            }
            if (connectingHere) {
                // The connect attempt ends as well. The device goes back to SHARED with a last
                // error taken from the code; for example, REFUSED_ACL gives ERROR_ACL_REFUSED.
                EndConnectAttempt(d, __LINE__, RefusalError(*code));
                changed = true;
            }
        }
    }
    // Listeners are told only after the guard's scope has closed, because the owner must be called
    // while no core lock is held.
    if (changed)
        NotifyListeners();
    if (!stub)
        return ANSWER_REFUSED;
    DataConnectionEnd end;
    // This blocks for the whole data connection; code is passed on to the stub, which reports
    // through end how the connection stopped.
    uint8_t answer = stub->RunDataConnection(socket, platform, code, &end);
    // This runs whenever the stub was run, so an in-use device is put back to SHARED once its
    // connection stops.
    OnDataConnectionEnded(deviceId, end);
    return answer;
}

void CUsbServerCoreImpl::OnDataConnectionEnded(uint32_t deviceId, const DataConnectionEnd& end)
{
    CMutexGuard guard(&m_deviceMutex);
    // No limit: a device left in use would never be offered again.
    if (guard.LockAbortable(&m_stop, LOCK_NO_LIMIT) != SYNC_OK) {
        // If the lock is not taken, the device keeps its in-use state and listeners are not told;
        // a debug line with error 0 is the only trace.
        LogDebug(MODULE_USBSERVERCORE, __LINE__, 0);
        return;
    }
    UsbDevice* d = FindDevice(deviceId);
    // Only a device still held by a client is changed. A device that is already SHARED or gone is
    // left alone, but listeners are still notified below.
    if (d && d->stub && (d->state == DEVICE_STATE_IN_USE || d->state == DEVICE_STATE_INACTIVE)) {
        // What the client did, counted under its address as each of its
        // lines is.
        const char* source = d->clientAddress.IsValid() ? d->clientAddress.ToString() : "";
        // The peer is named by its address when that is valid, and otherwise by its name with
        // control characters replaced.
        std::string client =
            d->clientAddress.IsValid() ? d->clientAddress.ToString() : ReplaceControlCharacters(d->clientName);
        // An overrun gets a line with the measured length and the limit, and a memory shortage
        // gets a bare line. Any other end reason writes only the disconnect line.
        if (end.reason == DataEnd::RecordTooLong || end.reason == DataEnd::MessageTooLong)
            m_peerLog->Print(source,
                             end.reason == DataEnd::RecordTooLong ? PEER_LINE_RECORD_TOO_LONG
                                                                  : PEER_LINE_MESSAGE_TOO_LONG,
                             end.length, end.limit, client.c_str(), d->name.c_str(), d->vendorId, d->productId,
                             d->serial.c_str(), d->port.c_str());
        else if (end.reason == DataEnd::NoMemory)
            m_peerLog->Print(source, PEER_LINE_NO_MEMORY);
        m_peerLog->Print(d->clientAddress.IsValid() ? d->clientAddress.ToString() : "", PEER_LINE_DEVICE_DISCONNECTED,
                         d->clientAddress.IsValid() ? d->clientAddress.ToString()
                                                    : ReplaceControlCharacters(d->clientName).c_str(),
                         d->name.c_str(), d->vendorId, d->productId, d->serial.c_str(), d->port.c_str());
        // The state changes before the announcement, so AnnounceAfterDisconnect broadcasts the
        // device as SHARED.
        d->SetState(DEVICE_STATE_SHARED, Now());
        d->ClearClientKind();
        AnnounceAfterDisconnect(d);
    }
    guard.Unlock();
    NotifyListeners();
}

void CUsbServerCoreImpl::AnnounceAfterDisconnect(UsbDevice* d)
{
    // The caller holds the device mutex.
    if (d->resetMode == RESET_MODE_REPLUG) {
        // The device re-enumerates after the reset.
        m_network->BroadcastDeviceRemoved(d->id, 0, DELIVER_ALL);
        return;
    }
    // While a reservation is pending, only the reserver is offered the device; the others already
    // saw it as in use by the reserver.
    auto reservation = m_reservations.find(d->id);
    if (reservation != m_reservations.end())
        m_network->BroadcastDeviceAvailable(*d, reservation->second.connectionId, DELIVER_ONLY);
    else
        m_network->BroadcastDeviceAvailable(*d, 0, DELIVER_ALL);
}

// ---------------------------------------------------------------------------
// Reservations

void CUsbServerCoreImpl::ReserveInactiveDevice(uint32_t connectionId, uint32_t deviceId, uint32_t kind,
                                               const ADDRESS& address, const std::string& clientName)
{
    CMutexGuard guard(&m_deviceMutex);
    if (guard.LockAbortable(&m_stop, LOCK_REQUEST_SHORT_MS) != SYNC_OK) {
        LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
        return;
    }
    UsbDevice* d = FindDevice(deviceId);
    // Only an INACTIVE device with a stub can be reserved; every refusal here returns silently,
    // and the caller gets no error.
    if (!d || !d->stub || d->state != DEVICE_STATE_INACTIVE)
        return;
    if (address.IsValid() && !CheckDeviceAcl(d, address, clientName))
        return;
    // Each device has at most one reservation. The connection id is acquired before the entry is
    // made, so the id stays valid until ServeDeviceConnection, ExpirePendingConnections or
    // ConnectDevice releases it.
    if (m_reservations.count(deviceId) || !m_network->AcquireConnection(connectionId))
        return;
    // Inserting into the map may throw. In that case the half-made entry is removed and the id
    // released, so no reference stays held.
    try {
        PendingConnection& reservation = m_reservations[deviceId];
        reservation.connectionId = connectionId;
        reservation.kind = kind;
        reservation.address = address;
        reservation.clientName = clientName;
        // created starts the CONNECT_LIMIT_MS window that ExpirePendingConnections checks.
        reservation.created = Now();
    } catch (...) {
        m_reservations.erase(deviceId);
        m_network->ReleaseConnection(connectionId);
        LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    // The others see the device taken by the reserver from now on.
    m_network->BroadcastDeviceInUse(deviceId, SetClientKindFlags(d->flags, kind), address, connectionId,
                                    DELIVER_ALL_BUT);
    // The inactive client's connection ends; its end offers the device to
    // the reserver alone.
    d->stub->RequestStop();
    WakeWorker();
}

// The caller holds the device mutex and erases the reservation afterwards.
void CUsbServerCoreImpl::AnnounceReservationEnd(uint32_t deviceId, const PendingConnection& reservation)
{
    auto slot = m_devices.find(deviceId);
    if (slot == m_devices.end())
        return;
    UsbDevice* d = slot->second.device.get();
    // If the device is still offered (present, shared by the user, or not auto-shared), everyone
    // hears its real state again; a device in any state other than SHARED or IN_USE gets no
    // broadcast. Otherwise only the reserver is told it is unshared.
    if (d && (d->IsPresent() || d->IsSharedByUser() || !(d->flags & DEVICE_FLAG_AUTO_SHARED))) {
        if (d->state == DEVICE_STATE_SHARED)
            m_network->BroadcastDeviceAvailable(*d, 0, DELIVER_ALL);
        else if (d->state == DEVICE_STATE_IN_USE)
            m_network->BroadcastDeviceInUse(d->id, d->flags, d->clientAddress, 0, DELIVER_ALL);
        return;
    }
    m_network->BroadcastDeviceUnshared(deviceId, reservation.connectionId, DELIVER_ONLY);
}

bool CUsbServerCoreImpl::ExpirePendingConnections()
{
    CMutexGuard guard(&m_deviceMutex);
    // If the lock is not taken, the method returns true, so the caller treats reservations as
    // still pending.
    if (guard.LockAbortable(&m_stop, LOCK_EXPIRY_MS) != SYNC_OK)
        return true;
    uint32_t now = Now();
    for (auto it = m_reservations.begin(); it != m_reservations.end();) {
        // Ticks wrap: only the unsigned difference is meaningful.
        if (now - it->second.created <= CONNECT_LIMIT_MS) {
            ++it;
            continue;
        }
        AnnounceReservationEnd(it->first, it->second);
        m_network->ReleaseConnection(it->second.connectionId);
        it = m_reservations.erase(it);
    }
    // The result is true while any reservation is still pending.
    return !m_reservations.empty();
}

// ---------------------------------------------------------------------------
// Connect and disconnect requests

void CUsbServerCoreImpl::EndConnectAttempt(UsbDevice* d, uint32_t line, uint32_t error)
{
    // This drops the reference on the id that ConnectDevice acquired. The caller holds the device
    // mutex and notifies listeners itself.
    m_network->ReleaseConnection(d->clientConnectionId);
    d->SetState(DEVICE_STATE_SHARED, Now());
    d->ClearClientKind();
    d->lastError = CExceptionEx(MODULE_USBSERVERCORE, line, error);
    m_network->BroadcastDeviceAvailable(*d, 0, DELIVER_ALL);
}

void CUsbServerCoreImpl::ConnectDevice(uint32_t deviceId, uint32_t connectionId)
{
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    if (connectionId == 0)
        Fail(__LINE__, ERROR_CONNECTION_ID_ZERO);
    UsbDevice* d = FindDevice(deviceId);
    if (!d)
        Fail(__LINE__, ERROR_UNKNOWN_DEVICE);
    if (!d->stub)
        Fail(__LINE__, ERROR_DEVICE_NOT_PRESENT);
    // Asking again for a device already handed to the same connection fails as already
    // initialized; this check comes before the state check.
    if (d->HasClient() && d->clientConnectionId == connectionId)
        Fail(__LINE__, ERROR_ALREADY_INITIALIZED);
    // Only a SHARED device can be handed out; IN_USE, INACTIVE and CONNECTING devices fail here.
    if (d->state != DEVICE_STATE_SHARED)
        Fail(__LINE__, ERROR_DEVICE_NOT_PRESENT);

    // The id is acquired before the snapshot is read, and every failure after this point releases
    // it before throwing.
    if (!m_network->AcquireConnection(connectionId))
        Fail(__LINE__, ERROR_UNKNOWN_CONNECTION);
    ConnectionSnapshot connection;
    uint32_t error = 0;
    uint32_t line = 0;
    if (!m_network->GetConnectionSnapshot(connectionId, &connection)) {
        error = ERROR_UNKNOWN_CONNECTION;
        line = __LINE__;
    } else if (connection.state != CONNECTION_OPEN) {
        error = ERROR_CONNECTION_NOT_OPEN;
        line = __LINE__;
    } else if (connection.clientAddress.IsValid() &&
               !CheckDeviceAcl(d, connection.clientAddress, connection.clientName)) {
        error = ERROR_ACL_REFUSED;
        line = __LINE__;
    }
    if (error) {
        m_network->ReleaseConnection(connectionId);
        Fail(line, error);
    }

    // An explicit connect overrides a reservation: the reservation's reference on its id is
    // released and the entry is erased.
    auto reservation = m_reservations.find(deviceId);
    if (reservation != m_reservations.end()) {
        m_network->ReleaseConnection(reservation->second.connectionId);
        // The new client saw the device as reserved by somebody else.
        if (reservation->second.connectionId != connectionId)
            m_network->BroadcastDeviceAvailable(*d, connectionId, DELIVER_ONLY);
        m_reservations.erase(reservation);
    }
    // The client is told to open its data connection. While the device is CONNECTING,
    // ServeDeviceConnection accepts only this connection id.
    m_network->SendDeviceCommand(deviceId, connectionId, DEVICE_COMMAND_OPEN);
    d->SetState(DEVICE_STATE_CONNECTING, Now());
    d->clientConnectionId = connectionId;
    d->clientAddress = connection.clientAddress;
    d->clientName = connection.clientName;
    d->flags = SetClientKindFlags(d->flags, connection.kind);
    // Every connection except the requester hears that the device is in use.
    m_network->BroadcastDeviceInUse(deviceId, d->flags, d->clientAddress, connectionId, DELIVER_ALL_BUT);
    WakeWorker();
}

void CUsbServerCoreImpl::DisconnectDevice(uint32_t deviceId)
{
    CMutexGuard guard(&m_deviceMutex);
    LockForRequest(&guard, LOCK_REQUEST_LONG_MS, __LINE__);
    UsbDevice* d = FindDevice(deviceId);
    if (!d)
        Fail(__LINE__, ERROR_UNKNOWN_DEVICE);
    // A pending connect is cancelled at once, but an active client is only asked to close, and
    // OnDataConnectionEnded changes the state later. A SHARED device fails with
    // ERROR_ALREADY_INITIALIZED.
    if (d->state == DEVICE_STATE_CONNECTING)
        EndConnectAttempt(d, __LINE__, ERROR_CONNECTION_CANCELLED);
    else if (d->state == DEVICE_STATE_IN_USE || d->state == DEVICE_STATE_INACTIVE)
        // The device returns to state 3 when the client's data connection ends.
        m_network->SendDeviceCommand(deviceId, d->clientConnectionId, DEVICE_COMMAND_CLOSE);
    else
        Fail(__LINE__, ERROR_ALREADY_INITIALIZED);
}

bool CUsbServerCoreImpl::ExpireConnectingDevices()
{
    CMutexGuard guard(&m_deviceMutex);
    // If the lock is not taken, the method returns true, so the caller checks again.
    if (guard.LockAbortable(&m_stop, LOCK_EXPIRY_MS) != SYNC_OK)
        return true;
    uint32_t now = Now();
    bool connecting = false;
    bool expired = false;
    for (auto& entry : m_devices) {
        UsbDevice* d = entry.second.device.get();
        if (!d || d->state != DEVICE_STATE_CONNECTING)
            continue;
        connecting = true;
        // Example: with lastChange at 1000, the attempt still waits at now = 1000 +
        // CONNECT_LIMIT_MS, and one tick later it ends with ERROR_CONNECTION_EXPIRED.
        if (now - d->lastChange <= CONNECT_LIMIT_MS)
            continue;
        EndConnectAttempt(d, __LINE__, ERROR_CONNECTION_EXPIRED);
        expired = true;
    }
    guard.Unlock();
    if (expired)
        NotifyListeners();
    // The result is true if any device was CONNECTING at the check, including those that just
    // expired.
    return connecting;
}

// ---------------------------------------------------------------------------
// Activity reports of the stubs

void CUsbServerCoreImpl::OnDeviceActive(uint32_t deviceId)
{
    SetActivity(deviceId, true);
}

void CUsbServerCoreImpl::OnDeviceInactive(uint32_t deviceId)
{
    SetActivity(deviceId, false);
}

void CUsbServerCoreImpl::SetActivity(uint32_t deviceId, bool active)
{
    CMutexGuard guard(&m_deviceMutex);
    if (guard.LockAbortable(&m_stop, LOCK_REQUEST_SHORT_MS) != SYNC_OK) {
        LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
        return;
    }
    UsbDevice* d = FindDevice(deviceId);
    if (!d)
        return;
    // Only moves between IN_USE and INACTIVE happen. A report in any other state, or one matching
    // the current state, returns without notifying listeners.
    if (!active && d->state == DEVICE_STATE_IN_USE) {
        d->SetState(DEVICE_STATE_INACTIVE, Now());
        m_network->BroadcastDeviceInactive(*d, 0, DELIVER_ALL);
    } else if (active && d->state == DEVICE_STATE_INACTIVE) {
        d->SetState(DEVICE_STATE_IN_USE, Now());
        m_network->BroadcastDeviceInUse(d->id, d->flags, d->clientAddress, 0, DELIVER_ALL);
    } else {
        return;
    }
    guard.Unlock();
    NotifyListeners();
}

// ---------------------------------------------------------------------------
// Callback connections

void CUsbServerCoreImpl::ApplyCallbackConnections(const std::vector<ConfiguredCallback>& callbacks)
{
    CMutexGuard guard(&m_callbackMutex);
    if (guard.LockAbortable(&m_stop, LOCK_REQUEST_SHORT_MS) != SYNC_OK) {
        LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
        return;
    }
    // Only entries the daemon dials itself are kept.
    for (const ConfiguredCallback& entry : callbacks) {
        if (!(entry.flags & CALLBACK_FLAG_CALLBACK))
            continue;
        // The local entry is stored even when the network server refuses it; the refusal is logged
        // with the entry's id in place of an error code.
        m_callbacks[entry.id] = CallbackEntry{entry.host, entry.port, entry.flags};
        uint32_t error = 0;
        if (m_network->AddCallbackConnection(entry.id, entry.host, entry.port, entry.flags & CALLBACK_KIND_MASK,
                                             entry.flags & CALLBACK_OPTIONS_MASK, &error) == 0)
            LogDebug(MODULE_USBSERVERCORE, __LINE__, entry.id);
    }
}

uint32_t CUsbServerCoreImpl::AddCallbackConnection(const std::string& host, uint16_t port, uint32_t flags)
{
    // No kind bits means TCP. Example: flags holding only CALLBACK_FLAG_AUTO become AUTO|TCP, so a
    // port of 0 is then rejected.
    if ((flags & CALLBACK_KIND_MASK) == 0)
        flags |= CALLBACK_FLAG_TCP;
    uint32_t kind = flags & CALLBACK_KIND_MASK;
    if ((kind == CALLBACK_FLAG_TCP && port == 0) || host.empty() || HasControlCharacters(host))
        Fail(__LINE__, ERROR_INVALID_PARAMETER);
    CMutexGuard guard(&m_callbackMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    // The size is checked before the duplicate search, so a full table fails even for an entry
    // that already exists.
    if (m_callbacks.size() >= CALLBACK_ENTRY_LIMIT)
        Fail(__LINE__, ERROR_NO_MORE_IDS);
    // An entry with the same kind, host and port returns its existing id and keeps its stored
    // flags unchanged.
    for (const auto& [id, entry] : m_callbacks) {
        if ((entry.flags & CALLBACK_KIND_MASK) == kind && entry.host == host && entry.port == port)
            return id;
    }
    // The incoming bit is dropped and the callback bit is forced on, so every entry stored here is
    // marked as one the daemon dials.
    uint32_t stored = (flags & ~(CALLBACK_FLAG_CALLBACK | CALLBACK_FLAG_INCOMING)) | CALLBACK_FLAG_CALLBACK;
    try {
        uint32_t error = 0;
        // errno is cleared first, so a nonzero value after the call can only have been set during
        // it.
        errno = 0;
        uint32_t id = m_network->AddCallbackConnection(0, host, port, kind, stored & CALLBACK_OPTIONS_MASK, &error);
        if (id == 0) {
            // errno tells the cause when a system call failed; the network
            // server's own answer otherwise.
            Fail(__LINE__, errno != 0 ? static_cast<uint32_t>(errno) : error);
        }
        try {
            m_callbacks[id] = CallbackEntry{host, port, stored};
        } catch (...) {
            m_network->RemoveCallbackConnection(id);
            throw;
        }
        return id;
    } catch (std::bad_alloc&) {
        Fail(__LINE__, ERROR_NOT_ENOUGH_MEMORY);
    }
}

void CUsbServerCoreImpl::RemoveCallbackConnection(uint32_t id)
{
    CMutexGuard guard(&m_callbackMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    auto entry = m_callbacks.find(id);
    if (entry == m_callbacks.end())
        Fail(__LINE__, ERROR_UNKNOWN_CONNECTION);
    // When the network server refuses, the local entry stays, so the same id can be removed again
    // later.
    if (!m_network->RemoveCallbackConnection(id))
        Fail(__LINE__, ERROR_TIMEOUT);
    m_callbacks.erase(entry);
}

void CUsbServerCoreImpl::SetCallbackConnectionFlags(uint32_t id, uint32_t flags)
{
    CMutexGuard guard(&m_callbackMutex);
    LockForRequest(&guard, LOCK_REQUEST_SHORT_MS, __LINE__);
    auto entry = m_callbacks.find(id);
    if (entry == m_callbacks.end())
        Fail(__LINE__, ERROR_UNKNOWN_CONNECTION);
    // Only the option bits change, and the kind and callback bits are kept. Example: stored
    // TCP|CALLBACK|AUTO with flags 0 becomes TCP|CALLBACK.
    entry->second.flags = (entry->second.flags & ~CALLBACK_OPTIONS_MASK) | (flags & CALLBACK_OPTIONS_MASK);
    m_network->SetCallbackConnectionFlags(id, entry->second.flags & CALLBACK_OPTIONS_MASK);
}

void CUsbServerCoreImpl::RemoveAllCallbackConnections()
{
    CMutexGuard guard(&m_callbackMutex);
    if (guard.LockAbortable(&m_stop, LOCK_REQUEST_SHORT_MS) != SYNC_OK) {
        LogDebug(MODULE_USBSERVERCORE, __LINE__, ERROR_TIMEOUT);
        return;
    }
    for (const auto& entry : m_callbacks)
        m_network->RemoveCallbackConnection(entry.first);
    m_callbacks.clear();
}

// ---------------------------------------------------------------------------
// Connect record

bool CUsbServerCoreImpl::UnscrambleConnectRecord(uint8_t* record, size_t size, uint8_t platform)
{
    // A record of any size other than 92 bytes is refused and left untouched.
    if (!record || size != CONNECT_RECORD_SIZE)
        return false;
    // The nothrow allocations mean a shortage gives false instead of an exception.
    std::unique_ptr<uint8_t[]> key(new (std::nothrow) uint8_t[CONNECT_RECORD_KEY_SIZE]);
    std::unique_ptr<uint8_t[]> digest(new (std::nothrow) uint8_t[MD5_DIGEST_SIZE]);
    if (!key || !digest)
        return false;
    // The key is drawn anew for every record from the client's platform
    // byte; it is kept nowhere.
    RANDOM_STATE random;
    RandomInit(&random, platform);
    RandomFillLcg(&random, key.get(), CONNECT_RECORD_KEY_SIZE);
    RC4_STATE rc4;
    Rc4Init(&rc4, key.get(), CONNECT_RECORD_KEY_SIZE);
    // Bytes 0 to 7 are left as they are, and bytes 8 to 91 (84 bytes) are decrypted in place.
    uint8_t* scrambled = record + 8;
    const size_t length = CONNECT_RECORD_SIZE - 8;
    Rc4Crypt(&rc4, scrambled, scrambled, length);
    MD5_CONTEXT md5;
    Md5Init(&md5);
    // The digest is taken over the 84 decrypted bytes.
    Md5Update(&md5, scrambled, length);
    Md5Final(&md5, digest.get());
    // Each of bytes 8 to 23 is XORed with digest byte i and with the byte mirrored from the end: i
    // = 0 uses record[91], and i = 15 uses record[76]. Those tail bytes are not changed by the
    // loop.
    for (size_t i = 0; i < CONNECT_RECORD_ECHO_SIZE; ++i) {
        record[8 + i] ^= digest[i];
        record[8 + i] ^= record[CONNECT_RECORD_SIZE - 1 - i];
    }
    // The method returns true once the record is rewritten; the contents themselves are not
    // checked.
    return true;
}
