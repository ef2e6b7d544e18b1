/*
 * Implements a client-side API object that talks to a daemon over a local socket and keeps a cache
 * of the daemon's snapshot of connections, devices and device usage, guarded by one mutex. Queries
 * answer from that cache, while commands build a request with CRequest (one connection per
 * request), send it and read a status word. Every public call runs its body through Run, which
 * turns a thrown heap-allocated CExceptionEx into a stored last error and a false result. The
 * constructor checks the version and startup state, optionally creates and registers a System V
 * message queue, reads the first snapshot and only then starts the notification thread. That
 * thread drains the queue, rereads the snapshot, then posts the semaphore and calls the callback;
 * Cleanup stops and joins the thread before it removes the queue.
 */
#include "calvix/apiiface.h"

#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "calvix/controlwire.h"

namespace {

// How long any cache reader waits for the cache mutex before failing with the lock-timeout error.
constexpr int kCacheLockMs = 5000;
// Notifications taken from the queue before one refresh; a daemon that
// keeps the queue full cannot hold the thread in the drain.
constexpr int kMaxDrain = 4096;

uint32_t Location(const CExceptionEx& error)
{
    return static_cast<uint32_t>(error.GetModule()) << 16 | error.GetLine();
}

// The exception is heap-allocated and thrown as a pointer. Run catches CExceptionEx* and deletes
// it, so any code that catches it outside Run must delete it too, as RemoveNotifyQueue and
// NotifyLoop do.
[[noreturn]] void Fail(uint32_t line, uint32_t error)
{
    throw new CExceptionEx(MODULE_APIIFACE, line, error);
}

// Takes the cache lock for 5000 ms, giving up when stop is set.
class CCacheLock {
public:
    // Throws when the stop event is set or 5000 ms pass without the lock, so shutdown cuts short
    // any wait for the cache. The guard releases the mutex when the object leaves scope.
    CCacheLock(CMutex* mutex, CEvent* stop) : m_guard(mutex)
    {
        if (m_guard.LockAbortable(stop, kCacheLockMs) != SYNC_OK)
            Fail(__LINE__, API_ERROR_LOCK_TIMEOUT);
    }

private:
    CMutexGuard m_guard;
};

// A text is handed out only when it fits its 256-byte field with its NUL.
void CopyText(char (&field)[256], const std::string& text)
{
    // Zeroing first means a text too long for the field, or an empty one, comes out as an empty
    // string rather than cut short. A 255-byte text fits, with byte 255 left as its NUL; a
    // 256-byte one yields "".
    memset(field, 0, sizeof(field));
    if (!text.empty() && text.size() < sizeof(field))
        memcpy(field, text.data(), text.size());
}

API_DEVICE_RECORD MakeDeviceRecord(const DeviceEntry& entry)
{
    API_DEVICE_RECORD record;
    // Zeroing the whole record gives padding and every field not set below a value of 0 in what
    // the caller receives.
    memset(&record, 0, sizeof(record));
    record.id = entry.id;
    record.owner = entry.owner;
    record.state = entry.state;
    record.flags = entry.flags;
    record.userAddress = entry.clientAddress.GetIPv4();
    record.timeout = entry.timeout;
    record.vendorId = entry.vendorId;
    record.productId = entry.productId;
    record.bcdDevice = entry.bcdDevice;
    record.deviceClass = entry.deviceClass;
    record.deviceSubclass = entry.deviceSubclass;
    record.deviceProtocol = entry.deviceProtocol;
    record.speed = entry.speed;
    record.entryByte10 = entry.byte10;
    record.resetMethod = entry.resetMethod;
    record.entryByte12 = entry.byte12;
    CopyText(record.name, entry.product);
    CopyText(record.nickname, entry.nickname);
    CopyText(record.identity, entry.identity);
    CopyText(record.serial, entry.serial);
    CopyText(record.busId, entry.busId);
    return record;
}

API_CONNECTION_RECORD MakeConnectionRecord(const ConnectionEntry& entry)
{
    API_CONNECTION_RECORD record;
    memset(&record, 0, sizeof(record));
    record.id = entry.id;
    record.status = entry.state;
    record.flags = entry.flags;
    record.extra = entry.extra;
    record.platform = entry.platform;
    // secondAddress is turned to host order with ntohl and is 0 when it is not IPv4; address below
    // is copied as GetIPv4 returns it.
    record.secondAddress = entry.secondAddress.IsIPv4() ? ntohl(entry.secondAddress.GetIPv4()) : 0;
    record.address = entry.address.GetIPv4();
    record.port = entry.port;
    CopyText(record.host, entry.name);
    return record;
}

// The size-query convention of every list: a null buffer asks for the size;
// a buffer too small takes the whole records that fit and fails with 299.
template <typename Record>
void CopyRecords(const std::vector<Record>& records, Record* buffer, uint32_t* size)
{
    // The size pointer is required even for a size query, since the answer is written through it.
    if (!size)
        Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
    size_t needed = records.size() * sizeof(Record);
    if (!buffer) {
        *size = static_cast<uint32_t>(needed);
        return;
    }
    // Only whole records count. With 100-byte records and *size 250, room is 2: two records are
    // copied, *size becomes 200, and the call fails if more than two were available.
    size_t room = *size / sizeof(Record);
    size_t count = std::min(room, records.size());
    // Skipping memcpy when nothing fits leaves *size at 0 and never copies from an empty vector.
    if (count)
        memcpy(static_cast<void*>(buffer), records.data(), count * sizeof(Record));
    *size = static_cast<uint32_t>(count * sizeof(Record));
    // The caller keeps the records that were copied, and *size gives their byte count, even though
    // the call reports failure.
    if (count < records.size())
        Fail(__LINE__, API_ERROR_PARTIAL_COPY);
}

// Writes little-endian whatever the host order: 0x01020304 becomes the bytes 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

// One request exchange: the bytes of the request are built first, so that
// nothing reaches the daemon before every argument has been checked; Send
// connects, writes them and reads the status word.
class CApiIface::CRequest {
public:
    // The request code is always the first word of the request bytes, put there before any
    // argument.
    CRequest(const CApiIface& api, uint32_t code, const SYNC_FLAG* cancel = nullptr)
        : m_api(api), m_cancel(cancel)
    {
        U32(code);
    }

    void U8(uint8_t value) { m_out.push_back(value); }
    // Low byte first, matching PutU32's order.
    void U16(uint16_t value)
    {
        m_out.push_back(static_cast<uint8_t>(value));
        m_out.push_back(static_cast<uint8_t>(value >> 8));
    }
    void U32(uint32_t value) { PutU32(m_out, value); }
    void Bytes(const void* data, size_t length)
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m_out.insert(m_out.end(), bytes, bytes + length);
    }
    // CORE_WIRE_STRING: u32 length, the bytes, no NUL.
    void Text(const char* text, size_t length)
    {
        U32(static_cast<uint32_t>(length));
        Bytes(text, length);
    }

    // The whole buffer goes out in one Write after every argument has been added. A status word of
    // 0 means the daemon follows with an error, which ReadAndThrowError reads and throws. Any
    // other status is success, and whatever reply follows is left for the caller to read with the
    // methods below.
    void Send()
    {
        m_iface.SetExchangeLimit(m_api.m_settings.exchangeLimitMs);
        switch (m_iface.Connect(m_api.m_settings.socketName)) {
        case USERIFACE_CONNECTED:
            break;
        case USERIFACE_REFUSED:
            throw new CExceptionEx(0, 0, API_ERROR_SERVICE_NOT_ACTIVE);
        case USERIFACE_ACCESS_DENIED:
            Fail(__LINE__, API_ERROR_ACCESS_DENIED);
        default:
            Fail(__LINE__, API_ERROR_CONNECT_FAILED);
        }
        if (!m_iface.Write(m_out.data(), m_out.size(), m_cancel))
            Fail(__LINE__, TransferError());
        uint32_t status = 0;
        if (!m_iface.Read(&status, sizeof(status), m_cancel))
            Fail(__LINE__, TransferError());
        if (status == 0)
            m_iface.ReadAndThrowError(m_cancel);
    }

