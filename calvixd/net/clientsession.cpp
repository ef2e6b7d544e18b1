// Client sessions: groups of up to 1024 session connections served by one
// thread, with the greeting, incoming records, pings, broadcasts, IP filter
// re-checks and the removal of closed connections.
#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "calvixd/model/usbdevice.h"
#include "calvixd/net/devicerecord.h"
#include "calvixd/net/networkserver.h"
#include "calvixd/net/sessionrecord.h"

namespace {

// Copies the value's four bytes in host byte order with memcpy and appends them, so on a
// little-endian host the value 1 becomes 01 00 00 00.
void Append32(std::vector<uint8_t>* out, uint32_t value)
{
    uint8_t bytes[4];
    memcpy(bytes, &value, sizeof bytes);
    out->insert(out->end(), bytes, bytes + 4);
}

// Appends four bytes per word in list order. The second word of each record built in this file is
// the record's total size in bytes: three words make the 12 passed for the connection-id record,
// and five words make the 20 of the settings record.
void AppendRecord(std::vector<uint8_t>* out, std::initializer_list<uint32_t> words)
{
    for (uint32_t word : words)
        Append32(out, word);
}

// Builds a new buffer holding only the given words; the ping at 427 is made this way as two words,
// 8 bytes.
std::vector<uint8_t> RecordOf(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    AppendRecord(&out, words);
    return out;
}

// A connection ended by the unsent bounds.
const char* const UNSENT_LINE = PEER_LINE_UNSENT;

// Lines for the event log, written after the locks are released.
struct PendingLine {
    // Format of the log line, passed on to LogPeer when the lines are replayed.
    const char* format;
    // Client address the line is about.
    ADDRESS address;
    // Peer name, taken while the lock was still held and the socket still present.
    std::string text;
};
// Collects log lines while a connection lock is held; each step replays them with LogPeer only
// after its lock guard has gone out of scope.
struct PendingLines {
    std::vector<PendingLine> lines;
    void Add(const char* format, const ADDRESS& address, const std::string& text)
    {
        lines.push_back({format, address, text});
    }
};

// Returns an empty name when the connection no longer owns a socket, so callers never dereference
// a null socket.
std::string PeerName(const ClientConnection& connection)
{
    return connection.socket ? connection.socket->GetPeerName() : std::string();
}

// Snapshot states listed in a greeting, and how they are sent.
bool ListedState(uint32_t state, uint8_t* sent)
{
    // States 3, 4, 5 and 9 are sent unchanged, 2 is sent as 5 and 12 as 4. Any other state returns
    // false and leaves *sent untouched, and the caller then skips the device.
    switch (state) {
    case 3:
    case 4:
    case 5:
    case 9:
        *sent = static_cast<uint8_t>(state);
        return true;
    case 2:
        *sent = 5;
        return true;
    case 12:
        *sent = 4;
        return true;
    default:
        return false;
    }
}

// Snapshot flag of devices that are never announced.
constexpr uint32_t SNAPSHOT_FLAG_EXCLUDED = 0x2;

} // namespace

// Appends one device record per listed device to the end of list without clearing it first. It
// returns false when CollectDevices fails or when anything throws, and AcceptSession then refuses
// the client with answer 12.
bool CNetworkServer::BuildDeviceList(std::vector<uint8_t>* list)
{
    std::vector<DeviceInfo> devices;
    try {
        if (!m_owner->CollectDevices(&devices))
            return false;
        for (const DeviceInfo& device : devices) {
            DeviceRecordFields fields;
            // A device is skipped if its state is not listed or if its flags carry bit 0x2; for
            // example, flags 0x3 exclude the device even when its state is 3.
            if (!ListedState(device.state, &fields.stateOrEvent) || (device.flags & SNAPSHOT_FLAG_EXCLUDED))
                continue;
            fields.vendorId = device.vendorId;
            fields.productId = device.productId;
            fields.bcdDevice = device.bcdDevice;
            fields.deviceClass = device.deviceClass;
            fields.subClass = device.subClass;
            fields.protocol = device.protocol;
            fields.speed = device.speed;
            fields.deviceId = device.id;
            fields.client = device.clientAddress;
            fields.flags = device.flags;
            fields.usbVersion = device.usbVersion;
            // Greeting records carry the string fields, whereas inactive events built through
            // FieldsOf(device, false) do not.
            fields.withStrings = true;
            fields.name = device.name;
            fields.nickname = device.nickname;
            fields.instanceIdentity = device.instanceIdentity;
            fields.serial = device.serial;
            fields.port = device.port;
            std::vector<uint8_t> record = EncodeDeviceRecord(SESSION_RECORD_DEVICE, fields);
            list->insert(list->end(), record.begin(), record.end());
        }
    } catch (...) {
        return false;
    }
    return true;
}

// Also returns 0 when the lock cannot be had within lockMs or the stop event is set, so a result
// of 0 does not prove that no session exists.
size_t CNetworkServer::GetSessionCount()
{
    CMutexGuard guard(&m_sessionsLock);
    if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
        return 0;
    return m_sessions.size();
}

