// The network server object: listeners and accept loops, the handshake,
// connection ids and the thread bookkeeping. Sessions are in
// clientsession.cpp, callback connections and the data connection set-up
// in callbackconnection.cpp.
#include "calvixd/net/networkserver.h"

#include <cstring>

#include "calvixd/log/linetext.h"
#include "calvixd/net/handshake.h"
#include "calvixd/net/pipesocket.h"
#include "calvixd/net/tcpsocket.h"

// Eleven accept failures in a row stop a listener.
constexpr int ACCEPT_FAILURE_LIMIT = 11;
// A listener out of descriptors or memory tries again after this: the
// pending connection keeps it readable, so it must not go straight back.
constexpr int ACCEPT_RESOURCE_WAIT_MS = 250;
// Waits for threads log a debug line this often while they go on.
constexpr uint32_t THREAD_WAIT_REPORT_MS = 60000;

// A zero in any configured limit means unset, and the value derived from the process limits is
// used instead; SettleConnectionLimit may later replace the connection limit and per-source share
// once more. Construction fails by throwing a heap-allocated CExceptionEx, which the catcher must
// delete.
CNetworkServer::CNetworkServer(CNetworkServerOwner* owner, const NetworkServerSettings& settings)
    : m_settings(settings), m_owner(owner), m_eventLog(owner->GetEventLog()),
      m_peerLog(std::make_unique<CPeerLog>(m_eventLog, PEER_LOG_LINES, settings.peerLogWindowMs,
                                           settings.peerLogTotal))
{
    PeerLimits process = PeerLimitsFor(ReadProcessLimits());
    m_connectionLimit = settings.limits.connections ? settings.limits.connections : process.connections;
    m_threadLimit = settings.limits.threads ? settings.limits.threads : process.threads;
    // The per-source share is derived from the effective connection limit, so it must be computed
    // after that limit has been settled above.
    m_sourceShare = settings.limits.perSource ? settings.limits.perSource : SourceShare(m_connectionLimit.load());
    m_resolverClient = std::make_unique<CResolverClient>(owner->GetResolver(), this);
    // The callback manager is joinable and runs from construction on; Stop joins it before
    // anything else because it may start detached threads.
    m_callbackManager = CThread::Create(CallbackManagerThread, this, CTHREAD_JOINABLE);
    if (!m_callbackManager)
        throw new CExceptionEx(MODULE_NETWORKSERVER, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
}

// Joins without a limit: deleting a joinable thread that still runs would
// stop the daemon, and freeing what it uses would be worse.
static void JoinAndDelete(CThread** thread, CNetworkServerOwner* owner, uint32_t line)
{
    // An empty slot means the thread never started or has already been joined. This makes repeated
    // stops a no-op for that slot.
    if (!*thread)
        return;
    // The wait has no overall limit: each 60-second timeout writes one debug line and then joins
    // again.
    while ((*thread)->Join(static_cast<int>(THREAD_WAIT_REPORT_MS)) == SYNC_TIMEOUT)
        owner->LogDebug(MODULE_NETWORKSERVER, line, ERROR_TIMEOUT);
    // Clearing the slot is what lets StartListener and StartPipeListener start a fresh thread in
    // it later.
    delete *thread;
    *thread = nullptr;
}

// Stop runs first, so no detached or accept thread still touches the sessions or parked
// connections when they are freed. Sessions are owned raw pointers.
CNetworkServer::~CNetworkServer()
{
    Stop();
    for (ClientSession* session : m_sessions)
        delete session;
    m_sessions.clear();
    m_parked.clear();
}

// Stop can run more than once, as the destructor does after an explicit Stop. The events are set
// again, the joins find empty slots, the wait loop ends at once, and resetting an empty resolver
// client does nothing.
void CNetworkServer::Stop()
{
    m_tcpStop.Set();
    m_pipeStop.Set();
    // Every abortable lock, socket wait and timed wait in the server takes m_stop, so setting it
    // makes blocked detached threads return rather than wait out their timeouts.
    m_stop.Set();
    // The threads that start detached ones go first: a dial or handshake
    // they started after the wait below found none would outlive the server.
    JoinAndDelete(&m_callbackManager, m_owner, __LINE__);
    JoinAndDelete(&m_acceptV4, m_owner, __LINE__);
    JoinAndDelete(&m_acceptV6, m_owner, __LINE__);
    JoinAndDelete(&m_acceptPipe, m_owner, __LINE__);
    // Handshake, session, dialling and command threads are detached: the
    // server must not go before the last of them has returned.
    uint32_t waited = 0;
    // Polling takes 10 ms a pass. A debug line appears once every 6000 passes, that is, once a
    // minute while detached threads remain.
    while (m_liveThreads.Get() > 0) {
        SleepMs(10);
        waited += 10;
        if (waited % THREAD_WAIT_REPORT_MS == 0)
            Debug(__LINE__, ERROR_TIMEOUT);
    }
    // Waits until no resolver result is being delivered to this object.
    m_resolverClient.reset();
}

// Every failure path in the server reports through this. It passes the caller's __LINE__ and an
// error code, or 0 when there is none, to the owner's debug log.
void CNetworkServer::Debug(uint32_t line, uint32_t error)
{
    m_owner->LogDebug(MODULE_NETWORKSERVER, line, error);
}

// An address that is not valid, such as the default one that pipe peers keep, gives an empty
// source text.
void CNetworkServer::LogPeer(const ADDRESS& address, const char* format, const std::string& text)
{
    // Client names and peer texts come from the network: a control byte in
    // one must not start a line of its own.
    std::string source = address.IsValid() ? address.ToString() : std::string();
    m_peerLog->Print(source.c_str(), format, ReplaceControlCharacters(text).c_str());
}

// The job is consumed in every case: on success the new thread deletes it, and on failure it is
// deleted here. A command job also gives back the count that BeginCommand took.
bool CNetworkServer::StartDetached(ThreadJob* job)
{
    job->server = this;
    CThread* thread = nullptr;
    // The count is raised before the check, so concurrent callers cannot both take the last slot.
    // With a limit of 64 and 63 threads live, the increment gives 64 and the thread starts. With
    // 64 live, it gives 65 and the job is refused.
    if (m_liveThreads.Increment() <= static_cast<int>(m_threadLimit.load()))
        thread = CThread::Create(DetachedThread, job, 0);
    if (!thread) {
        m_liveThreads.Decrement();
        if (job->command)
            EndCommand(job->id);
        delete job;
        return false;
    }
    // Deleting the object of a thread made without CTHREAD_JOINABLE detaches it.
    delete thread;
    return true;
}

// Runs one job on a detached thread. CExceptionEx pointers are logged and freed, and any other
// exception is logged as out of memory. Cleanup always follows the work.
int CNetworkServer::DetachedThread(void* argument)
{
    ThreadJob* job = static_cast<ThreadJob*>(argument);
    CNetworkServer* server = job->server;
    try {
        switch (job->kind) {
        case ThreadJob::HANDSHAKE:
            // The socket is moved into Handshake and closes when Handshake returns, unless
            // AcceptSession takes it over.
            server->Handshake(std::move(job->socket), job->listenerKind);
            break;
        case ThreadJob::DIAL:
            // The job is deleted below once this returns, so RunCallbackConnection must not keep a
            // pointer to it.
            server->RunCallbackConnection(job);
            break;
        case ThreadJob::REMOVE_CALLBACK:
            // Both owner jobs carry one use of job->id and give it back after the owner call, so
            // the id stays registered while the owner works on it.
            server->m_owner->RemoveCallbackConnection(job->id);
            server->ReleaseConnection(job->id);
            break;
        case ThreadJob::RESERVE:
            server->m_owner->ReserveInactiveDevice(job->id, job->deviceId, job->listenerKind, job->address,
                                                   job->name);
            server->ReleaseConnection(job->id);
            break;
        }
    } catch (CExceptionEx* e) {
        server->Debug(e->GetLine(), e->GetError());
        delete e;
    } catch (...) {
        server->Debug(__LINE__, ERROR_NOT_ENOUGH_MEMORY);
    }
    // This balances BeginCommand exactly once per command job: here after the work, or in
    // StartDetached when no thread could start.
    if (job->command)
        server->EndCommand(job->id);
    delete job;
    // Last: after this the server may be gone.
    server->m_liveThreads.Decrement();
    return 0;
}

// The new addresses take effect at the next StartTcpListeners. A family whose accept thread still
// runs keeps its old endpoint, because StartListener returns at once for an occupied slot.
void CNetworkServer::SetListenAddresses(const ADDRESS& v4, const ADDRESS& v6, uint16_t port)
{
    m_listenV4 = v4;
    m_listenV6 = v6;
    m_port = port;
}

// Returns a copy of the overall TCP result under m_resultsLock. That result is written by
// StartTcpListeners and by a TCP accept loop that ends on its own; it has line and error 0 after a
// successful start.
CExceptionEx CNetworkServer::GetTcpV4Error()
{
    std::lock_guard<std::mutex> lock(m_resultsLock);
    return m_tcpResult;
}

CExceptionEx CNetworkServer::GetPipeListenerError()
{
    std::lock_guard<std::mutex> lock(m_resultsLock);
    return m_pipeResult;
}

// The name is read only by the next StartPipeListener.
void CNetworkServer::SetPipeName(const std::string& name)
{
    m_pipeName = name;
}

// Each pointer may be null to skip that state. The four atomics are read one by one, so they may
// come from different moments.
void CNetworkServer::GetListenerStates(uint32_t* overall, uint32_t* v4, uint32_t* v6, uint32_t* pipe)
{
    if (overall)
        *overall = m_tcpState.load();
    if (v4)
        *v4 = m_v4State.load();
    if (v6)
        *v6 = m_v6State.load();
    if (pipe)
        *pipe = m_pipeState.load();
}

// Allocated once per accept thread and deleted by AcceptThread after the loop. The listener
// belongs to the loop. stop is m_tcpStop or m_pipeStop, so one family of listeners can be stopped
// without m_stop.
struct CNetworkServer::AcceptJob {
    CNetworkServer* server;
    CSocketBase* listener;
    uint32_t kind;
    CEvent* stop;
    // Set to failed when the loop ends for another reason than its stop.
    std::atomic<uint32_t>* state;
};

// Returns 0 without opening anything when the slot already holds a thread, so restarting a running
// family counts as success. Until the thread exists, the unique_ptr owns the listener, so any
// failure closes it.
uint32_t CNetworkServer::StartListener(const std::string& endpoint, CThread** slot, std::atomic<uint32_t>* state)
{
    if (*slot)
        return 0;
    std::unique_ptr<CSocketBase> listener;
    try {
        listener = std::make_unique<CTcpSocket>();
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
    int result = listener->Listen(endpoint);
    if (result != SOCK_OK) {
        if (result == SOCK_ADDRESS_IN_USE)
            return ERROR_LISTEN_IN_USE;
        if (result == SOCK_ADDRESS_NOT_AVAILABLE)
            return ERROR_LISTEN_ADDRESS;
        // ERROR_NOT_SUPPORTED is not fatal to the caller: StartTcpListeners marks that family as
        // absent and goes on with the other.
        if (result == SOCK_FAMILY_NOT_SUPPORTED)
            return ERROR_NOT_SUPPORTED;
        return ERROR_GEN_FAILURE;
    }
    AcceptJob* job = new (std::nothrow) AcceptJob{this, listener.get(), LISTENER_KIND_TCP, &m_tcpStop, state};
    if (!job)
        return ERROR_NOT_ENOUGH_MEMORY;
    *slot = CThread::Create(AcceptThread, job, CTHREAD_JOINABLE);
    if (!*slot) {
        delete job;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    listener.release(); // the accept thread owns it now
    return 0;
}

// The process limits are read again only once, at the first listener start; a configured
// connection limit skips this entirely. A configured per-source share survives, while the derived
// one follows the new connection limit.
void CNetworkServer::SettleConnectionLimit()
{
    if (m_settings.limits.connections)
        return;
    std::call_once(m_connectionLimitSettled, [this] {
        ProcessLimits process = ReadProcessLimits();
        PeerLimits limits = PeerLimitsFor(process);
        m_connectionLimit = limits.connections;
        m_sourceShare = m_settings.limits.perSource ? m_settings.limits.perSource : limits.perSource;
        if (limits.connections < PEERS_TO_SERVE_A_CLIENT && m_eventLog)
            m_eventLog->Print("Descriptor limit %llu is too small to serve clients: %llu descriptors are in use, "
                              "at least %llu are needed.\n",
                              static_cast<unsigned long long>(process.openFiles),
                              static_cast<unsigned long long>(process.openDescriptors),
                              static_cast<unsigned long long>(DescriptorsToServeAClient(process.openDescriptors)));
    });
}

// Starts the IPv4 and IPv6 accept threads independently. Any failure other than an unsupported
// family stops both and records the error. The caller must delete the returned exception; nullptr
// means success.
CExceptionEx* CNetworkServer::StartTcpListeners()
{
    SettleConnectionLimit();
    m_tcpState = LISTENER_STATE_STARTING;
    m_v4State = LISTENER_STATE_STARTING;
    m_v6State = LISTENER_STATE_STARTING;
    // Explicit schemes: the family of each listener is that of its address,
    // whatever the process-wide family preference says.
    struct Family {
        const ADDRESS& address;
        uint8_t offByte;
        const char* scheme;
        CThread** slot;
        std::atomic<uint32_t>* state;
        const char* unsupported;
    } families[] = {
        {m_listenV4, 0xFF, "tcp4://", &m_acceptV4, &m_v4State, "TCPv4 not supported on this system.\n"},
        {m_listenV6, 0xFF, "tcp6://", &m_acceptV6, &m_v6State, "TCPv6 not supported on this system.\n"},
    };
    for (auto& family : families) {
        const ADDRESS& address = family.address;
        bool off = !address.IsValid();
        if (!off) {
            off = true;
            for (uint32_t i = 0; i < address.GetAddressLength(); ++i)
                if (address.GetAddressBytes()[i] != family.offByte)
                    off = false;
        }
        if (off) {
            *family.state = LISTENER_STATE_OFF;
            continue;
        }
        ENDPOINT_ADDRESS endpoint(address, m_port);
        std::string text = endpoint.ToString();
        // An endpoint that cannot be printed is treated like an unsupported family.
        uint32_t error = text.empty() ? ERROR_NOT_SUPPORTED : StartListener(family.scheme + text, family.slot, family.state);
        if (error == ERROR_NOT_SUPPORTED) {
            if (m_eventLog)
                m_eventLog->Print("%s", family.unsupported);
            *family.state = LISTENER_STATE_NO_FAMILY;
            continue;
        }
        if (error != 0) {
            // This also stops a family that has already started, so an IPv6 failure ends a running
            // IPv4 listener, and both report failed.
            StopTcpListeners(LISTENER_STATE_FAILED);
            std::lock_guard<std::mutex> lock(m_resultsLock);
            m_tcpResult = CExceptionEx(MODULE_NETWORKSERVER, __LINE__, error);
            // The stored result stays for GetTcpV4Error, and the caller gets its own heap copy.
            return new CExceptionEx(m_tcpResult);
        }
        *family.state = LISTENER_STATE_RUNNING;
    }
    // The overall state becomes running even when both families ended up off or unsupported.
    m_tcpState = LISTENER_STATE_RUNNING;
    {
        std::lock_guard<std::mutex> lock(m_resultsLock);
        m_tcpResult = CExceptionEx(MODULE_NETWORKSERVER, 0, 0);
    }
    m_callbackKick.Set();
    return nullptr;
}

// The per-family state is written only after its thread has been joined. The event is reset last,
// after both joins, so the next start's loops do not see a stale stop.
void CNetworkServer::StopTcpListeners(uint32_t state)
{
    m_tcpStop.Set();
    JoinAndDelete(&m_acceptV4, m_owner, __LINE__);
    m_v4State = state;
    JoinAndDelete(&m_acceptV6, m_owner, __LINE__);
    m_v6State = state;
    m_tcpState = state;
    m_tcpStop.Reset();
}

// Returns nullptr at once if the pipe accept thread already runs. Unlike the TCP start, the
// running state is published only after the result and the kick.
CExceptionEx* CNetworkServer::StartPipeListener()
{
    if (m_acceptPipe)
        return nullptr;
    SettleConnectionLimit();
    m_pipeState = LISTENER_STATE_STARTING;
    uint32_t error = 0;
    std::unique_ptr<CSocketBase> listener;
    try {
        listener = std::make_unique<CPipeSocket>();
        int result = listener->Listen("pipe://" + m_pipeName);
        if (result == SOCK_ADDRESS_IN_USE)
            error = ERROR_LISTEN_IN_USE;
        else if (result == SOCK_ADDRESS_NOT_AVAILABLE)
            error = ERROR_LISTEN_ADDRESS;
        else if (result != SOCK_OK)
            error = ERROR_GEN_FAILURE;
    } catch (...) {
        error = ERROR_GEN_FAILURE;
    }
    if (error == 0) {
        AcceptJob* job = new (std::nothrow) AcceptJob{this, listener.get(), LISTENER_KIND_PIPE, &m_pipeStop, &m_pipeState};
        m_acceptPipe = job ? CThread::Create(AcceptThread, job, CTHREAD_JOINABLE) : nullptr;
        if (m_acceptPipe) {
            listener.release();
        } else {
            delete job;
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (error != 0) {
        // When no thread started, this just marks the listener failed and resets the event. The
        // listener socket is still owned by the unique_ptr and closes when it goes out of scope.
        StopPipeListener(LISTENER_STATE_FAILED);
        std::lock_guard<std::mutex> lock(m_resultsLock);
        m_pipeResult = CExceptionEx(MODULE_NETWORKSERVER, __LINE__, error);
        return new CExceptionEx(m_pipeResult);
    }
    {
        std::lock_guard<std::mutex> lock(m_resultsLock);
        m_pipeResult = CExceptionEx(MODULE_NETWORKSERVER, 0, 0);
    }
    m_callbackKick.Set();
    m_pipeState = LISTENER_STATE_RUNNING;
    return nullptr;
}

void CNetworkServer::StopPipeListener(uint32_t state)
{
    m_pipeStop.Set();
    JoinAndDelete(&m_acceptPipe, m_owner, __LINE__);
    m_pipeState = state;
    m_pipeStop.Reset();
}

// The loop itself closes and deletes the listener, so only the job is left to free here.
int CNetworkServer::AcceptThread(void* argument)
{
    AcceptJob* job = static_cast<AcceptJob*>(argument);
    job->server->AcceptLoop(job);
    delete job;
    return 0;
}

// The source a peer's sockets are counted under: an IPv4 address, an IPv6
// /64 (one host may hold a whole prefix), or the local pipe.
static std::string SourceKey(const ADDRESS& address)
{
    // Unmapping makes an IPv4-mapped IPv6 peer count under its IPv4 address. The leading "4" or
    // "6" keeps raw keys of the two families apart.
    ADDRESS plain = UnmapAddress(address);
    const char* bytes = reinterpret_cast<const char*>(plain.GetAddressBytes());
    if (plain.IsIPv4())
        return std::string("4") + std::string(bytes, 4);
    if (plain.IsIPv6())
        return std::string("6") + std::string(bytes, 8);
    return "local";
}

// Takes one slot from the global count and, for a source, one from that source's share. The
// socket's release hook gives both back, so the counts follow the socket's lifetime rather than
// the accept loop's.
bool CNetworkServer::TakePeerSocket(CSocketBase* socket, const ADDRESS* source)
{
    if (m_peerSockets.Increment() > static_cast<int>(m_connectionLimit.load())) {
        m_peerSockets.Decrement();
        return false;
    }
    std::string key;
    try {
        if (source) {
            key = SourceKey(*source);
            std::lock_guard<std::mutex> lock(m_sourceLock);
            uint32_t& held = m_sourceSockets[key];
            // With a share of 8 and a source already holding 8, the connection is refused. When
            // the share is 0, operator[] has just created an entry, and it is erased again so
            // refused sources leave no entries behind.
            if (held >= m_sourceShare.load()) {
                if (held == 0)
                    m_sourceSockets.erase(key);
                m_peerSockets.Decrement();
                return false;
            }
            ++held;
        }
        // The key is captured by value. A null source is counted only globally, which the counted
        // flag records for the hook.
        socket->SetReleaseHook([this, key, counted = source != nullptr] {
            if (counted) {
                std::lock_guard<std::mutex> lock(m_sourceLock);
                auto it = m_sourceSockets.find(key);
                if (it != m_sourceSockets.end() && --it->second == 0)
                    m_sourceSockets.erase(it);
            }
            m_peerSockets.Decrement();
        });
    } catch (...) {
        // Only the map or the hook could not be made: nothing is held then
        // but the count and, when it was made, the source's entry.
        if (source && !key.empty()) {
            std::lock_guard<std::mutex> lock(m_sourceLock);
            auto it = m_sourceSockets.find(key);
            if (it != m_sourceSockets.end() && --it->second == 0)
                m_sourceSockets.erase(it);
        }
        m_peerSockets.Decrement();
        return false;
    }
    return true;
}

// Caps the command threads running at once for one connection id. EndCommand erases an entry when
// it reaches zero, so the map holds only ids with running commands.
bool CNetworkServer::BeginCommand(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_commandLock);
    uint32_t& running = m_commandThreads[id];
    if (running >= COMMAND_THREADS_PER_CONNECTION)
        return false;
    ++running;
    return true;
}

void CNetworkServer::EndCommand(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_commandLock);
    auto it = m_commandThreads.find(id);
    if (it != m_commandThreads.end() && --it->second == 0)
        m_commandThreads.erase(it);
}

// Registration needs the connection to be active or dialling. Otherwise false comes back and the
// socket is not listed. Here the sessions lock is taken before m_commandLock.
bool CNetworkServer::RegisterDial(uint32_t id, CSocketBase* socket)
{
    // Under the sessions lock, which EndDials runs under too: a dial whose
    // connection has already gone is never registered after its end.
    bool registered = false;
    VisitConnection(id, [&](const ClientConnection& connection) {
        if (connection.state != CONNECTION_ACTIVE && connection.state != CONNECTION_DIALLING)
            return;
        std::lock_guard<std::mutex> lock(m_commandLock);
        m_dials.emplace(id, socket);
        registered = true;
    });
    return registered;
}

// AcceptDeviceConnection calls this once a dial-back has become a data connection, so EndDials no
// longer closes that socket. Only the first matching entry is removed.
void CNetworkServer::ForgetDial(CSocketBase* socket)
{
    std::lock_guard<std::mutex> lock(m_commandLock);
    for (auto it = m_dials.begin(); it != m_dials.end(); ++it)
        if (it->second == socket) {
            m_dials.erase(it);
            return;
        }
}

// Entries are not erased here; ForgetDial removes them. The sockets are closed under
// m_commandLock, the lock ForgetDial takes.
void CNetworkServer::EndDials(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_commandLock);
    auto range = m_dials.equal_range(id);
    for (auto it = range.first; it != range.second; ++it)
        it->second->Close();
}

// Accepts peers until a stop event, a closed listener, or too many failures in a row. A shortage
// of resources only pauses the loop. Each accepted peer passes the thread and socket limits, gets
// the handshake deadline, and is handed to a detached handshake thread.
void CNetworkServer::AcceptLoop(AcceptJob* job)
{
    CSocketBase* listener = job->listener;
    int failures = 0;
    bool starved = false;
    int result = SOCK_OK;
    for (;;) {
        CSocket* accepted = nullptr;
        result = listener->Accept(&accepted, job->stop);
        if (result == SOCK_ABORTED || m_stop.IsSet() || job->stop->IsSet()) {
            delete accepted;
            break;
        }
        if (result == SOCK_NO_RESOURCES) {
            // Never the end of the listener: the descriptors come back when
            // connections close. One debug line per shortage.
            if (!starved)
                Debug(__LINE__, static_cast<uint32_t>(result));
            starved = true;
            if (job->stop->WaitAbortable(&m_stop, ACCEPT_RESOURCE_WAIT_MS) != SYNC_TIMEOUT)
                break;
            continue;
        }
        if (result == SOCK_CLOSED)
            break;
        if (result != SOCK_OK) {
            // The failure count is reset only by a successful accept. Eleven failures in a row,
            // with 100 ms waits between them, end the listener after about a second.
            if (++failures >= ACCEPT_FAILURE_LIMIT) {
                if (m_eventLog)
                    m_eventLog->Print("Server stopped due to unrecoverable error (error code %d).\n", result);
                break;
            }
            // Any result other than SYNC_TIMEOUT means one of the stop events fired.
            if (job->stop->WaitAbortable(&m_stop, 100) != SYNC_TIMEOUT)
                break;
            continue;
        }
        failures = 0;
        starved = false;
        std::unique_ptr<CSocketBase> socket(static_cast<CSocketBase*>(accepted));
        std::string peer = socket->GetPeerName();
        ADDRESS peerAddress;
        uint16_t peerPort = 0;
        if (job->kind == LISTENER_KIND_TCP)
            socket->GetPeerAddress(&peerAddress, &peerPort);
        // Past either bound the connection is closed at once: a flood then
        // costs one accept and one close per connection, and the daemon
        // keeps what it needs for the connections it serves.
        if (m_liveThreads.Get() >= static_cast<int>(m_threadLimit.load()) ||
            !TakePeerSocket(socket.get(), &peerAddress)) {
            LogPeer(peerAddress, PEER_LINE_NO_RESOURCES, peer);
            continue;
        }
        if (job->kind == LISTENER_KIND_TCP)
            socket->SetNoDelay();
        // The deadline bounds the whole handshake. AcceptDeviceConnection clears it once a data
        // connection is attached.
        socket->SetDeadline(m_settings.handshakeMs);
        ThreadJob* thread = new (std::nothrow) ThreadJob();
        if (thread) {
            thread->kind = ThreadJob::HANDSHAKE;
            thread->socket = std::move(socket);
            thread->listenerKind = job->kind;
        }
        // If the job could not be made, the socket is still in the unique_ptr and closes at the
        // end of the pass. If StartDetached fails, the socket goes when it deletes the job.
        if (!thread || !StartDetached(thread)) {
            LogPeer(peerAddress, PEER_LINE_NO_RESOURCES, peer);
            if (job->stop->WaitAbortable(&m_stop, 100) != SYNC_TIMEOUT)
                break;
        }
    }
    if (!m_stop.IsSet() && !job->stop->IsSet()) {
        // The listener is gone while it should run: it must not be reported
        // as listening. Its own state goes last, so whoever sees it failed
        // sees the overall state and the error too.
        {
            std::lock_guard<std::mutex> lock(m_resultsLock);
            // The result is the one that ended the loop: SOCK_CLOSED or the eleventh failure code.
            // The pipe has no overall state to mark.
            CExceptionEx error(MODULE_NETWORKSERVER, __LINE__, static_cast<uint32_t>(result));
            if (job->kind == LISTENER_KIND_TCP) {
                m_tcpState = LISTENER_STATE_FAILED;
                m_tcpResult = error;
            } else {
                m_pipeResult = error;
            }
        }
        *job->state = LISTENER_STATE_FAILED;
    }
    listener->Close();
    delete listener;
}

// Whole-length receive and send on the stop event; false on any failure,
// after a debug line.
static bool ReceiveAll(CSocket* socket, void* buffer, size_t length, CEvent* stop)
{
    // Callers write the debug line when false comes back.
    return socket->Receive(buffer, length, stop) == SOCK_OK;
}

static bool SendAll(CSocket* socket, const void* buffer, size_t length, CEvent* stop)
{
    return socket->Send(buffer, length, stop) == SOCK_OK;
}

// For TCP, the IP filters are checked; for the pipe, a desktop prefix and name are read instead.
// One answer byte then goes out. After that, the client hello is read and answered, the version is
// judged, and a one-byte request chooses the connection type.
void CNetworkServer::Handshake(std::unique_ptr<CSocketBase> socket, uint32_t kind)
{
    ADDRESS address;
    uint16_t port = 0;
    uint8_t answer = HANDSHAKE_ACCEPT;
    if (kind == LISTENER_KIND_TCP) {
        socket->GetPeerAddress(&address, &port);
        if (!m_owner->CheckIpFilters(address)) {
            LogPeer(address, PEER_LINE_FILTERS_REFUSED, socket->GetPeerName());
            // A refused peer still gets the refuse byte, so it can tell refusal from a dropped
            // connection.
            answer = HANDSHAKE_REFUSE;
        }
    } else {
        uint8_t prefix[DESKTOP_PREFIX_SIZE];
        if (!ReceiveAll(socket.get(), prefix, sizeof prefix, &m_stop))
            return Debug(__LINE__, 0);
        long length = ParseDesktopPrefix(prefix, sizeof prefix);
        if (length < 0) {
            m_peerLog->Print("", PEER_LINE_DESKTOP_INVALID);
            return;
        }
        char name[DESKTOP_NAME_LIMIT + 1] = {};
        if (!ReceiveAll(socket.get(), name, static_cast<size_t>(length), &m_stop))
            return Debug(__LINE__, 0);
        socket->SetPeerName(std::string(name, static_cast<size_t>(length)));
    }
    if (!SendAll(socket.get(), &answer, 1, &m_stop))
        return Debug(__LINE__, 0);
    if (answer == HANDSHAKE_REFUSE)
        return;
    // The magic is checked as soon as it is in: a peer that is no client is
    // not waited for.
    uint8_t hello[CLIENT_HELLO_SIZE];
    if (!ReceiveAll(socket.get(), hello, CLIENT_MAGIC_SIZE, &m_stop))
        return Debug(__LINE__, 0);
    bool magic = IsClientMagic(hello, CLIENT_MAGIC_SIZE);
    // A peer without the magic costs only CLIENT_MAGIC_SIZE bytes before it is logged as invalid.
    if (magic && !ReceiveAll(socket.get(), hello + CLIENT_MAGIC_SIZE, sizeof hello - CLIENT_MAGIC_SIZE, &m_stop))
        return Debug(__LINE__, 0);
    uint32_t version = 0;
    uint8_t platform = 0;
    if (!magic || !ParseClientHello(hello, sizeof hello, &version, &platform)) {
        LogPeer(address, PEER_LINE_INVALID_DATA, socket->GetPeerName());
        return;
    }
    // The reply layout is: byte 0 the ok code, byte 1 the server platform, bytes 2 to 5 the server
    // version in native byte order.
    uint8_t reply[6] = {HANDSHAKE_PLATFORM_OK, m_owner->GetPlatformByte()};
    uint32_t serverVersion = SERVER_VERSION;
    memcpy(reply + 2, &serverVersion, sizeof serverVersion);
    if (!SendAll(socket.get(), reply, sizeof reply, &m_stop))
        return Debug(__LINE__, 0);
    // The version is judged after the reply, so even an incompatible client learns the server's
    // version.
    if (!IsCompatibleVersion(version)) {
        LogPeer(address, PEER_LINE_INCOMPATIBLE, socket->GetPeerName());
        return;
    }
    uint8_t request = 0;
    if (!ReceiveAll(socket.get(), &request, 1, &m_stop))
        return Debug(__LINE__, 0);
    switch (request) {
    case REQUEST_DATA:
        // An expected id of 0 lets the data connection name any connection id.
        AcceptDeviceConnection(socket.get(), kind, address, port, platform, 0);
        break;
    case REQUEST_SESSION: {
        LogPeer(address, PEER_LINE_CONNECTED, socket->GetPeerName());
        // The id is 0 when the lock was aborted or no number was free. In that case nothing is
        // released. On success, AcceptSession keeps the id's use.
        uint32_t id = AllocateConnectionId(CONNECTION_CLASS_SESSION);
        if (!AcceptSession(&socket, kind, address, port, platform, id) && id != 0)
            ReleaseConnection(id);
        break;
    }
    case REQUEST_REVERSE_SESSION:
    case REQUEST_REVERSE_DATA:
        AcceptReverseConnection(socket.get(), request);
        break;
    default:
        LogPeer(address, PEER_LINE_UNSUPPORTED, socket->GetPeerName());
        break;
    }
}

// The request carries class bits and, optionally, a wanted number. A wanted number is taken only
// if it is free; otherwise the lowest free number from 1 is used. A new entry starts with one use,
// and 0 means failure.
uint32_t CNetworkServer::AllocateConnectionId(uint32_t request)
{
    uint32_t wanted = request & CONNECTION_NUMBER_MASK;
    CMutexGuard guard(&m_idLock);
    if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
        return 0;
    uint32_t number = 0;
    try {
        if (wanted != 0) {
            if (m_ids.count(wanted) == 0)
                number = wanted;
        } else {
            // The registry is ordered: the first gap is the lowest free number.
            uint32_t candidate = 1;
            // With numbers {1, 2, 4} registered, the walk stops at 4 and the candidate is 3. With
            // {2}, it stops at once and the candidate is 1.
            for (const auto& entry : m_ids) {
                if (entry.first != candidate)
                    break;
                ++candidate;
            }
            if (candidate < 0x0FFFFFFE)
                number = candidate;
        }
        if (number != 0)
            m_ids[number] = 1;
    } catch (...) {
        return 0;
    }
    // Only the number part keys the registry, so one number is never held under two classes at
    // once.
    return number == 0 ? 0 : (request & CONNECTION_CLASS_MASK) | number;
}

// Adds a use to an id that is already registered. This fails for an unknown number or an aborted
// lock. Class bits are masked off, as in ReleaseConnection.
bool CNetworkServer::AcquireConnection(uint32_t id)
{
    CMutexGuard guard(&m_idLock);
    if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK)
        return false;
    auto it = m_ids.find(id & CONNECTION_NUMBER_MASK);
    if (it == m_ids.end())
        return false;
    ++it->second;
    return true;
}

void CNetworkServer::ReleaseConnection(uint32_t id)
{
    CMutexGuard guard(&m_idLock);
    // Not abortable: a use must be given back during shutdown too.
    if (guard.Lock(m_settings.lockMs) != SYNC_OK) {
        Debug(__LINE__, ERROR_TIMEOUT);
        return;
    }
    auto it = m_ids.find(id & CONNECTION_NUMBER_MASK);
    // Erasing at zero uses makes the number free again, so AllocateConnectionId can hand it out
    // once more.
    if (it != m_ids.end() && --it->second == 0)
        m_ids.erase(it);
}