    // Used after Send only where the client answers part of a reply, as GetDevicePolicy does with
    // its request for the rules.
    void Write(const void* data, size_t length)
    {
        if (!m_iface.Write(data, length, m_cancel))
            Fail(__LINE__, TransferError());
    }
    // A daemon that did not finish the exchange in time is as unreachable
    // as one that does not listen.
    uint32_t TransferError() const
    {
        return m_iface.TimedOut() ? API_ERROR_CONNECT_FAILED : API_ERROR_TRANSFER_FAILED;
    }
    void Read(void* data, size_t length)
    {
        if (!m_iface.Read(data, length, m_cancel))
            Fail(__LINE__, TransferError());
    }
    uint32_t ReadU32()
    {
        uint32_t value = 0;
        Read(&value, sizeof(value));
        return value;
    }
    // The rest of the reply: the daemon closes the connection after it.
    std::vector<uint8_t> ReadRest()
    {
        std::vector<uint8_t> data;
        if (!m_iface.ReadToEnd(data, m_api.m_settings.maxReplyBytes, m_cancel))
            Fail(__LINE__, TransferError());
        return data;
    }

private:
    // A reference only, used for the settings, so a request must not outlive the API object that
    // made it.
    const CApiIface& m_api;
    const SYNC_FLAG* m_cancel;
    std::vector<uint8_t> m_out;
    // Each CRequest has its own CUserIface, so every request makes a fresh connection to the
    // daemon.
    CUserIface m_iface;
};

// Success clears the last error to 0. A CExceptionEx gives its code and packed location; lock
// timeouts, allocation failures and any other exception get fixed codes with this file's location.
// Returns true on failure only when alreadyDoneIsSuccess is set and the code is already-done, and
// even then the last error keeps that code.
template <typename Body>
bool CApiIface::Run(Body body, bool alreadyDoneIsSuccess)
{
    try {
        body();
        SetLastError(0, 0);
        return true;
    } catch (CExceptionEx* error) {
        uint32_t code = error->GetError();
        SetLastError(code, Location(*error));
        delete error;
        return alreadyDoneIsSuccess && code == API_ERROR_ALREADY_DONE;
    } catch (CMutexAutoGuardException&) {
        SetLastError(API_ERROR_LOCK_TIMEOUT, MODULE_APIIFACE << 16 | __LINE__);
    } catch (std::bad_alloc&) {
        SetLastError(API_ERROR_NOT_ENOUGH_MEMORY, MODULE_APIIFACE << 16 | __LINE__);
    } catch (...) {
        SetLastError(API_ERROR_NOT_ENOUGH_MEMORY, MODULE_APIIFACE << 16 | __LINE__);
    }
    return false;
}

// The version is checked before anything else is asked, and a startup state at or below
// READY_ABOVE is reported with the state split into the module and line fields. The queue is
// registered before the first snapshot is read, so a change after that read leaves a message for
// the thread. The thread is started last, once the cache is filled.
CApiIface::CApiIface(bool notifications, const ApiSettings& settings)
    : m_notifications(notifications), m_settings(settings)
{
    SetLastError(0, 0);
    try {
        uint32_t version = 0;
        GetVersion(version, nullptr);
        if (version != CORE_INTERFACE_VERSION)
            Fail(__LINE__, API_ERROR_VERSION);
        uint32_t state = GetStartupState();
        if (state <= CORE_STARTUP_STATE_READY_ABOVE)
            throw new CExceptionEx(state >> 16, state & 0xFFFF, API_ERROR_SERVICE_NOT_ACTIVE);
        if (m_notifications)
            MakeNotifyQueue(nullptr);
        {
            CCacheLock lock(&m_cacheMutex, &m_stop);
            ReadSnapshot(nullptr);
        }
        if (m_notifications) {
            m_thread = CThread::Create(NotifyThreadMain, this, CTHREAD_JOINABLE);
            if (!m_thread)
                Fail(__LINE__, API_ERROR_NOT_ENOUGH_MEMORY);
        }
    } catch (...) {
        // A constructor that throws never runs the destructor, so Cleanup must run here to stop
        // any thread and remove a queue already made.
        Cleanup();
        throw;
    }
}

CApiIface::~CApiIface()
{
    Cleanup();
}

// Safe to call twice: the thread pointer is cleared and RemoveNotifyQueue swaps the queue id to
// -1. The stop event is set first so the thread leaves its wait and any abortable lock wait. The
// join comes before the queue's removal because the thread may replace the queue.
void CApiIface::Cleanup()
{
    m_stop.Set();
    if (m_thread) {
        // Every wait of the thread takes the stop event, so it ends; a
        // bounded join would leave a joinable thread running and abort.
        m_thread->Join(-1);
        delete m_thread;
        m_thread = nullptr;
    }
    RemoveNotifyQueue();
}

void CApiIface::MakeNotifyQueue(const SYNC_FLAG* cancel)
{
    // IPC_PRIVATE makes a new queue on every call, and mode 0666 lets a process of another user,
    // such as the daemon, write to it.
    int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0666);
    if (queue < 0)
        Fail(__LINE__, API_ERROR_IPC);
    // The id is stored before registering, so a failed registration still leaves a queue that
    // RemoveNotifyQueue deletes. m_queueRegistered is set only after the daemon accepts the queue,
    // so only a queue the daemon knows is unregistered.
    m_queueId = queue;
    RegisterNotifyQueue(queue, cancel);
    m_queueRegistered = true;
}

void CApiIface::RemoveNotifyQueue()
{
    // exchange(-1) takes the id and clears it in one step, so a given queue is removed at most
    // once.
    int queue = m_queueId.exchange(-1);
    if (queue < 0)
        return;
    if (m_queueRegistered) {
        m_queueRegistered = false;
        // An unregister failure is swallowed and its exception deleted: the queue is removed below
        // in any case.
        try {
            UnregisterNotifyQueue(queue);
        } catch (CExceptionEx* error) {
            delete error;
        }
    }
    msgctl(queue, IPC_RMID, nullptr);
}

void CApiIface::SetLastError(uint32_t code, uint32_t location)
{
    m_lastErrorCode.Set(code);
    m_lastErrorLocation.Set(location);
}

uint32_t CApiIface::GetLastError(uint32_t* location) const
{
    if (location)
        *location = static_cast<uint32_t>(m_lastErrorLocation.Get());
    return static_cast<uint32_t>(m_lastErrorCode.Get());
}

void CApiIface::ThrowLastError() const
{
    uint32_t location = 0;
    uint32_t code = GetLastError(&location);
    // Splits the packed location back into module and line, the reverse of Location.
    throw new CExceptionEx(location >> 16, location & 0xFFFF, code);
}

void CApiIface::GetVersion(uint32_t& version, std::string* text)
{
    CRequest request(*this, CORE_REQ_GET_VERSION);
    request.Send();
    version = request.ReadU32();
    // The reply holds the version word, a length word, then that many bytes of the product name.
    uint32_t length = request.ReadU32();
    // The product name is short; at most 255 bytes of it are taken.
    char buffer[256] = {};
    // Bytes past the first 255 are not read; the text also stops at the first NUL among the bytes
    // taken.
    uint32_t take = std::min<uint32_t>(length, 255);
    request.Read(buffer, take);
    if (text)
        text->assign(buffer, strnlen(buffer, take));
}

uint32_t CApiIface::GetStartupState()
{
    CRequest request(*this, CORE_REQ_GET_STARTUP_STATE);
    request.Send();
    return request.ReadU32();
}