// The socket is handed over through the pointer. On success it moves into a session's connection
// list. On failure it stays with the caller, or is moved back from a half-built session, and a
// one-byte answer is sent on it. When no existing session has room, this call creates one and runs
// it on the calling thread, returning only after that session has ended and been destroyed.
bool CNetworkServer::AcceptSession(std::unique_ptr<CSocketBase>* socket, uint32_t kind, const ADDRESS& address,
                                   uint16_t port, uint8_t platform, uint32_t id)
{
    // '0' accepts the client. 12 is the answer when the id is 0 or the device list fails, 1 when
    // the sessions lock times out, and '1' when building the connection throws.
    uint8_t answer = '0';
    ClientSession* created = nullptr;
    std::vector<uint8_t> devices;
    bool resolve = false;
    // An accepted client was checked in its handshake; a dialled one, or
    // one that joins a session which applied the filters before, is
    // checked here, or nothing would ever check it.
    if (kind == LISTENER_KIND_TCP && RefusedByFilters(address, std::string())) {
        LogPeer(address, PEER_LINE_FILTERS_REFUSED, (*socket)->GetPeerName());
        return false;
    }
    // The device list is built before the sessions lock is taken, so collecting devices never runs
    // under that lock.
    if (id == 0 || !BuildDeviceList(&devices)) {
        answer = 12;
    } else {
        CMutexGuard sessions(&m_sessionsLock);
        if (sessions.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK) {
            answer = 1;
        } else {
            try {
                // The session's loop bounds the connection from here on.
                ForgetDial(socket->get());
                (*socket)->SetDeadline(0);
                (*socket)->SetSendBufferSize(m_settings.sessionSendBuffer);
                ClientConnection connection;
                connection.kind = kind;
                connection.lastReceive = connection.lastPing = Now();
                connection.id = id;
                connection.address = address;
                connection.platform = platform;
                connection.port = port;
                // Left at end() for ids that are not callback ids; otherwise it points at the
                // parked entry whose place this connection takes.
                auto parked = m_parked.end();
                if (IsCallbackId(id)) {
                    // The loop does not break, so if several dialling entries share the id, the
                    // last one in the list is used.
                    for (auto it = m_parked.begin(); it != m_parked.end(); ++it)
                        if (it->id == id && it->state == CONNECTION_DIALLING)
                            parked = it;
                    // A callback id without a dialling entry throws, and the catch below answers
                    // '1'.
                    if (parked == m_parked.end())
                        throw 1;
                    // The name, use count and callback flags carry over from the parked entry,
                    // which is erased at 210 once the connection is listed.
                    connection.clientName = parked->clientName;
                    connection.useCount = parked->useCount;
                    connection.callbackFlags = parked->callbackFlags;
                }
                // A client without a valid address is named after its socket's peer name here,
                // since no address resolution is started for it.
                if (!address.IsValid() && connection.clientName.empty())
                    connection.clientName = (*socket)->GetPeerName();
                // The greeting is taken whatever is unsent elsewhere: its
                // size is the device list's, not the peer's doing.
                uint8_t serverId[16];
                m_owner->GetServerId(serverId);
                // Layout: the byte '0', the 16-byte server id, the 12-byte connection-id record,
                // the 20-byte settings record for callback ids only, and then the device records.
                // A plain client with no listed devices therefore gets 1 + 16 + 12 = 29 bytes.
                std::vector<uint8_t> greeting(1, '0');
                greeting.insert(greeting.end(), serverId, serverId + 16);
                AppendRecord(&greeting, {SESSION_RECORD_CONNECTION_ID, 12, id});
                if (IsCallbackId(id))
                    AppendRecord(&greeting, {SESSION_RECORD_SETTINGS, 20, 0, 1, connection.callbackFlags});
                greeting.insert(greeting.end(), devices.begin(), devices.end());
                // The output buffer is tied to the shared m_unsent totals, which AppendOutput
                // later weighs through JudgeRecord.
                connection.output = CSendBuffer(&m_unsent);
                connection.output.Append(greeting.data(), greeting.size());
                // Name resolution is only asked for a valid address with no name yet, and it runs
                // at 231 after all locks are released.
                resolve = address.IsValid() && connection.clientName.empty();

                // The connection goes to the first listed session below the limit whose lock can
                // be had in time; a session whose lock times out is passed over, not waited for.
                ClientSession* target = nullptr;
                for (ClientSession* session : m_sessions) {
                    CMutexGuard connections(&session->connectionLock);
                    if (connections.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
                        continue;
                    if (session->connections.size() < SESSION_CONNECTION_LIMIT) {
                        connection.socket = std::move(*socket);
                        session->connections.push_back(std::move(connection));
                        target = session;
                        break;
                    }
                }
                // This thread becomes the new session's thread at 235. The session is listed while
                // m_sessionsLock is still held, so a later AcceptSession can join it.
                if (!target) {
                    created = new ClientSession();
                    connection.socket = std::move(*socket);
                    created->connections.push_back(std::move(connection));
                    m_sessions.push_back(created);
                }
                // The entry's own use of the id passes to the session
                // connection; the dialling thread gives back its own.
                if (parked != m_parked.end())
                    m_parked.erase(parked);
            } catch (...) {
                answer = '1';
                if (created) {
                    // Listed only if push_back succeeded: the socket is back
                    // with the caller either way.
                    if (!created->connections.empty())
                        *socket = std::move(created->connections.front().socket);
                    m_sessions.remove(created);
                    delete created;
                    created = nullptr;
                }
            }
        }
    }
    if (answer != '0') {
        // Records the refusal code for debugging, tagged with this line.
        Debug(__LINE__, answer);
        // The socket may already be empty if moving it into a session failed midway, in which case
        // no answer is sent.
        if (*socket)
            (*socket)->Send(&answer, 1, &m_stop);
        return false;
    }
    if (resolve)
        m_resolverClient->ResolveAddress(address);
    // Listeners are told only after every lock is released and the connection is listed.
    m_owner->NotifyListeners();
    if (created) {
        RunSession(created);
        DestroySession(created);
    }
    return true;
}

// Each pass waits up to 100 ms for socket readiness and moves bytes, parses incoming records,
// handles pings and timeouts, delivers queued broadcasts, re-applies changed filters and removes
// ended connections, in that order. A false result from any step except delivery ends the loop.
// RemoveClosedConnections returns false once it has unlisted the emptied session.
void CNetworkServer::RunSession(ClientSession* session)
{
    // Starting at 0 means that any filter generation other than 0 is applied on the first pass.
    uint64_t filterGeneration = 0;
    while (!m_stop.IsSet()) {
        try {
            if (!TransferSessionData(session) || !ProcessIncoming(session) || !CheckPings(session))
                break;
            DeliverQueuedRecords(session);
            if (!ApplyIpFilters(session, &filterGeneration) || !RemoveClosedConnections(session))
                break;
        } catch (...) {
            // Out of memory: end the session as a failed step does.
            Debug(__LINE__, ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
    }
}

// A closing connection keeps its state, so RemoveClosedConnections still waits for its output to
// drain before removing it.
void CNetworkServer::Disconnect(ClientConnection* connection)
{
    if (connection->state != CONNECTION_CLOSING)
        connection->state = CONNECTION_DISCONNECTED;
}

// The socket set is built under the connection lock, the wait runs without the lock so other
// threads can append output meanwhile, and reads and writes run under a second hold. It returns
// false only when a lock cannot be had.
bool CNetworkServer::TransferSessionData(ClientSession* session)
{
    SocketSet set;
    {
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.scanLockMs) != SYNC_OK)
            return false;
        for (ClientConnection& connection : session->connections) {
            if (!connection.socket)
                continue;
            // Only active connections are read; a closing one is only drained of its output.
            if (connection.state == CONNECTION_ACTIVE)
                set.AddRead(connection.socket.get());
            if ((connection.state == CONNECTION_ACTIVE || connection.state == CONNECTION_CLOSING) &&
                !connection.output.Empty())
                set.AddWrite(connection.socket.get());
        }
    }
    // Any wait result other than 0 ends this step with no I/O, and the loop moves on to the next
    // step.
    if (set.Wait(100) != 0)
        return true;
    PendingLines log;
    {
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        // A connection added by AcceptSession between the two holds is not in the set, so its
        // socket reports neither ready state and waits for the next pass.
        for (ClientConnection& connection : session->connections) {
            if (!connection.socket)
                continue;
            CSocketBase* socket = connection.socket.get();
            bool failed = false;
            if (connection.state == CONNECTION_ACTIVE && set.IsReadable(socket)) {
                size_t count = 0;
                // Bytes go through the session-wide receive buffer into the connection's input;
                // parsing is left to ProcessIncoming.
                if (socket->ReceiveSome(session->receiveBuffer, sizeof session->receiveBuffer, &count) != SOCK_OK)
                    failed = true;
                else
                    connection.input.insert(connection.input.end(), session->receiveBuffer,
                                            session->receiveBuffer + count);
            }
            // No more than the socket's buffer at once, as long as the
            // kernel takes it whole: one send of more would have the kernel
            // take it all in one piece, past its buffer, for a client that
            // may not read.
            const size_t piece = static_cast<size_t>(m_settings.sessionSendBuffer);
            // After a failed read, nothing is written to that socket in this pass.
            bool more = !failed && set.IsWritable(socket);
            while (more && !connection.output.Empty()) {
                size_t count = 0;
                // Example: with a 65536-byte send buffer and 200000 bytes queued, 65536 are
                // offered; if the kernel takes them all, another piece follows, but if it takes
                // 30000, the loop stops and the rest waits for the next readiness.
                size_t size = std::min(connection.output.Size(), piece);
                if (socket->SendSome(connection.output.Data(), size, &count) != SOCK_OK) {
                    failed = true;
                    // After a failed send the queued output is dropped, so a closing connection
                    // also counts as drained and can be removed.
                    connection.output.Clear();
                    break;
                }
                connection.output.Consume(count);
                // Marks that bytes went out, so ReadKernelHeld asks the kernel for its queue size
                // at the next ping check.
                connection.sent = connection.sent || count > 0;
                more = count == size;
            }
            if (failed) {
                Disconnect(&connection);
                log.Add(PEER_LINE_DISCONNECTED, connection.address, socket->GetPeerName());
            }
        }
    }
    for (auto& line : log.lines)
        LogPeer(line.address, line.format, line.text);
    return true;
}

// Whole records are parsed from each active connection's input under the lock, and one job is
// prepared per command record. The jobs are started only after the lock is released, so their
// threads never start while this session's lock is held.
bool CNetworkServer::ProcessIncoming(ClientSession* session)
{
    PendingLines log;
    std::vector<ThreadJob*> jobs;
    {
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        for (ClientConnection& connection : session->connections) {
            if (connection.state != CONNECTION_ACTIVE)
                continue;
            // Bytes consumed so far; they are erased once at 390, so a record that is still
            // incomplete stays in the input for the next pass.
            size_t used = 0;
            for (;;) {
                ClientRecord record;
                RecordParse result =
                    ParseClientRecord(connection.input.data() + used, connection.input.size() - used, &record);
                if (result == RecordParse::NeedMore)
                    break;
                // Drops all remaining input of the connection and disconnects it; the records
                // parsed before it in this pass still produce their jobs.
                if (result == RecordParse::Invalid) {
                    Disconnect(&connection);
                    log.Add(PEER_LINE_INVALID_PACKET, connection.address,
                            PeerName(connection));
                    used = connection.input.size();
                    break;
                }
                // The record's length covers the whole record, so used points at the next record's
                // first byte.
                used += record.length;
                connection.lastReceive = Now();
                // Ignored records still refresh lastReceive, so they keep the connection from the
                // silence timeout.
                if (record.ignored) {
                    Debug(__LINE__, record.type);
                    continue;
                }
                ThreadJob* job = nullptr;
                if (record.type == SESSION_RECORD_SESSION_COMMAND && record.command == SESSION_COMMAND_DIAL_BACK) {
                    // Dial-back is only served for TCP clients with a valid address; otherwise the
                    // record is skipped without a reply.
                    if (connection.kind != LISTENER_KIND_TCP || !connection.address.IsValid())
                        continue;
                    job = new ThreadJob();
                    job->kind = ThreadJob::DIAL;
                    job->request = 'G';
                    SetDialUrls(job, connection.address, connection.port);
                    job->address = connection.address;
                    job->listenerKind = LISTENER_KIND_TCP;
                    job->values[0] = record.values[0];
                    job->values[1] = record.values[1];
                } else if (record.type == SESSION_RECORD_SESSION_COMMAND) {
                    job = new ThreadJob();
                    job->kind = ThreadJob::REMOVE_CALLBACK;
                } else if (record.type == SESSION_RECORD_DEVICE_COMMAND) {
                    // A device command becomes a RESERVE job that carries the connection's kind,
                    // address and current name.
                    job = new ThreadJob();
                    job->kind = ThreadJob::RESERVE;
                    job->deviceId = record.deviceId;
                    job->listenerKind = connection.kind;
                    job->address = connection.address;
                    job->name = connection.clientName;
                }
                // Record types other than these produce no job but are still consumed.
                if (job) {
                    job->id = connection.id;
                    jobs.push_back(job);
                }
            }
            connection.input.erase(connection.input.begin(), connection.input.begin() + static_cast<long>(used));
        }
    }
    // Each thread holds a use of the connection's id for its lifetime.
    for (ThreadJob* job : jobs) {
        uint32_t id = job->id;
        // BeginCommand comes first, then AcquireConnection. When AcquireConnection fails, the
        // command is given back with EndCommand and the job is deleted.
        if (!BeginCommand(id)) {
            Debug(__LINE__, ERROR_NOT_ENOUGH_MEMORY);
            delete job;
            continue;
        }
        // Set only once BeginCommand has succeeded.
        job->command = true;
        if (!AcquireConnection(id)) {
            EndCommand(id);
            delete job;
            continue;
        }
        if (!StartDetached(job)) {
            Debug(__LINE__, ERROR_NOT_ENOUGH_MEMORY);
            ReleaseConnection(id);
        }
    }
    // After the jobs: a line about a record follows what the records
    // before it started.
    for (auto& line : log.lines)
        LogPeer(line.address, line.format, line.text);
    return true;
}

// Under the lock, each connection first has its kernel-held count refreshed, then is checked
// against the unsent bounds, then against the silence limit, and is then pinged if the interval
// has passed. Only the first of these three outcomes that applies is acted on in a pass.
bool CNetworkServer::CheckPings(ClientSession* session)
{
    PendingLines log;
    {
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        uint32_t now = Now();
        // Built once and shared by every session thread: an 8-byte record of type and length only.
        static const std::vector<uint8_t> ping = RecordOf({SESSION_RECORD_PING, 8});
        for (ClientConnection& connection : session->connections) {
            // Closing connections are refreshed too, so that their held bytes stay current while
            // they drain.
            if (connection.state == CONNECTION_ACTIVE || connection.state == CONNECTION_CLOSING)
                ReadKernelHeld(&connection);
            if (connection.state != CONNECTION_ACTIVE)
                continue;
            // A client that has taken too little for as long is ended for
            // that, though it be silent too: the kernel may have dropped the
            // pings of a client whose socket holds much, when the memory of
            // the sockets' queues runs short.
            if (BehindTooLong(m_settings.unsent, connection.output.Held(), now, &connection.behind,
                              &connection.behindSince)) {
                EndBehind(&connection);
                log.Add(UNSENT_LINE, connection.address, PeerName(connection));
            } else if (now - connection.lastReceive > SESSION_SILENCE_LIMIT_MS) {
                Disconnect(&connection);
                log.Add(PEER_LINE_PING_TIMEOUT, connection.address, PeerName(connection));
            } else if (now - connection.lastPing > SESSION_PING_INTERVAL_MS) {
                // The current held amount serves as heldBefore. lastPing advances even when the
                // ping is refused, and a refused ping has already ended the connection through
                // EndBehind.
                if (!AppendOutput(&connection, ping.data(), ping.size(), connection.output.Held()))
                    log.Add(UNSENT_LINE, connection.address, PeerName(connection));
                connection.lastPing = now;
            }
        }
    }
    for (auto& line : log.lines)
        LogPeer(line.address, line.format, line.text);
    return true;
}

// A target of 0 or mode DELIVER_ALL reaches every connection. DELIVER_ONLY reaches only the target
// id and DELIVER_ALL_BUT every other id, so with target 7, DELIVER_ONLY reaches connection 7 but
// not 8. Any other mode reaches none.
static bool Selected(const OutgoingRecord& record, uint32_t id)
{
    if (record.target == 0 || record.mode == DELIVER_ALL)
        return true;
    if (record.mode == DELIVER_ONLY)
        return id == record.target;
    if (record.mode == DELIVER_ALL_BUT)
        return id != record.target;
    return false;
}

// The whole queue is swapped out under sendQueueLock, so QueueRecord only waits for the swap, not
// for delivery. Each record is then appended to every selected active connection under the
// connection lock.
bool CNetworkServer::DeliverQueuedRecords(ClientSession* session)
{
    std::vector<OutgoingRecord> queue;
    {
        CMutexGuard guard(&session->sendQueueLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        queue.swap(session->sendQueue);
    }
    if (queue.empty())
        return true;
    PendingLines log;
    {
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        for (ClientConnection& connection : session->connections) {
            // Taken once per connection, so the behind judgement for every record of this batch
            // uses what was held before the batch, not the amount grown by earlier records of it.
            size_t heldBefore = connection.output.Held();
            for (const OutgoingRecord& record : queue) {
                // Once a record ends the connection, the rest of the batch skips it.
                if (connection.state != CONNECTION_ACTIVE)
                    break;
                if (Selected(record, connection.id) &&
                    !AppendOutput(&connection, record.bytes.data(), record.bytes.size(), heldBefore))
                    log.Add(UNSENT_LINE, connection.address, PeerName(connection));
            }
        }
    }
    for (auto& line : log.lines)
        LogPeer(line.address, line.format, line.text);
    return true;
}

// Clearing the output lets RemoveClosedConnections remove the connection at once; endedBehind
// later makes that removal call malloc_trim.
void CNetworkServer::EndBehind(ClientConnection* connection)
{
    Disconnect(connection);
    connection->output.Clear();
    connection->endedBehind = true;
}

void CNetworkServer::ReadKernelHeld(ClientConnection* connection)
{
    // Only the sockets that sent since the last look, or still hold
    // something: what a reading client's kernel held goes back to 0 at once.
    if (!connection->socket || (!connection->sent && connection->output.GetKernelHeld() == 0))
        return;
    size_t queued = 0;
    // When the query fails, the old count and the sent flag stay as they are, so the query is
    // tried again at the next check.
    if (connection->socket->GetSendQueued(&queued) != SOCK_OK)
        return;
    connection->output.SetKernelHeld(queued);
    connection->sent = false;
}

// Anything but Take from JudgeRecord ends the connection and returns false without appending; the
// verdict weighs this connection's held bytes, the record size, the shared unsent totals and
// whether the connection was behind before.
bool CNetworkServer::AppendOutput(ClientConnection* connection, const void* bytes, size_t size, size_t heldBefore)
{
    if (JudgeRecord(m_settings.unsent, connection->output.Held(), size, m_unsent.bytes.load(),
                    m_unsent.holders.load(),
                    IsBehind(m_settings.unsent, heldBefore, m_unsent.holders.load())) != UnsentVerdict::Take) {
        EndBehind(connection);
        return false;
    }
    connection->output.Append(bytes, size);
    return true;
}

// Modes other than ALLOW and DENY refuse nothing. ALLOW refuses an address that no rule matches,
// while DENY refuses one that some rule matches, so with a single rule matching only one address,
// ALLOW refuses every other address and DENY refuses that one.
bool CNetworkServer::FiltersRefuse(uint8_t mode, const std::vector<AddressRule>& rules, const ADDRESS& address,
                                   const std::string& name)
{
    if (mode != FILTER_MODE_ALLOW && mode != FILTER_MODE_DENY)
        return false;
    bool matched = false;
    // The loop runs through every rule; the result equals stopping at the first match.
    for (const AddressRule& rule : rules)
        if (AddressRuleMatches(rule, address, name))
            matched = true;
    return mode == FILTER_MODE_ALLOW ? !matched : matched;
}

// The rules are copied under m_filterLock and matched without it. If the lock times out, the
// client is not refused.
bool CNetworkServer::RefusedByFilters(const ADDRESS& address, const std::string& name)
{
    // Pipe and loopback clients are never filtered.
    if (!address.IsValid() || address.IsLoopback())
        return false;
    std::vector<AddressRule> rules;
    uint8_t mode = 0;
    {
        CMutexGuard guard(&m_filterLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        rules = m_filterRules;
        mode = m_filterMode;
    }
    return FiltersRefuse(mode, rules, address, name);
}

// The rules are re-checked only when the generation has changed since this session last applied
// it. *applied is updated even when the new mode filters nothing, so that mode is not re-read on
// every pass.
bool CNetworkServer::ApplyIpFilters(ClientSession* session, uint64_t* applied)
{
    std::vector<AddressRule> rules;
    uint8_t mode = 0;
    {
        CMutexGuard guard(&m_filterLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        if (m_filterGeneration == *applied)
            return true;
        *applied = m_filterGeneration;
        rules = m_filterRules;
        mode = m_filterMode;
    }
    if (mode != FILTER_MODE_ALLOW && mode != FILTER_MODE_DENY)
        return true;
    PendingLines log;
    {
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        // Only active connections are checked; closing ones are left to drain.
        for (ClientConnection& connection : session->connections) {
            if (connection.state != CONNECTION_ACTIVE)
                continue;
            // The handshake does not filter pipe and loopback clients; a
            // change of the filters does not drop them either.
            if (connection.kind == LISTENER_KIND_PIPE || !connection.address.IsValid() ||
                connection.address.IsLoopback())
                continue;
            if (FiltersRefuse(mode, rules, connection.address, connection.clientName)) {
                Disconnect(&connection);
                log.Add(PEER_LINE_FILTERS_DISCONNECTED, connection.address,
                        PeerName(connection));
            }
        }
    }
    for (auto& line : log.lines)
        LogPeer(line.address, line.format, line.text);
    return true;
}

// A connection that is still in use, or a callback connection that did not close, is stripped of
// its socket and buffers and moved to m_parked; any other connection gives back its id through
// ReleaseConnection. *kick is set when a callback connection is parked for redialling.
void CNetworkServer::ParkOrDrop(ClientConnection&& connection, bool* kick)
{
    // Dials for the id end before the connection is parked or released.
    EndDials(connection.id);
    // A connection that is dropped, not closed after its last record: what
    // the kernel still holds for its client goes with the socket, rather
    // than waiting for a client that does not take it.
    if (connection.socket && connection.state != CONNECTION_CLOSING && connection.output.GetKernelHeld() > 0)
        connection.socket->DiscardUnsentOnClose();
    // After this, the parked entry owns no socket and no data, and it reports no bytes held by the
    // kernel.
    connection.socket.reset();
    connection.input.clear();
    connection.output.Clear();
    connection.output.SetKernelHeld(0);
    bool callback = IsCallbackId(connection.id);
    // For example, a callback connection that closed normally with useCount 0 is released, while a
    // plain connection with useCount 2 is parked with its state unchanged.
    if (connection.useCount != 0 || (callback && connection.state != CONNECTION_CLOSING)) {
        if (callback && connection.state != CONNECTION_CLOSING) {
            // A session that ended is dialled again at the manager's next
            // scan, a second after the kick; only a failed dial waits for
            // the retry interval.
            connection.state = CONNECTION_DISCONNECTED;
            connection.retryWait = false;
            *kick = true;
        }
        m_parked.push_back(std::move(connection));
    } else {
        ReleaseConnection(connection.id);
    }
}

// Takes m_sessionsLock and then the session's lock, the same order as AcceptSession and
// DestroySession use. The kick, the listener notification and the trim run only after both locks
// are released.
bool CNetworkServer::RemoveClosedConnections(ClientSession* session)
{
    bool removed = false;
    bool empty = false;
    bool kick = false;
    bool trim = false;
    {
        CMutexGuard sessions(&m_sessionsLock);
        if (sessions.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return false;
        for (auto it = session->connections.begin(); it != session->connections.end();) {
            // A disconnected connection goes at once, while a closing one goes only after its
            // output has been fully sent or cleared.
            bool closed = it->state == CONNECTION_DISCONNECTED ||
                          (it->state == CONNECTION_CLOSING && it->output.Empty());
            if (!closed) {
                ++it;
                continue;
            }
            trim = trim || it->endedBehind;
            ParkOrDrop(std::move(*it), &kick);
            it = session->connections.erase(it);
            removed = true;
        }
        // Taken off the list in the same hold that emptied it: no new
        // client can join a session whose thread is about to end.
        if (session->connections.empty()) {
            m_sessions.remove(session);
            empty = true;
        }
    }
    if (kick)
        m_callbackKick.Set();
    if (removed)
        m_owner->NotifyListeners();
    // A connection ended by the unsent bounds freed up to its cap, which
    // the allocator would keep in its thread arenas: the pages go back now.
    if (trim)
        malloc_trim(0);
    // False means the session was unlisted as empty, which ends RunSession so that its caller
    // destroys it.
    return !empty;
}

// Waits for each lock in rounds of 20 seconds with no upper bound, because the session is deleted
// at the end. The session is taken off the list again, which does nothing if
// RemoveClosedConnections already removed it. Every remaining connection is marked disconnected
// unless it is closing, and is then parked or dropped.
void CNetworkServer::DestroySession(ClientSession* session)
{
    bool kick = false;
    {
        CMutexGuard sessions(&m_sessionsLock);
        // Never free a session that is still listed: wait for the lock as
        // long as it takes.
        while (sessions.Lock(20000) != SYNC_OK)
            Debug(__LINE__, ERROR_TIMEOUT);
        m_sessions.remove(session);
        CMutexGuard guard(&session->connectionLock);
        while (guard.Lock(20000) != SYNC_OK)
            Debug(__LINE__, ERROR_TIMEOUT);
        for (ClientConnection& connection : session->connections) {
            if (connection.state != CONNECTION_CLOSING)
                connection.state = CONNECTION_DISCONNECTED;
            ParkOrDrop(std::move(connection), &kick);
        }
        session->connections.clear();
    }
    if (kick)
        m_callbackKick.Set();
    delete session;
}

// Each listed session gets a copy of the record, and the last one gets the record itself by move;
// with three sessions, two copies are made. A session whose queue lock times out, or whose copy
// throws, misses only this record. With no sessions, or when m_sessionsLock times out, the record
// is dropped.
void CNetworkServer::QueueRecord(OutgoingRecord record)
{
    CMutexGuard sessions(&m_sessionsLock);
    if (sessions.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
        return;
    size_t left = m_sessions.size();
    for (ClientSession* session : m_sessions) {
        --left;
        try {
            OutgoingRecord copy = left == 0 ? std::move(record) : record;
            CMutexGuard queue(&session->sendQueueLock);
            if (queue.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
                continue;
            session->sendQueue.push_back(std::move(copy));
        } catch (...) {
        }
    }
}

// Encoding or queueing failures are swallowed, so a broadcast may be lost but never throws to its
// caller.
void CNetworkServer::QueueDeviceEvent(const DeviceRecordFields& fields, uint32_t target, int mode)
{
    try {
        OutgoingRecord record;
        record.target = target;
        record.mode = static_cast<uint32_t>(mode);
        record.bytes = EncodeDeviceRecord(SESSION_RECORD_DEVICE_EVENT, fields);
        QueueRecord(std::move(record));
    } catch (...) {
    }
}

// Without strings, the name, nickname, identity, serial and port stay empty. The client address is
// never set here; callers that need it set it themselves.
static DeviceRecordFields FieldsOf(const UsbDevice& device, bool withStrings)
{
    DeviceRecordFields fields;
    fields.vendorId = device.vendorId;
    fields.productId = device.productId;
    fields.bcdDevice = device.bcdDevice;
    fields.deviceClass = device.deviceClass;
    fields.subClass = device.subClass;
    fields.protocol = device.protocol;
    fields.speed = device.speed;
    fields.deviceId = device.id;
    fields.flags = device.flags;
    fields.usbVersion = device.usbVersion;
    fields.withStrings = withStrings;
    if (withStrings) {
        fields.name = device.name;
        fields.nickname = device.nickname;
        fields.instanceIdentity = device.instanceIdentity;
        fields.serial = device.serial;
        fields.port = device.port;
    }
    return fields;
}

void CNetworkServer::BroadcastDeviceAvailable(const UsbDevice& device, uint32_t target, int mode)
{
    // An available event carries the full device description with strings.
    DeviceRecordFields fields = FieldsOf(device, true);
    fields.stateOrEvent = DEVICE_EVENT_AVAILABLE;
    QueueDeviceEvent(fields, target, mode);
}

void CNetworkServer::BroadcastDeviceInUseDetails(const UsbDevice& device, uint32_t flags, const ADDRESS& client,
                                                 uint32_t target, int mode)
{
    // The given flags and client replace the device's own in the event.
    DeviceRecordFields fields = FieldsOf(device, true);
    fields.stateOrEvent = DEVICE_EVENT_IN_USE;
    fields.flags = flags;
    fields.client = client;
    QueueDeviceEvent(fields, target, mode);
}

void CNetworkServer::BroadcastDeviceInUse(uint32_t deviceId, uint32_t flags, const ADDRESS& client, uint32_t target,
                                          int mode)
{
    // Only the id, flags and client are set; every other field keeps the default of
    // DeviceRecordFields.
    DeviceRecordFields fields;
    fields.stateOrEvent = DEVICE_EVENT_IN_USE;
    fields.deviceId = deviceId;
    fields.flags = flags;
    fields.client = client;
    QueueDeviceEvent(fields, target, mode);
}

void CNetworkServer::BroadcastDeviceInactive(const UsbDevice& device, uint32_t target, int mode)
{
    // Sent without strings but with the device's current client address.
    DeviceRecordFields fields = FieldsOf(device, false);
    fields.stateOrEvent = DEVICE_EVENT_INACTIVE;
    fields.client = device.clientAddress;
    QueueDeviceEvent(fields, target, mode);
}

void CNetworkServer::BroadcastDeviceRemoved(uint32_t deviceId, uint32_t target, int mode)
{
    // Removal and unsharing events carry only the device id.
    DeviceRecordFields fields;
    fields.stateOrEvent = DEVICE_EVENT_REMOVED;
    fields.deviceId = deviceId;
    QueueDeviceEvent(fields, target, mode);
}

void CNetworkServer::BroadcastDeviceUnshared(uint32_t deviceId, uint32_t target, int mode)
{
    DeviceRecordFields fields;
    fields.stateOrEvent = DEVICE_EVENT_UNSHARED;
    fields.deviceId = deviceId;
    QueueDeviceEvent(fields, target, mode);
}

void CNetworkServer::SendDeviceNickname(uint32_t deviceId, const std::string& nickname)
{
    try {
        OutgoingRecord record;
        record.mode = DELIVER_ALL;
        // The length is 16 header bytes plus the nickname bytes, with no terminator, so "abc"
        // gives a length of 19; the fourth word is 3.
        AppendRecord(&record.bytes, {SESSION_RECORD_SETTINGS, static_cast<uint32_t>(16 + nickname.size()), deviceId, 3});
        record.bytes.insert(record.bytes.end(), nickname.begin(), nickname.end());
        QueueRecord(std::move(record));
    } catch (...) {
    }
}

void CNetworkServer::SendDeviceCommand(uint32_t deviceId, uint32_t connectionId, uint32_t command)
{
    try {
        OutgoingRecord record;
        record.target = connectionId;
        record.mode = DELIVER_ONLY;
        // A 16-byte record that reaches only the connection whose id is connectionId.
        AppendRecord(&record.bytes, {SESSION_RECORD_DEVICE_COMMAND, 16, deviceId, command});
        QueueRecord(std::move(record));
    } catch (...) {
    }
}

// Only rules whose kind is at least ADDRESS_RULE_SINGLE are kept. Bumping the generation makes
// each session thread re-check its connections on its next pass, and the copy kept here lets the
// data connections be checked after m_filterLock is released.
void CNetworkServer::SetIpFilters(uint8_t mode, const std::vector<AddressRule>& rules)
{
    CMutexGuard guard(&m_filterLock);
    if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
        return;
    try {
        m_filterRules.clear();
        for (const AddressRule& rule : rules)
            if (rule.kind >= ADDRESS_RULE_SINGLE)
                m_filterRules.push_back(rule);
    } catch (...) {
        return;
    }
    m_filterMode = mode;
    ++m_filterGeneration;
    std::vector<AddressRule> kept = m_filterRules;
    guard.Unlock();
    // Running data connections of an address the change denies end too:
    // their sessions are dropped by the sessions' own threads.
    std::lock_guard<std::mutex> lock(m_commandLock);
    // Runs under m_commandLock; invalid and loopback addresses are exempt, as in RefusedByFilters.
    for (const DataConnectionEntry& entry : m_dataConnections)
        if (entry.address.IsValid() && !entry.address.IsLoopback() &&
            FiltersRefuse(mode, kept, entry.address, entry.name))
            entry.socket->Close();
}

// Copies the fields a caller sees about a connection; the socket and buffers are left out.
static ConnectionInfo InfoOf(const ClientConnection& connection)
{
    ConnectionInfo info;
    info.id = connection.id;
    info.state = connection.state;
    info.platformCode = connection.platform;
    info.name = connection.clientName;
    info.address = connection.address;
    info.port = connection.port;
    info.flags = connection.callbackFlags;
    info.lastError = connection.lastError;
    return info;
}

// Same as InfoOf plus the listener kind, laid out as a ConnectionSnapshot.
static ConnectionSnapshot SnapshotOf(const ClientConnection& connection)
{
    ConnectionSnapshot snapshot;
    snapshot.state = connection.state;
    snapshot.kind = connection.kind;
    snapshot.clientAddress = connection.address;
    snapshot.connectionId = connection.id;
    snapshot.platformCode = connection.platform;
    snapshot.port = connection.port;
    snapshot.clientName = connection.clientName;
    snapshot.callbackFlags = connection.callbackFlags;
    snapshot.lastError = connection.lastError;
    return snapshot;
}

// Appends without clearing. A session whose lock times out is left out, and parked entries come
// last, read under m_sessionsLock only.
void CNetworkServer::ListConnections(std::vector<ConnectionSnapshot>* connections)
{
    CMutexGuard sessions(&m_sessionsLock);
    if (sessions.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
        return;
    for (ClientSession* session : m_sessions) {
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            continue;
        for (const ClientConnection& connection : session->connections)
            connections->push_back(SnapshotOf(connection));
    }
    for (const ClientConnection& connection : m_parked)
        connections->push_back(SnapshotOf(connection));
}

std::string CNetworkServer::GetConnectionName(uint32_t id)
{
    std::string name;
    GetConnectionName(id, &name);
    return name;
}

// Calls fn on the first connection with the id, listed sessions first and then parked entries. fn
// runs while m_sessionsLock, and for listed connections the session's lock, are still held.
bool CNetworkServer::VisitConnection(uint32_t id, const std::function<void(const ClientConnection&)>& fn)
{
    CMutexGuard sessions(&m_sessionsLock);
    if (sessions.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
        return false;
    for (ClientSession* session : m_sessions) {
        CMutexGuard guard(&session->connectionLock);
        if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            continue;
        for (const ClientConnection& connection : session->connections)
            if (connection.id == id) {
                fn(connection);
                return true;
            }
    }
    for (const ClientConnection& connection : m_parked)
        if (connection.id == id) {
            fn(connection);
            return true;
        }
    return false;
}

bool CNetworkServer::GetConnectionInfo(uint32_t id, ConnectionInfo* info)
{
    return VisitConnection(id, [info](const ClientConnection& connection) { *info = InfoOf(connection); });
}

bool CNetworkServer::GetConnectionSnapshot(uint32_t id, ConnectionSnapshot* snapshot)
{
    return VisitConnection(id, [snapshot](const ClientConnection& connection) { *snapshot = SnapshotOf(connection); });
}

// Returns false and leaves *name untouched when no connection has the id or the sessions lock
// times out.
bool CNetworkServer::GetConnectionName(uint32_t id, std::string* name)
{
    ConnectionInfo info;
    if (!GetConnectionInfo(id, &info))
        return false;
    *name = info.name;
    return true;
}

// Only connections that have this address and no name yet are named, parked ones included, so a
// name set meanwhile is kept. Listeners are told once, after the locks are released, and only if
// some connection was named.
void CNetworkServer::OnAddressResolved(const ADDRESS& address, const std::string& host)
{
    bool named = false;
    {
        CMutexGuard sessions(&m_sessionsLock);
        if (sessions.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
            return;
        auto name = [&](ClientConnection& connection) {
            if (connection.address == address && connection.clientName.empty()) {
                connection.clientName = host;
                named = true;
            }
        };
        for (ClientSession* session : m_sessions) {
            CMutexGuard guard(&session->connectionLock);
            if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
                continue;
            for (ClientConnection& connection : session->connections)
                name(connection);
        }
        for (ClientConnection& connection : m_parked)
            name(connection);
    }
    if (named)
        m_owner->NotifyListeners();
}