void CApiIface::RegisterNotifyQueue(int queue, const SYNC_FLAG* cancel)
{
    CRequest request(*this, CORE_REQ_REGISTER_NOTIFY_QUEUE, cancel);
    request.U32(static_cast<uint32_t>(queue));
    request.Send();
}

void CApiIface::UnregisterNotifyQueue(int queue)
{
    CRequest request(*this, CORE_REQ_UNREGISTER_NOTIFY_QUEUE);
    request.U32(static_cast<uint32_t>(queue));
    request.Send();
}

// The caller must hold the cache lock. A transfer failure throws before anything is cleared,
// leaving the old cache. Once a reply has arrived, all six containers are emptied and refilled
// with whatever the parser produced, and a parse error is thrown only afterwards, so the cache may
// then hold a partial snapshot.
void CApiIface::ReadSnapshot(const SYNC_FLAG* cancel)
{
    CRequest request(*this, CORE_REQ_GET_SNAPSHOT, cancel);
    request.Send();
    std::vector<uint8_t> reply = request.ReadRest();
    SnapshotLists lists;
    uint32_t error = ParseSnapshotReply(reply.data(), reply.size(), lists);

    m_ownListeners.clear();
    m_servers.clear();
    m_clients.clear();
    m_callbacks.clear();
    m_devices.clear();
    m_usage.clear();
    for (const ConnectionEntry& entry : lists.connections)
        StoreConnectionEntry(entry);
    // Devices are grouped by their owner's id. Lists keyed by a server id hold that server's
    // devices, and the local lookups below skip those keys.
    for (const DeviceEntry& entry : lists.devices)
        m_devices[entry.owner].push_back(entry);
    // Usage is keyed by owner and then by device id; a repeated pair keeps the last entry read.
    for (const UsageEntry& entry : lists.usages)
        m_usage[entry.owner][entry.deviceId] = entry;
    if (error)
        Fail(__LINE__, error);
}

// Entries with id 0 are this machine's own listeners, kept as a list in snapshot order. Other
// entries go into the map for their kind, a repeated id keeping the last entry, and an id of no
// known kind is dropped.
void CApiIface::StoreConnectionEntry(const ConnectionEntry& entry)
{
    if (entry.id == 0)
        m_ownListeners.push_back(entry);
    else if (IsServerId(entry.id))
        m_servers[entry.id] = entry;
    else if (IsClientId(entry.id))
        m_clients[entry.id] = entry;
    else if (IsCallbackId(entry.id))
        m_callbacks[entry.id] = entry;
}

void CApiIface::Refresh(const SYNC_FLAG* cancel)
{
    CCacheLock lock(&m_cacheMutex, &m_stop);
    ReadSnapshot(cancel);
}

bool CApiIface::RefreshSnapshot()
{
    return Run([&] { Refresh(nullptr); });
}

// Refreshes while restoring the previous last error, so the result of the operation just done is
// what GetLastError still reports.
void CApiIface::RefreshSnapshotQuiet()
{
    uint32_t location = 0;
    uint32_t code = GetLastError(&location);
    RefreshSnapshot();
    // The operation's own result stays the last error.
    SetLastError(code, location);
}

// Cache queries.

bool CApiIface::ListDevices(API_DEVICE_RECORD* buffer, uint32_t* size)
{
    return Run([&] {
        if (!size)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CCacheLock lock(&m_cacheMutex, &m_stop);
        // A record is 1325 bytes and the list may hold 100,000: counted for
        // the size query, made straight into the caller's buffer, never
        // gathered in a list of their own first.
        size_t total = 0;
        // Only lists whose owner is not a server, that is local devices, are counted and copied.
        for (const auto& [owner, devices] : m_devices)
            if (!IsServerId(owner))
                total += devices.size();
        if (!buffer) {
            *size = static_cast<uint32_t>(total * sizeof(API_DEVICE_RECORD));
            return;
        }
        size_t room = *size / sizeof(API_DEVICE_RECORD);
        size_t count = 0;
        for (const auto& [owner, devices] : m_devices) {
            if (IsServerId(owner))
                continue;
            for (const DeviceEntry& entry : devices) {
                // The break leaves only the inner loop, but every later inner loop breaks at once,
                // so count never exceeds room. With room 3 and two owners of 2 devices each, 3
                // records are copied, total is 4, and the call fails with partial copy.
                if (count == room)
                    break;
                buffer[count++] = MakeDeviceRecord(entry);
            }
        }
        *size = static_cast<uint32_t>(count * sizeof(API_DEVICE_RECORD));
        if (count < total)
            Fail(__LINE__, API_ERROR_PARTIAL_COPY);
    });
}

bool CApiIface::ListServerDevices(uint32_t serverId, API_DEVICE_RECORD* buffer, uint32_t* size)
{
    return Run([&] {
        if (!IsServerId(serverId))
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CCacheLock lock(&m_cacheMutex, &m_stop);
        // An unknown server fails, while a known server with no device list gives an empty list
        // and a size of 0.
        if (!m_servers.count(serverId))
            Fail(__LINE__, API_ERROR_SERVER_NOT_FOUND);
        std::vector<API_DEVICE_RECORD> records;
        auto found = m_devices.find(serverId);
        if (found != m_devices.end()) {
            for (const DeviceEntry& entry : found->second)
                records.push_back(MakeDeviceRecord(entry));
        }
        CopyRecords(records, buffer, size);
    });
}

namespace {

// The records come out in ascending id order, the order of the map.
std::vector<API_CONNECTION_RECORD> MakeConnectionRecords(const std::map<uint32_t, ConnectionEntry>& map)
{
    std::vector<API_CONNECTION_RECORD> records;
    for (const auto& [id, entry] : map)
        records.push_back(MakeConnectionRecord(entry));
    return records;
}

} // namespace

bool CApiIface::ListClients(API_CONNECTION_RECORD* buffer, uint32_t* size)
{
    return Run([&] {
        CCacheLock lock(&m_cacheMutex, &m_stop);
        CopyRecords(MakeConnectionRecords(m_clients), buffer, size);
    });
}

bool CApiIface::ListCallbackConnections(API_CONNECTION_RECORD* buffer, uint32_t* size)
{
    return Run([&] {
        CCacheLock lock(&m_cacheMutex, &m_stop);
        CopyRecords(MakeConnectionRecords(m_callbacks), buffer, size);
    });
}

bool CApiIface::ListServers(API_CONNECTION_RECORD* buffer, uint32_t* size)
{
    return Run([&] {
        CCacheLock lock(&m_cacheMutex, &m_stop);
        CopyRecords(MakeConnectionRecords(m_servers), buffer, size);
    });
}

bool CApiIface::ListOwnListeners(uint32_t serverId, API_CONNECTION_RECORD* buffer, uint32_t* size)
{
    return Run([&] {
        if (serverId != 0)
            Fail(__LINE__, API_ERROR_NOT_SUPPORTED);
        CCacheLock lock(&m_cacheMutex, &m_stop);
        std::vector<API_CONNECTION_RECORD> records;
        for (const ConnectionEntry& entry : m_ownListeners)
            records.push_back(MakeConnectionRecord(entry));
        CopyRecords(records, buffer, size);
    });
}

// Folds every own listener into one record with id 0 and the host "My Computer"; the caller must
// hold the cache lock. Status starts as removed, which none of the keep cases match, so the first
// listener always sets it. After that, connected stays, error yields only to connected, and
// disconnected yields to connected or error. Listeners in the states disconnected, error,
// connected give disconnected, then error, then connected.
bool CApiIface::BuildServerRecord(API_CONNECTION_RECORD& record) const
{
    if (m_ownListeners.empty())
        Fail(__LINE__, API_ERROR_SERVER_NOT_FOUND);
    memset(&record, 0, sizeof(record));
    record.status = CONNECTION_STATUS_REMOVED;
    CopyText(record.host, "My Computer");
    for (const ConnectionEntry& entry : m_ownListeners) {
        // "connected" outranks "error", which outranks "disconnected".
        bool keep = record.status == CONNECTION_STATUS_CONNECTED ||
                    (record.status == CONNECTION_STATUS_DISCONNECTED && entry.state != CONNECTION_STATUS_CONNECTED &&
                     entry.state != CONNECTION_STATUS_ERROR) ||
                    (record.status == CONNECTION_STATUS_ERROR && entry.state != CONNECTION_STATUS_CONNECTED);
        if (!keep)
            record.status = entry.state;
        if (entry.flags & CONNECTION_FLAG_AUTO)
            record.flags |= CONNECTION_FLAG_AUTO;
        record.platform = entry.platform;
        // Each listener must carry exactly one transport; a zero or mixed value fails the whole
        // call with bad data.
        uint32_t transport = entry.flags & CONNECTION_TRANSPORT_MASK;
        uint32_t current = record.flags & CONNECTION_TRANSPORT_MASK;
        if (transport == 0 || transport == CONNECTION_TRANSPORT_MIXED)
            Fail(__LINE__, API_ERROR_BAD_DATA);
        // The first listener sets its own transport bit, with RDP also adding FILTER_BIT1, and any
        // later listener, even of the same transport, adds MIXED. A later TCP listener clears
        // FILTER_BIT1 before adding its own filter bits. Platform comes from the last listener,
        // and address and port from the last TCP one.
        if (transport == CONNECTION_TRANSPORT_RDP) {
            if (current == 0)
                record.flags |= CONNECTION_TRANSPORT_RDP | CONNECTION_FLAG_FILTER_BIT1;
            else
                record.flags |= CONNECTION_TRANSPORT_MIXED;
            record.flags |= entry.flags & CONNECTION_FLAG_RDP_EXTRA;
        } else if (transport == CONNECTION_TRANSPORT_TCP) {
            if (current == 0) {
                record.flags |= CONNECTION_TRANSPORT_TCP;
            } else {
                record.flags |= CONNECTION_TRANSPORT_MIXED;
                record.flags &= ~CONNECTION_FLAG_FILTER_BIT1;
            }
            record.flags |= entry.flags & (CONNECTION_FLAG_LISTENER_EXTRA | CONNECTION_FLAG_FILTER_BIT1 |
                                           CONNECTION_FLAG_FILTER_BIT2);
            record.secondAddress = entry.secondAddress.IsIPv4() ? ntohl(entry.secondAddress.GetIPv4()) : 0;
            record.port = entry.port;
            record.address = entry.address.GetIPv4();
        }
    }
    return true;
}

bool CApiIface::GetConnectionRecord(uint32_t id, API_CONNECTION_RECORD* record)
{
    return Run([&] {
        if (!record)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CCacheLock lock(&m_cacheMutex, &m_stop);
        const std::map<uint32_t, ConnectionEntry>* map = nullptr;
        uint32_t absent = API_ERROR_CLIENT_NOT_FOUND;
        // Id 0 gets the merged record of the own listeners; ids of no known kind are rejected.
        // Client and callback ids that are missing report client-not-found.
        if (id == 0) {
            BuildServerRecord(*record);
            return;
        } else if (IsServerId(id)) {
            map = &m_servers;
            absent = API_ERROR_SERVER_NOT_FOUND;
        } else if (IsClientId(id)) {
            map = &m_clients;
        } else if (IsCallbackId(id)) {
            map = &m_callbacks;
        } else {
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        }
        auto found = map->find(id);
        if (found == map->end())
            Fail(__LINE__, absent);
        *record = MakeConnectionRecord(found->second);
    });
}

// Scans every local device and returns the first owner holding the id, so its cost grows with the
// number of devices. It returns 0 when the device is not found, and callers then fail at their key
// or device lookup.
uint32_t CApiIface::FindDeviceOwner(uint32_t deviceId) const
{
    for (const auto& [owner, devices] : m_devices) {
        if (IsServerId(owner))
            continue;
        for (const DeviceEntry& entry : devices) {
            if (entry.id == deviceId)
                return owner;
        }
    }
    return 0;
}

// The pointer points into the cache, so it is valid only while the cache lock is held and until
// the next ReadSnapshot.
const DeviceEntry* CApiIface::FindDevice(uint32_t ownerKey, uint32_t deviceId) const
{
    auto found = m_devices.find(ownerKey);
    if (found == m_devices.end())
        return nullptr;
    for (const DeviceEntry& entry : found->second) {
        if (entry.id == deviceId)
            return &entry;
    }
    return nullptr;
}

bool CApiIface::GetDeviceRecord(uint32_t serverId, uint32_t deviceId, API_DEVICE_RECORD* record)
{
    return Run([&] {
        if (!record || deviceId == 0 || deviceId == 0xFFFFFFFF)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CCacheLock lock(&m_cacheMutex, &m_stop);
        // A serverId of 0 means a local device whose owner is found by search; any other value is
        // used as the owner key directly.
        uint32_t key = serverId == 0 ? FindDeviceOwner(deviceId) : serverId;
        if (!m_devices.count(key))
            Fail(__LINE__, API_ERROR_SERVER_NOT_FOUND);
        const DeviceEntry* entry = FindDevice(key, deviceId);
        if (!entry)
            Fail(__LINE__, API_ERROR_DEVICE_NOT_FOUND);
        *record = MakeDeviceRecord(*entry);
    });
}

bool CApiIface::GetDeviceUserText(uint32_t clientId, uint32_t deviceId, char* buffer, uint32_t size, bool nameOnly)
{
    return Run([&] {
        if ((clientId == 0 && deviceId == 0) || !buffer)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CCacheLock lock(&m_cacheMutex, &m_stop);
        // A client or callback id with no usage of its own falls back to the usage kept under
        // owner 0.
        auto owner = m_usage.find(clientId);
        if (owner == m_usage.end() && IsClientOrCallbackId(clientId))
            owner = m_usage.find(0);
        if (owner == m_usage.end())
            Fail(__LINE__, API_ERROR_SERVER_NOT_FOUND);
        auto usage = owner->second.find(deviceId);
        if (usage == owner->second.end())
            Fail(__LINE__, API_ERROR_DEVICE_NOT_FOUND);
        std::string text = usage->second.clientName;
        // An empty client name is replaced by the address text unless nameOnly is set or the
        // address is not valid.
        if (text.empty() && !nameOnly && usage->second.address.IsValid())
            text = usage->second.address.ToString();
        if (size == 0)
            Fail(__LINE__, API_ERROR_PARTIAL_COPY);
        // Too long a text is cut to size - 1 bytes plus a NUL and still fails. For "station-7"
        // with size 5, the buffer gets "stat". A size of 0 fails before anything is written.
        if (text.size() + 1 > size) {
            memcpy(buffer, text.data(), size - 1);
            buffer[size - 1] = '\0';
            Fail(__LINE__, API_ERROR_PARTIAL_COPY);
        }
        memcpy(buffer, text.c_str(), text.size() + 1);
    });
}

bool CApiIface::GetObjectError(uint32_t objectId, uint32_t deviceId, uint32_t* code, uint32_t* location, char* text,
                               uint32_t textSize)
{
    return Run([&] {
        CCacheLock lock(&m_cacheMutex, &m_stop);
        const CExceptionEx* error = nullptr;
        const std::string* name = nullptr;
        if (deviceId != 0) {
            // For a device, object 0 or a client or callback id means a search among local
            // devices; any other id is the owner key.
            uint32_t key = (objectId == 0 || IsClientOrCallbackId(objectId)) ? FindDeviceOwner(deviceId) : objectId;
            const DeviceEntry* entry = FindDevice(key, deviceId);
            if (!entry)
                Fail(__LINE__, API_ERROR_DEVICE_NOT_FOUND);
            error = &entry->error;
            name = &entry->product;
        } else {
            const ConnectionEntry* entry = nullptr;
            uint32_t absent = API_ERROR_CLIENT_NOT_FOUND;
            if (objectId == 0) {
                // Object 0 reports the error and name of the first own listener only.
                absent = API_ERROR_SERVER_NOT_FOUND;
                if (!m_ownListeners.empty())
                    entry = &m_ownListeners.front();
            } else {
                // Ids that are neither server nor callback ids are looked up among clients, so an
                // id of no kind fails with client-not-found.
                const std::map<uint32_t, ConnectionEntry>* map = &m_clients;
                if (IsServerId(objectId)) {
                    map = &m_servers;
                    absent = API_ERROR_SERVER_NOT_FOUND;
                } else if (IsCallbackId(objectId)) {
                    map = &m_callbacks;
                }
                auto found = map->find(objectId);
                if (found != map->end())
                    entry = &found->second;
            }
            if (!entry)
                Fail(__LINE__, absent);
            error = &entry->error;
            name = &entry->name;
        }
        if (code)
            *code = error->GetError();
        if (location)
            *location = Location(*error);
        // The name is cut to textSize - 1 bytes plus a NUL without failing; code, location and
        // text are each written only when asked for.
        if (text && textSize) {
            size_t take = std::min<size_t>(name->size(), textSize - 1);
            memcpy(text, name->data(), take);
            text[take] = '\0';
        }
    });
}

bool CApiIface::GetConnectionErrorByKind(uint32_t id, uint32_t transport, uint32_t* code, uint32_t* location)
{
    return Run([&] {
        CCacheLock lock(&m_cacheMutex, &m_stop);
        const ConnectionEntry* found = nullptr;
        uint32_t absent = API_ERROR_CLIENT_NOT_FOUND;
        auto matches = [&](const ConnectionEntry& entry) {
            // The listener's transport bits must equal the requested value exactly; for id 0 the
            // first own listener that matches is used.
            return (entry.flags & CONNECTION_TRANSPORT_MASK) == transport;
        };
        if (id == 0) {
            absent = API_ERROR_SERVER_NOT_FOUND;
            for (const ConnectionEntry& entry : m_ownListeners) {
                if (matches(entry)) {
                    found = &entry;
                    break;
                }
            }
        } else {
            const std::map<uint32_t, ConnectionEntry>* map =
                IsServerId(id) ? &m_servers : IsCallbackId(id) ? &m_callbacks : &m_clients;
            if (IsServerId(id))
                absent = API_ERROR_SERVER_NOT_FOUND;
            auto entry = map->find(id);
            if (entry != map->end() && matches(entry->second))
                found = &entry->second;
        }
        if (!found)
            Fail(__LINE__, absent);
        if (code)
            *code = found->error.GetError();
        if (location)
            *location = Location(found->error);
    });
}

// Polls the cache until the device or connection is done, an error is thrown, or the timeout runs
// out. A negative timeout never reaches 0, so it waits without end. With a 250 ms timeout and
// connectPollMs 100, the sleeps are 100, 100 and 50 ms and the state is checked four times before
// the call fails with the pending error. A timeout of 0 checks once.
bool CApiIface::WaitForDeviceConnection(uint32_t id, uint32_t deviceId, bool ignoreErrors, int timeoutMs)
{
    return Run([&] {
        int remaining = timeoutMs;
        bool seenConnecting = false;
        // What the cache already holds (the refresh that follows a connect
        // request) counts as a look at the device: a connection made and
        // dropped again before the next refresh was seen connecting here.
        if (deviceId != 0) {
            CCacheLock lock(&m_cacheMutex, &m_stop);
            bool local = id == 0 || IsClientOrCallbackId(id);
            const DeviceEntry* entry = FindDevice(local ? FindDeviceOwner(deviceId) : id, deviceId);
            if (entry && entry->state == DEVICE_STATE_CONNECTING)
                seenConnecting = true;
        }
        for (;;) {
            // The cache may predate the request that started the connection:
            // look at the daemon's state before the first check as well.
            if (!m_notifications)
                Refresh(nullptr);
            {
                // The lock is held only for the check and released before sleeping, so the
                // notification thread can refresh the cache meanwhile.
                CCacheLock lock(&m_cacheMutex, &m_stop);
                if (deviceId != 0) {
                    bool local = id == 0 || IsClientOrCallbackId(id);
                    uint32_t key = local ? FindDeviceOwner(deviceId) : id;
                    const DeviceEntry* entry = FindDevice(key, deviceId);
                    if (!entry)
                        Fail(__LINE__, API_ERROR_DEVICE_NOT_FOUND);
                    uint32_t state = entry->state;
                    bool done = local ? (state == DEVICE_STATE_IN_USE || state == DEVICE_STATE_IN_USE_INACTIVE)
                                      : state == 6;
                    if (done)
                        return;
                    bool hasError = entry->error.GetError() != 0;
                    if (state == DEVICE_STATE_CONNECTING) {
                        seenConnecting = true;
                    } else if (seenConnecting) {
                        // It came through connecting and left it other than in
                        // use: the client connected and let go between two
                        // looks, or the connection failed.
                        if (hasError)
                            throw new CExceptionEx(entry->error);
                        return;
                    } else if (!ignoreErrors && hasError) {
                        throw new CExceptionEx(entry->error);
                    }
                } else {
                    const ConnectionEntry* entry = nullptr;
                    const std::map<uint32_t, ConnectionEntry>* map =
                        IsServerId(id) ? &m_servers : IsCallbackId(id) ? &m_callbacks : &m_clients;
                    auto found = map->find(id);
                    if (found != map->end())
                        entry = &found->second;
                    if (!entry)
                        Fail(__LINE__, IsServerId(id) ? API_ERROR_SERVER_NOT_FOUND : API_ERROR_CLIENT_NOT_FOUND);
                    if (entry->state == CONNECTION_STATUS_CONNECTED)
                        return;
                    // A connection still connecting never fails on its stored error; other states
                    // fail on it unless ignoreErrors is set.
                    if (!ignoreErrors && entry->state != CONNECTION_STATUS_CONNECTING &&
                        entry->error.GetError() != 0)
                        throw new CExceptionEx(entry->error);
                }
            }
            if (remaining == 0)
                Fail(__LINE__, API_ERROR_IO_PENDING);
            int pause = m_settings.connectPollMs;
            if (remaining > 0) {
                pause = std::min(pause, remaining);
                remaining -= pause;
            }
            SleepMs(static_cast<uint32_t>(pause));
        }
    });
}

// Requests.

void CApiIface::SendStatusRequest(uint32_t code, std::initializer_list<uint32_t> words)
{
    // Each word follows the code little-endian, and only the status is read back.
    CRequest request(*this, code);
    for (uint32_t word : words)
        request.U32(word);
    request.Send();
}

bool CApiIface::ShareDevice(uint32_t deviceId)
{
    // Already-done counts as success here and in the other calls passing true, though the last
    // error still records it.
    return Run([&] { SendStatusRequest(CORE_REQ_SHARE_DEVICE, {deviceId}); }, true);
}

bool CApiIface::ShareDeviceEx(uint32_t deviceId, uint32_t parameter)
{
    return Run([&] { SendStatusRequest(CORE_REQ_SHARE_DEVICE_EX, {0, deviceId, parameter}); }, true);
}

bool CApiIface::UnshareDevice(uint32_t deviceId)
{
    return Run([&] { SendStatusRequest(CORE_REQ_UNSHARE_DEVICE, {deviceId}); }, true);
}

bool CApiIface::AddExclusion(uint32_t serverId, uint32_t deviceId)
{
    return Run(
        [&] {
            // Zero and all-ones ids are rejected before any connection is made.
            if (serverId == 0xFFFFFFFF || deviceId == 0 || deviceId == 0xFFFFFFFF)
                Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
            SendStatusRequest(CORE_REQ_ADD_EXCLUSION, {serverId, deviceId});
        },
        true);
}

bool CApiIface::RemoveExclusion(uint32_t serverId, uint32_t deviceId)
{
    return Run(
        [&] {
            if (serverId == 0xFFFFFFFF || deviceId == 0 || deviceId == 0xFFFFFFFF)
                Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
            SendStatusRequest(CORE_REQ_REMOVE_EXCLUSION, {serverId, deviceId});
        },
        true);
}

bool CApiIface::ConnectDevice(uint32_t deviceId, uint32_t clientId)
{
    return Run(
        [&] {
            if (deviceId == 0 || deviceId == 0xFFFFFFFF)
                Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
            SendStatusRequest(CORE_REQ_CONNECT_DEVICE, {deviceId, clientId});
        },
        true);
}

bool CApiIface::DisconnectDevice(uint32_t deviceId)
{
    return Run(
        [&] {
            if (deviceId == 0 || deviceId == 0xFFFFFFFF)
                Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
            SendStatusRequest(CORE_REQ_DISCONNECT_DEVICE, {deviceId});
        },
        true);
}

bool CApiIface::SetTcpPort(uint16_t port)
{
    // The 16-bit port goes out widened to a 32-bit word.
    return Run([&] { SendStatusRequest(CORE_REQ_SET_TCP_PORT, {port}); });
}

bool CApiIface::SetListenAddress(const uint8_t* bytes, uint32_t length)
{
    return Run([&] {
        // Only 4-byte or 16-byte addresses pass; they are sent as a length word followed by the
        // raw bytes.
        if (!bytes || (length != 4 && length != 16))
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CRequest request(*this, CORE_REQ_SET_LISTEN_ADDRESS);
        request.U32(length);
        request.Bytes(bytes, length);
        request.Send();
    });
}

bool CApiIface::SetDeviceTimeout(uint32_t deviceId, uint32_t seconds)
{
    return Run([&] { SendStatusRequest(CORE_REQ_SET_DEVICE_TIMEOUT, {deviceId, seconds}); });
}

bool CApiIface::SetDeviceNickname(uint32_t deviceId, const char* text)
{
    return Run([&] {
        CRequest request(*this, CORE_REQ_SET_DEVICE_NICKNAME);
        request.U32(0);
        request.U32(deviceId);
        // A null text is sent as an empty string; its length is not checked here.
        request.Text(text ? text : "", text ? strlen(text) : 0);
        request.Send();
    });
}

bool CApiIface::SetDeviceResetMethod(uint32_t deviceId, uint32_t method)
{
    return Run([&] { SendStatusRequest(CORE_REQ_SET_DEVICE_RESET_METHOD, {deviceId, method}); });
}

bool CApiIface::SetObjectFlags(uint32_t objectId, uint32_t flags)
{
    return Run([&] { SendStatusRequest(CORE_REQ_SET_OBJECT_FLAGS, {objectId, 0, flags}); });
}

bool CApiIface::SetObjectFlagsMasked(uint32_t objectId, uint32_t deviceId, uint32_t flags)
{
    (void)flags;
    // Always fails: the checks before the last one only choose which error code the caller sees.
    // The flags argument is never sent.
    return Run([&] {
        if (objectId == 0xFFFFFFFF || deviceId == 0xFFFFFFFF)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        if (deviceId == 0)
            Fail(__LINE__, 1348);
        if (objectId != 0 && !IsServerId(objectId))
            Fail(__LINE__, 1349);
        // The daemon ignores the second word of the request and would set
        // the flags of the object itself: a device cannot be named here.
        Fail(__LINE__, API_ERROR_NOT_SUPPORTED);
    });
}

bool CApiIface::SetConnectionFlagBit(uint32_t id, uint32_t bit, bool on)
{
    // Reads the flags from the cache, changes one bit and sends all of them back. For flags 0x5,
    // bit 0x4 and on false, 0x1 is sent. If the lookup fails, its error stays the last error. For
    // id 0, the flags sent are the merged ones from BuildServerRecord.
    API_CONNECTION_RECORD record;
    if (!GetConnectionRecord(id, &record))
        return false;
    uint32_t flags = on ? (record.flags | bit) : (record.flags & ~bit);
    return Run([&] { SendStatusRequest(CORE_REQ_SET_OBJECT_FLAGS, {id, 0, flags}); });
}

bool CApiIface::SetAutoShare(bool on)
{
    return SetConnectionFlagBit(0, CONNECTION_FLAG_AUTO, on);
}

bool CApiIface::SetAutoConnect(uint32_t id, bool on)
{
    return SetConnectionFlagBit(id, CONNECTION_FLAG_AUTO, on);
}

bool CApiIface::SetDeviceAutoFlag(uint32_t objectId, uint32_t deviceId, bool on)
{
    // A device id of 0 sets the object's own auto flag; any device id fails as not supported.
    if (deviceId == 0)
        return SetAutoConnect(objectId, on);
    // The daemon would read the device's flags as flags of the object.
    return Run([&] { Fail(__LINE__, API_ERROR_NOT_SUPPORTED); });
}

bool CApiIface::SetConnectionOptionBit(uint32_t id, bool on)
{
    return SetConnectionFlagBit(id, CONNECTION_FLAG_CLIENT_CONTROL, on);
}

bool CApiIface::SetAutoShareMode(uint32_t mode)
{
    return Run([&] { SendStatusRequest(CORE_REQ_SET_AUTO_SHARE_MODE, {0, mode}); });
}

bool CApiIface::AddCallbackConnection(const char* address, uint16_t port, uint32_t kind, uint32_t* newId)
{
    return Run([&] {
        // The address length is checked before the request is built, so a text that is too long
        // never reaches the daemon.
        if (!address || strlen(address) > CORE_MAX_REQUEST_TEXT)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CRequest request(*this, CORE_REQ_ADD_CALLBACK);
        request.Text(address, strlen(address));
        request.U16(port);
        request.U32(kind & 0x13B1);
        request.Send();
        // The reply after the status is the new connection's id, written only when newId is given.
        uint32_t id = request.ReadU32();
        if (newId)
            *newId = id;
    });
}

bool CApiIface::RemoveCallbackConnection(uint32_t id)
{
    return Run([&] {
        if (id == 0 || id == 0xFFFFFFFF)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        SendStatusRequest(CORE_REQ_REMOVE_CALLBACK, {id});
    });
}

void CApiIface::ReadRuleList(uint32_t code, const uint32_t* deviceId, uint8_t* mode, char* buffer, uint32_t* size)
{
    // At least one output must be asked for, and a buffer needs a size. The mode is written even
    // when the buffer turns out to be too small.
    if ((!mode && !buffer && !size) || (buffer && !size))
        Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
    CRequest request(*this, code);
    if (deviceId)
        request.U32(*deviceId);
    request.Send();
    std::vector<uint8_t> reply = request.ReadRest();
    uint8_t listMode = 0;
    std::vector<std::string> rules;
    if (uint32_t error = ParseRuleListReply(reply.data(), reply.size(), listMode, rules))
        Fail(__LINE__, error);
    if (mode)
        *mode = listMode;
    if (!size)
        return;
    // The list is written as NUL-terminated rules followed by one final NUL. Rules "a" and "bc"
    // need 1 + 2 + 3 = 6 bytes, written as "a\0bc\0\0". An empty list needs 1 byte.
    size_t needed = 1;
    for (const std::string& rule : rules)
        needed += rule.size() + 1;
    if (!buffer) {
        *size = static_cast<uint32_t>(needed);
        return;
    }
    if (needed > *size) {
        *size = static_cast<uint32_t>(needed);
        Fail(__LINE__, API_ERROR_INSUFFICIENT_BUFFER);
    }
    char* out = buffer;
    for (const std::string& rule : rules) {
        memcpy(out, rule.c_str(), rule.size() + 1);
        out += rule.size() + 1;
    }
    *out = '\0';
    *size = static_cast<uint32_t>(needed);
}

void CApiIface::SendRuleList(uint32_t code, const uint32_t* deviceId, uint8_t mode, const char* rules)
{
    // The whole list is checked before a byte is sent: a daemon that saw the
    // mode and then a broken list would apply the rules read so far.
    CRequest request(*this, code);
    if (deviceId)
        request.U32(*deviceId);
    request.U8(mode);
    std::vector<const char*> texts;
    // The input uses the same format as the output above, and a null list sends no rules. Each
    // rule's length and the rule count are checked against the wire limits.
    for (const char* rule = rules ? rules : ""; *rule; rule += strlen(rule) + 1) {
        if (strlen(rule) > CORE_MAX_WIRE_TEXT || texts.size() >= CORE_MAX_RULES)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        texts.push_back(rule);
    }
    request.U32(static_cast<uint32_t>(texts.size()));
    for (const char* text : texts)
        request.Text(text, strlen(text));
    request.Send();
}

bool CApiIface::GetIpFilters(uint8_t* mode, char* buffer, uint32_t* size)
{
    return Run([&] { ReadRuleList(CORE_REQ_GET_IP_FILTERS, nullptr, mode, buffer, size); });
}

bool CApiIface::SetIpFilters(uint8_t mode, const char* rules)
{
    return Run([&] {
        // Modes above 2 are rejected here; the device ACL's mode is not checked on this side.
        if (mode > 2)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        SendRuleList(CORE_REQ_SET_IP_FILTERS, nullptr, mode, rules);
    });
}

bool CApiIface::GetDeviceAcl(uint32_t deviceId, uint8_t* mode, char* buffer, uint32_t* size)
{
    return Run([&] { ReadRuleList(CORE_REQ_GET_DEVICE_ACL, &deviceId, mode, buffer, size); });
}

bool CApiIface::SetDeviceAcl(uint32_t deviceId, uint8_t mode, const char* rules)
{
    return Run([&] { SendRuleList(CORE_REQ_SET_DEVICE_ACL, &deviceId, mode, rules); });
}

bool CApiIface::GetDevicePolicy(uint8_t selector, uint8_t* mode, API_POLICY_RULE* rules, uint32_t* size)
{
    return Run([&] {
        if ((!mode && !rules && !size) || (rules && !size))
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CRequest request(*this, CORE_REQ_GET_DEVICE_POLICY);
        request.U8(selector);
        request.Send();
        uint8_t policyMode = 0;
        // The reply starts with a mode byte and a count word, read before the client says whether
        // it wants the rules.
        request.Read(&policyMode, 1);
        uint32_t count = request.ReadU32();
        if (mode)
            *mode = policyMode;
        // The daemon sends the rules only when asked to with a nonzero word.
        const uint32_t wanted = rules ? 1 : 0;
        request.Write(&wanted, sizeof(wanted));
        if (!rules) {
            // Without a buffer, the size is count times the record size, held at 0xFFFFFFFF when
            // larger.
            if (size)
                *size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(count) * sizeof(API_POLICY_RULE),
                                                                 0xFFFFFFFF));
            return;
        }
        std::vector<uint8_t> reply = request.ReadRest();
        std::vector<API_POLICY_RULE> list;
        if (uint32_t error = ParsePolicyRules(reply.data(), reply.size(), count, list))
            Fail(__LINE__, error);
        CopyRecords(list, rules, size);
    });
}

bool CApiIface::SetDevicePolicy(uint8_t selector, uint8_t mode, const API_POLICY_RULE* rules, uint32_t size)
{
    return Run([&] {
        if (!rules && size != 0)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        // A trailing part of a record in size is ignored. For example, 2.5 records' worth of bytes
        // sends 2 rules.
        uint32_t count = size / sizeof(API_POLICY_RULE);
        if (count > CORE_MAX_POLICY_RULES)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CRequest request(*this, CORE_REQ_SET_DEVICE_POLICY);
        request.U8(selector);
        request.U8(mode);
        request.U32(count);
        for (uint32_t i = 0; i < count; ++i) {
            const API_POLICY_RULE& rule = rules[i];
            request.U32(rule.flags);
            request.U16(rule.vendorId);
            request.U16(rule.productId);
            request.U8(rule.deviceClass);
            request.U8(rule.deviceSubclass);
            request.U8(rule.deviceProtocol);
            // The port and serial texts are sent only when their match flags are set, and as empty
            // texts otherwise; the name is always sent.
            const char* texts[] = {(rule.flags & POLICY_MATCH_PORT) ? rule.usbPort : "",
                                   (rule.flags & POLICY_MATCH_SERIAL) ? rule.serial : "", rule.name};
            for (const char* text : texts) {
                // The daemon stops reading the list at a longer text and
                // would apply only the rules before it.
                size_t length = strnlen(text, sizeof(rule.name));
                if (length > CORE_MAX_REQUEST_TEXT)
                    Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
                request.Text(text, length);
            }
        }
        request.Send();
    });
}

namespace {

// The size convention of the text and block requests: a null buffer asks
// for the size; a buffer shorter than what must go into it fails with 299.
void CopyOut(const std::vector<uint8_t>& data, bool terminate, void* buffer, uint32_t* size, uint32_t line)
{
    // With terminate set, one byte more is needed. For 10 data bytes that is 11: a buffer of 10
    // fails with partial copy, copies nothing, and *size becomes 11.
    size_t needed = data.size() + (terminate ? 1 : 0);
    if (!buffer) {
        *size = static_cast<uint32_t>(needed);
        return;
    }
    if (*size < needed) {
        *size = static_cast<uint32_t>(needed);
        Fail(line, API_ERROR_PARTIAL_COPY);
    }
    if (!data.empty())
        memcpy(buffer, data.data(), data.size());
    if (terminate)
        static_cast<char*>(buffer)[data.size()] = '\0';
    *size = static_cast<uint32_t>(needed);
}

} // namespace

bool CApiIface::GetDeviceInstanceId(uint32_t serverId, uint32_t deviceId, char* buffer, uint32_t* size)
{
    return Run([&] {
        if (!size)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CRequest request(*this, CORE_REQ_GET_DEVICE_INSTANCE_ID);
        request.U32(serverId);
        request.U32(deviceId);
        request.Send();
        std::vector<uint8_t> reply = request.ReadRest();
        std::vector<uint8_t> text;
        // At most 256 bytes are taken, the text is cut at its first NUL, and CopyOut adds a NUL.
        if (uint32_t error = ParseCountedBytes(reply.data(), reply.size(), 256, text))
            Fail(__LINE__, error);
        text.resize(strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
        CopyOut(text, true, buffer, size, __LINE__);
    });
}

bool CApiIface::GetDeviceData(uint32_t deviceId, void* buffer, uint32_t* size)
{
    return Run([&] {
        if (!size)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CRequest request(*this, CORE_REQ_GET_DEVICE_DATA);
        request.U32(deviceId);
        request.Send();
        std::vector<uint8_t> reply = request.ReadRest();
        std::vector<uint8_t> block;
        // The block carries its size as a u16.
        if (uint32_t error = ParseCountedBytes(reply.data(), reply.size(), 0xFFFF, block))
            Fail(__LINE__, error);
        CopyOut(block, false, buffer, size, __LINE__);
    });
}

bool CApiIface::GetDeviceInterfaceClasses(uint32_t serverId, uint32_t deviceId, uint8_t* buffer, uint32_t* size)
{
    // Each GetDeviceData call is a Run of its own; when one fails, its last error is what the
    // caller sees.
    if (serverId != 0 || !size)
        return Run([&] { Fail(__LINE__, API_ERROR_INVALID_PARAMETER); });
    uint32_t blockSize = 0;
    if (!GetDeviceData(deviceId, nullptr, &blockSize))
        return false;
    std::vector<uint8_t> block(blockSize);
    // The block may have changed between the two requests; a grown one
    // fails with 299 like any list that grew.
    if (!GetDeviceData(deviceId, block.data(), &blockSize))
        return false;
    block.resize(blockSize);
    return Run([&] {
        std::vector<uint8_t> triples;
        if (uint32_t error = ParseInterfaceClasses(block.data(), block.size(), triples))
            Fail(__LINE__, error);
        if (!buffer) {
            *size = static_cast<uint32_t>(triples.size());
            return;
        }
        // The room is rounded down to whole triples: a *size of 8 gives room 6, two triples, and a
        // partial copy if more exist. Without a buffer, the size is given in bytes.
        size_t room = *size - *size % 3;
        size_t take = std::min(room, triples.size());
        if (take)
            memcpy(buffer, triples.data(), take);
        *size = static_cast<uint32_t>(take);
        if (take < triples.size())
            Fail(__LINE__, API_ERROR_PARTIAL_COPY);
    });
}

bool CApiIface::GetVersionText(uint32_t* version, char* text, uint32_t* length)
{
    return Run([&] {
        if (!version && !text && !length)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        uint32_t number = 0;
        std::string name;
        GetVersion(number, &name);
        if (version)
            *version = number;
        if (!length)
            return;
        // A null text only reports the needed length, counting the NUL; a text that is too small
        // also reports it and fails.
        if (!text || *length < name.size() + 1) {
            bool asked = text != nullptr;
            *length = static_cast<uint32_t>(name.size() + 1);
            if (asked)
                Fail(__LINE__, API_ERROR_INSUFFICIENT_BUFFER);
            return;
        }
        memcpy(text, name.c_str(), name.size() + 1);
        *length = static_cast<uint32_t>(name.size() + 1);
    });
}

bool CApiIface::AddServer(const char* address, uint16_t port, uint32_t kind, uint32_t* newId)
{
    return Run([&] {
        if (!address || strlen(address) > CORE_MAX_REQUEST_TEXT)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        CRequest request(*this, CORE_REQ_ADD_SERVER);
        request.Text(address, strlen(address));
        request.U16(port);
        // Unlike AddCallbackConnection, the kind is sent without a mask.
        request.U32(kind);
        request.Send();
        uint32_t id = request.ReadU32();
        if (newId)
            *newId = id;
    });
}

bool CApiIface::RemoveServer(uint32_t id)
{
    return Run([&] {
        // Id 0 is refused: it stands for the own listeners, not for a server that can be removed.
        if (id == 0)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        SendStatusRequest(CORE_REQ_REMOVE_SERVER, {id});
    });
}

bool CApiIface::Reserved2003(uint32_t first, uint32_t second)
{
    return Run(
        [&] {
            if (first == 0 || first == 0xFFFFFFFF)
                Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
            SendStatusRequest(CORE_REQ_RESERVED_2003, {first, second});
        },
        true);
}

bool CApiIface::Reserved2004(uint32_t serverId, uint32_t deviceId)
{
    return Run([&] { SendStatusRequest(CORE_REQ_RESERVED_2004, {serverId, deviceId}); }, true);
}

bool CApiIface::Reserved1021(uint32_t word)
{
    return Run([&] { SendStatusRequest(CORE_REQ_RESERVED_1021, {word}); });
}

void CApiIface::SetNotifyCallback(API_NOTIFY_CALLBACK callback, void* userData)
{
    // The callback and its data change together under the notify mutex. The thread calls the pair
    // it copied after releasing that mutex, so the previous callback may still run once after this
    // returns.
    CMutexGuard guard(&m_notifyMutex);
    guard.Lock(-1);
    m_callback = callback;
    m_callbackData = userData;
}

bool CApiIface::SetNotifySemaphore(sem_t* semaphore)
{
    return Run([&] {
        if (!semaphore)
            Fail(__LINE__, API_ERROR_INVALID_PARAMETER);
        // A semaphore can be set only with notifications on; m_semaphore is atomic because the
        // thread reads it.
        if (!m_notifications)
            Fail(__LINE__, 1);
        m_semaphore = semaphore;
    });
}

// Notification thread.

int CApiIface::NotifyThreadMain(void* self)
{
    // Thread entry point: the argument is the API object, and the loop runs until the stop event
    // is set.
    static_cast<CApiIface*>(self)->NotifyLoop();
    return 0;
}

// Only the number of messages matters: the bodies are discarded, and MSG_NOERROR cuts longer ones
// to 4 bytes instead of failing. It returns the count taken, at most kMaxDrain, 0 when the queue
// is empty, or minus errno; EINTR is retried.
int CApiIface::PollNotifyQueue()
{
    struct {
        long type;
        char body[4];
    } message;
    int taken = 0;
    while (taken < kMaxDrain) {
        ssize_t n = msgrcv(m_queueId.load(), &message, sizeof(message.body), 0, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0) {
            ++taken;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == ENOMSG)
            break;
        return -errno;
    }
    return taken;
}

void CApiIface::NotifyLoop()
{
    int pause = m_settings.notifyIdleMs;
    for (;;) {
        // The wait on the stop event is also the pause between rounds, so shutdown ends the loop
        // without waiting out a pause.
        if (m_stop.Wait(pause) == SYNC_OK)
            return;
        int taken = PollNotifyQueue();
        // After the queue is replaced, control falls through to a snapshot read even though no
        // message was taken. If making the new queue fails, RemoveNotifyQueue deletes it and the
        // id stays -1. The next poll then fails with EINVAL, so creation is retried after every
        // error pause.
        if (taken == -EIDRM || taken == -EINVAL) {
            // The daemon removes a queue that filled up and forgets it; a
            // new one is registered, and what was missed is read below.
            int old = m_queueId.exchange(-1);
            msgctl(old, IPC_RMID, nullptr);
            m_queueRegistered = false;
            try {
                MakeNotifyQueue(m_stop.GetFlagAddress());
            } catch (CExceptionEx* error) {
                delete error;
                RemoveNotifyQueue();
                pause = m_settings.notifyErrorMs;
                continue;
            }
        } else if (taken <= 0) {
            pause = taken == 0 ? m_settings.notifyIdleMs : m_settings.notifyErrorMs;
            continue;
        }
        // Any number of notifications drained leads to a single snapshot read. A failed read, of
        // any exception type, is dropped and retried after the error pause.
        bool refreshed = false;
        try {
            CCacheLock lock(&m_cacheMutex, &m_stop);
            ReadSnapshot(m_stop.GetFlagAddress());
            refreshed = true;
        } catch (CExceptionEx* error) {
            delete error;
        } catch (...) {
        }
        if (!refreshed) {
            pause = m_settings.notifyErrorMs;
            continue;
        }
        // The semaphore is posted and the callback run only after a successful refresh and outside
        // the cache lock, so the callback can call the cache queries.
        if (sem_t* semaphore = m_semaphore.load())
            sem_post(semaphore);
        API_NOTIFY_CALLBACK callback = nullptr;
        void* userData = nullptr;
        {
            CMutexGuard guard(&m_notifyMutex);
            guard.Lock(-1);
            callback = m_callback;
            userData = m_callbackData;
        }
        if (callback)
            callback(userData);
        pause = m_settings.notifyBusyMs;
    }
}
