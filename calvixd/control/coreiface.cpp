#include "calvixd/control/coreiface.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Every wait is cut into slices of this length so the stop flag is seen.
constexpr int WAIT_SLICE_MS = 250;
constexpr size_t NAME_BUFFER_START = 128;
constexpr size_t NAME_BUFFER_LIMIT = 32768;
constexpr int GROUP_LOOKUP_TRIES = 1000;
constexpr int GROUP_ROOM = 20;
// A cached group list serves connections of the same user for this long.
constexpr time_t USER_CACHE_SECONDS = 5;
constexpr time_t CACHE_SWEEP_SECONDS = 3600;
constexpr size_t FILL_CHUNK = 65536;
constexpr int LISTEN_BACKLOG = 5;
// Connections taken from the listen queue before the refused ones are
// looked at again.
constexpr int ACCEPT_BURST = 64;
// A connection whose thread could not be started is tried again after this.
constexpr int PLACE_RETRY_MS = 100;

void CloseSocket(int* socket)
{
    if (*socket >= 0) {
        shutdown(*socket, SHUT_RDWR);
        close(*socket);
        *socket = -1;
    }
}

void ClosePipeEnd(int* end)
{
    if (*end >= 0) {
        close(*end);
        *end = -1;
    }
}

} // namespace

int LookupGroupId(const char* name)
{
    std::vector<char> buffer(NAME_BUFFER_START);
    struct group entry;
    struct group* found = nullptr;
    int rc;
    for (;;) {
        int tries = 0;
        // EHOSTUNREACH comes from a directory service that is not up yet.
        while ((rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == EHOSTUNREACH &&
               ++tries < GROUP_LOOKUP_TRIES)
            SleepMs(10);
        if (rc != ERANGE || buffer.size() * 2 > NAME_BUFFER_LIMIT)
            break;
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 && rc != EPERM && rc != ENOENT && rc != ESRCH && rc != EBADF)
        throw new CExceptionEx(MODULE_COREIFACE, 283, static_cast<uint32_t>(rc));
    int id = rc == 0 && found ? static_cast<int>(found->gr_gid) : -1;
    fprintf(stderr, "group \"%s\" id is %d\n", name, id);
    return id;
}

// ---------------------------------------------------------------------------
// Connection

CCoreIfaceConnection::CCoreIfaceConnection(CCoreIface* owner, int socket, const struct ucred& peer)
    : m_owner(owner), m_socket(socket), m_phaseStart(GetTickCountMs()), m_peer(peer)
{
    uint32_t magic = 0;
    uint32_t requested = 0;
    errno = 0;
    if (!Read(&magic, sizeof(magic)))
        throw new CExceptionEx(MODULE_COREIFACE, 581);
    if (le32toh(magic) != CORE_HANDSHAKE_MAGIC)
        throw new CExceptionEx(MODULE_COREIFACE, 584);
    if (!Read(&requested, sizeof(requested)))
        throw new CExceptionEx(MODULE_COREIFACE, 587);
    // Granted 0: a refused peer never gets this far.
    uint32_t wire = 0;
    if (!Write(&wire, sizeof(wire)))
        throw new CExceptionEx(MODULE_COREIFACE, 596);
}

void CCoreIfaceConnection::BeginReply()
{
    if (m_replying)
        return;
    m_replying = true;
    m_phaseStart = GetTickCountMs();
}

int CCoreIfaceConnection::Wait(short events, uint32_t* idleSince)
{
    for (;;) {
        if (GetTickCountMs() - m_phaseStart >= static_cast<uint32_t>(m_owner->GetSettings().requestLimitMs))
            return CORE_WAIT_IDLE;
        struct pollfd entry = {m_socket, events, 0};
        int ready = poll(&entry, 1, WAIT_SLICE_MS);
        if (m_owner->IsStopping())
            return CORE_WAIT_STOPPED;
        if (ready < 0 && errno != EINTR)
            return CORE_WAIT_ERROR;
        if (ready > 0)
            return CORE_WAIT_READY;
        if (GetTickCountMs() - *idleSince >= static_cast<uint32_t>(m_owner->GetSettings().idleLimitMs))
            return CORE_WAIT_IDLE;
    }
}

bool CCoreIfaceConnection::Read(void* buffer, size_t length)
{
    uint8_t* at = static_cast<uint8_t*>(buffer);
    uint32_t idleSince = GetTickCountMs();
    while (length > 0) {
        if (Wait(POLLIN, &idleSince) != CORE_WAIT_READY)
            return false;
        ssize_t n = recv(m_socket, at, length, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
        idleSince = GetTickCountMs();
    }
    return true;
}

bool CCoreIfaceConnection::Write(const void* buffer, size_t length)
{
    const uint8_t* at = static_cast<const uint8_t*>(buffer);
    uint32_t idleSince = GetTickCountMs();
    while (length > 0) {
        if (Wait(POLLOUT, &idleSince) != CORE_WAIT_READY)
            return false;
        ssize_t n = send(m_socket, at, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
        idleSince = GetTickCountMs();
    }
    return true;
}

bool CCoreIfaceConnection::Fill(std::vector<uint8_t>* buffer, size_t total)
{
    uint32_t idleSince = GetTickCountMs();
    while (buffer->size() < total) {
        if (Wait(POLLIN, &idleSince) != CORE_WAIT_READY)
            return false;
        size_t have = buffer->size();
        size_t room = total - have + FILL_CHUNK;
        buffer->resize(have + room);
        ssize_t n = recv(m_socket, buffer->data() + have, room, MSG_DONTWAIT);
        buffer->resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        idleSince = GetTickCountMs();
    }
    return true;
}

void CCoreIfaceConnection::Drain(int ms)
{
    uint32_t start = GetTickCountMs();
    for (;;) {
        // Drain(0) still takes what has already arrived, for a millisecond.
        uint32_t limit = static_cast<uint32_t>(ms < 0 ? 0 : ms);
        uint32_t elapsed = GetTickCountMs() - start;
        if (elapsed > limit)
            return;
        uint32_t left = limit - elapsed;
        int slice = left < 100 ? static_cast<int>(left) : 100;
        struct pollfd entry = {m_socket, POLLIN, 0};
        int ready = poll(&entry, 1, slice);
        if (ready < 0 || m_owner->IsStopping())
            return;
        if (ready == 0)
            continue;
        char discard[128];
        if (recv(m_socket, discard, sizeof(discard), MSG_DONTWAIT) <= 0)
            return;
    }
}

// ---------------------------------------------------------------------------
// Server

CCoreIface::CCoreIface(const char* socketName, const char* userGroup, const char* adminGroup,
                       const CoreIfaceSettings& settings)
    : m_cacheTime(time(nullptr)), m_socketName(socketName), m_userGroup(userGroup), m_adminGroup(adminGroup),
      m_settings(settings)
{
    if (!m_userGroup.empty())
        m_userGroupId = LookupGroupId(m_userGroup.c_str());
    if (!m_adminGroup.empty())
        m_adminGroupId = LookupGroupId(m_adminGroup.c_str());
}

CCoreIface::~CCoreIface()
{
    Stop();
}

int CCoreIface::Start()
{
    if (m_thread || m_listenSocket >= 0)
        return 1;
    size_t addressLength = offsetof(struct sockaddr_un, sun_path) + 1 + m_socketName.size() + 1;
    if (addressLength >= CORE_SOCKET_ADDRESS_LIMIT)
        return 0;

    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // Abstract name: a leading NUL, the name, and the trailing NUL counted in
    // the length, so clients must connect with the same length.
    memcpy(address.sun_path + 1, m_socketName.data(), m_socketName.size());
    m_startError = 0;
    m_listenSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenSocket < 0 ||
        bind(m_listenSocket, reinterpret_cast<struct sockaddr*>(&address), static_cast<socklen_t>(addressLength)) !=
            0 ||
        listen(m_listenSocket, LISTEN_BACKLOG) != 0) {
        m_startError = errno;
        Stop();
        return 0;
    }
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wakePipe[0] = m_wakePipe[1] = -1;
        Stop();
        return 0;
    }
    m_stop.Reset();
    m_thread = CThread::Create(AcceptThread, this, CTHREAD_JOINABLE);
    if (!m_thread) {
        Stop();
        return 0;
    }
    return 1;
}

void CCoreIface::Stop()
{
    m_stop.Set();
    if (m_thread) {
        // The thread's waits end within a slice.
        while (m_thread->Join(1000) != SYNC_OK) {
        }
        delete m_thread;
        m_thread = nullptr;
    }
    // The serving threads' waits end within a slice too; a request
    // operation one of them runs ends within its own lock limit.
    ReapWorkers(true);
    CloseAllWaiting();
    CloseAllRefused();
    CloseSocket(&m_listenSocket);
    ClosePipeEnd(&m_wakePipe[0]);
    ClosePipeEnd(&m_wakePipe[1]);
}

size_t CCoreIface::GetServingCount()
{
    std::lock_guard<std::mutex> lock(m_workersLock);
    size_t serving = 0;
    for (const Worker& worker : m_workers)
        serving += !worker.done;
    return serving;
}

size_t CCoreIface::GetRefusedCount()
{
    return m_refusedCount.load();
}

int CCoreIface::AcceptThread(void* argument)
{
    static_cast<CCoreIface*>(argument)->AcceptLoop();
    return 0;
}

void CCoreIface::AcceptLoop()
{
    std::vector<struct pollfd> polled;
    while (!IsStopping()) {
        uint32_t now = GetTickCountMs();
        int wait = WAIT_SLICE_MS;
        polled.clear();
        polled.push_back({m_listenSocket, POLLIN, 0});
        polled.push_back({m_wakePipe[0], POLLIN, 0});
        auto until = [&](uint32_t since, int limitMs) {
            uint32_t spent = now - since;
            uint32_t limit = static_cast<uint32_t>(limitMs);
            int left = spent >= limit ? 0 : static_cast<int>(limit - spent);
            if (left < wait)
                wait = left;
        };
        for (const Refused& refused : m_refused) {
            polled.push_back({refused.socket, POLLIN, 0});
            until(refused.since, m_settings.refusedLingerMs);
        }
        // Only a hang-up is looked for: what a waiting peer has sent stays
        // for its turn.
        size_t firstWaiting = polled.size();
        for (const Waiting& waiting : m_waiting) {
            polled.push_back({waiting.socket, 0, 0});
            until(waiting.since, m_settings.placeWaitMs);
        }
        if (m_placeRetry && !m_waiting.empty() && wait > PLACE_RETRY_MS)
            wait = PLACE_RETRY_MS;
        int ready = poll(polled.data(), polled.size(), wait);
        if (IsStopping())
            break;
        if (ready < 0 && errno != EINTR)
            break;
        if (polled[1].revents & POLLIN) {
            char drained[64];
            while (read(m_wakePipe[0], drained, sizeof(drained)) > 0) {
            }
        }
        ReapWorkers(false);
        now = GetTickCountMs();
        ServeWaiting(polled, firstWaiting, now);
        ServeRefused(polled, now);
        if (!(polled[0].revents & POLLIN))
            continue;
        // A burst is taken whole, each connection judged at once; the
        // bound keeps the refused connections served in between.
        for (int i = 0; i < ACCEPT_BURST && !IsStopping(); i++) {
            int connection = accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection >= 0) {
                Admit(connection);
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors, as a rule: pause, as a busy loop would
                // not free any.
                m_stop.Wait(1000);
            }
            break;
        }
    }
    CloseAllWaiting();
    CloseAllRefused();
}

void CCoreIface::Admit(int socket)
{
    struct ucred peer;
    socklen_t length = sizeof(peer);
    bool decided = false;
    bool allowed = false;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer))
        allowed = CheckPeerAccess(peer, &decided);
    if (!decided) {
        CloseSocket(&socket);
        return;
    }
    if (!allowed) {
        Refuse(socket, peer.uid);
        return;
    }

    // A user's connections are served in the order they came: one does not
    // pass those of its user that wait already.
    size_t mine = 0;
    size_t total = 0;
    for (const Waiting& waiting : m_waiting) {
        mine += waiting.peer.uid == peer.uid;
        total += waiting.peer.uid != 0;
    }
    if (mine == 0 && Place(socket, peer) != Placed::NoPlace)
        return;
    if (mine >= static_cast<size_t>(m_settings.waitingPerUser) ||
        (peer.uid != 0 && total >= static_cast<size_t>(m_settings.maxWaiting))) {
        CloseSocket(&socket);
        return;
    }
    m_waiting.push_back({socket, peer, GetTickCountMs()});
    m_waitingCount = m_waiting.size();
}

CCoreIface::Placed CCoreIface::Place(int socket, const struct ucred& peer)
{
    std::lock_guard<std::mutex> lock(m_workersLock);
    size_t total = 0;
    size_t mine = 0;
    // A worker that is done has closed its connection: its place is free,
    // whether or not its thread has been joined yet.
    for (const Worker& worker : m_workers) {
        if (worker.done)
            continue;
        if (worker.peer.uid != 0)
            total++;
        if (worker.peer.uid == peer.uid)
            mine++;
    }
    if (mine >= static_cast<size_t>(m_settings.connectionsPerUser) ||
        (peer.uid != 0 && total >= static_cast<size_t>(m_settings.maxConnections)))
        return Placed::NoPlace;
    Worker& worker = m_workers.emplace_back();
    worker.owner = this;
    worker.socket = socket;
    worker.peer = peer;
    worker.thread = CThread::Create(WorkerThread, &worker, CTHREAD_JOINABLE);
    if (!worker.thread) {
        // Out of threads for now, as a rule: the connection waits as for a
        // place, and is tried again soon.
        m_workers.pop_back();
        m_placeRetry = true;
        return Placed::NoPlace;
    }
    return Placed::Started;
}

void CCoreIface::ServeWaiting(const std::vector<struct pollfd>& polled, size_t first, uint32_t now)
{
    // polled holds the waiting connections from `first` on, in order;
    // connections that came since the poll are not in it.
    std::vector<Waiting> kept;
    kept.reserve(m_waiting.size());
    m_placeRetry = false;
    for (size_t i = 0; i < m_waiting.size(); i++) {
        Waiting& waiting = m_waiting[i];
        bool looked = first + i < polled.size();
        // A peer that has gone without sending anything wants no answer.
        bool gone = looked && (polled[first + i].revents & (POLLHUP | POLLERR)) &&
                    !(polled[first + i].revents & POLLIN);
        if (gone || now - waiting.since >= static_cast<uint32_t>(m_settings.placeWaitMs)) {
            CloseSocket(&waiting.socket);
            continue;
        }
        // Behind another of its user's that still waits, it keeps waiting.
        bool behind = false;
        for (const Waiting& before : kept)
            behind = behind || before.peer.uid == waiting.peer.uid;
        if (behind || Place(waiting.socket, waiting.peer) == Placed::NoPlace)
            kept.push_back(waiting);
    }
    m_waiting.swap(kept);
    m_waitingCount = m_waiting.size();
}

void CCoreIface::CloseAllWaiting()
{
    for (Waiting& waiting : m_waiting)
        CloseSocket(&waiting.socket);
    m_waiting.clear();
    m_waitingCount = 0;
}

void CCoreIface::Refuse(int socket, uid_t uid)
{
    // The peer has sent nothing yet as a rule: the answer fits the empty
    // socket buffer, and is what a refused peer gets whatever it sends.
    uint32_t wire = htole32(CORE_ACCESS_DENIED);
    send(socket, &wire, sizeof(wire), MSG_DONTWAIT | MSG_NOSIGNAL);
    size_t mine = 0;
    for (const Refused& refused : m_refused)
        if (refused.uid == uid)
            mine++;
    if (m_refused.size() >= static_cast<size_t>(m_settings.maxRefused) ||
        mine >= static_cast<size_t>(m_settings.refusedPerUser)) {
        CloseSocket(&socket);
        return;
    }
    m_refused.push_back({socket, uid, GetTickCountMs(), 0});
    m_refusedCount = m_refused.size();
}

void CCoreIface::ServeRefused(const std::vector<struct pollfd>& polled, uint32_t now)
{
    // polled holds the listening socket, the wake pipe, then m_refused in
    // order; connections refused since the poll are not in it.
    size_t looked = polled.size() - 2;
    std::vector<Refused> kept;
    kept.reserve(m_refused.size());
    for (size_t i = 0; i < m_refused.size(); i++) {
        Refused& refused = m_refused[i];
        bool done = now - refused.since >= static_cast<uint32_t>(m_settings.refusedLingerMs);
        if (!done && i < looked && polled[i + 2].revents) {
            char discard[128];
            for (;;) {
                ssize_t n = recv(refused.socket, discard, sizeof(discard), MSG_DONTWAIT);
                if (n > 0) {
                    refused.received += static_cast<size_t>(n);
                    continue;
                }
                // End of stream, an error, or nothing more for now.
                done = done || n == 0 || (errno != EAGAIN && errno != EINTR);
                break;
            }
            // Its hello is in: it has read, or is about to read, the answer
            // written before it.
            done = done || refused.received >= 2 * sizeof(uint32_t);
        }
        if (done)
            CloseSocket(&refused.socket);
        else
            kept.push_back(refused);
    }
    m_refused.swap(kept);
    m_refusedCount = m_refused.size();
}

void CCoreIface::CloseAllRefused()
{
    for (Refused& refused : m_refused)
        CloseSocket(&refused.socket);
    m_refused.clear();
    m_refusedCount = 0;
}

int CCoreIface::WorkerThread(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    CCoreIface* owner = worker->owner;
    owner->ServeConnection(worker->socket, worker->peer);
    std::lock_guard<std::mutex> lock(owner->m_workersLock);
    CloseSocket(&worker->socket);
    worker->done = true;
    // The accept thread joins it; a full pipe has woken it already.
    if (owner->m_wakePipe[1] >= 0) {
        char byte = 0;
        ssize_t ignored = write(owner->m_wakePipe[1], &byte, 1);
        (void)ignored;
    }
    return 0;
}

void CCoreIface::ReapWorkers(bool all)
{
    std::list<Worker> ended;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            auto next = std::next(it);
            if (all || it->done)
                ended.splice(ended.end(), m_workers, it);
            it = next;
        }
    }
    // Joined without the lock: a thread takes it as it ends.
    for (Worker& worker : ended) {
        while (worker.thread->Join(1000) != SYNC_OK) {
        }
        delete worker.thread;
    }
}

void CCoreIface::ServeConnection(int socket, const struct ucred& peer)
{
    try {
        CCoreIfaceConnection connection(this, socket, peer);
        HandleRequest(&connection);
    } catch (CExceptionEx* error) {
        delete error;
    } catch (...) {
    }
}

bool CCoreIface::CheckPeerAccess(const struct ucred& peer, bool* decided)
{
    *decided = true;
    if (peer.uid == 0 || peer.gid == 0)
        return true;
    if (m_userGroupId < 0 && m_adminGroupId < 0)
        return true;
    if (m_adminGroupId >= 0 && peer.gid == static_cast<gid_t>(m_adminGroupId))
        return true;
    const UserEntry* user = GetUserGroups(peer.uid);
    if (!user) {
        *decided = false;
        return false;
    }
    fprintf(stderr, "username: %s\n", user->name.c_str());
    bool allowed = false;
    for (gid_t group : user->groups) {
        if (m_adminGroupId >= 0 && group == static_cast<gid_t>(m_adminGroupId)) {
            allowed = true;
            fprintf(stderr, "%s is a member of %s\n", user->name.c_str(), m_adminGroup.c_str());
        } else if (m_userGroupId >= 0 && group == static_cast<gid_t>(m_userGroupId)) {
            allowed = true;
            fprintf(stderr, "%s is a member of %s\n", user->name.c_str(), m_userGroup.c_str());
        }
    }
    return allowed;
}

const CCoreIface::UserEntry* CCoreIface::GetUserGroups(uid_t uid)
{
    time_t now = time(nullptr);
    auto fresh = [now](const UserEntry& entry) { return entry.made <= now && now - entry.made <= USER_CACHE_SECONDS; };
    if (now < m_cacheTime || now - m_cacheTime > CACHE_SWEEP_SECONDS || m_userCache.size() >= m_settings.userCacheLimit) {
        m_cacheTime = now;
        for (auto it = m_userCache.begin(); it != m_userCache.end();)
            it = fresh(it->second) ? std::next(it) : m_userCache.erase(it);
        // Still full of fresh entries: they are made again as needed.
        if (m_userCache.size() >= m_settings.userCacheLimit)
            m_userCache.clear();
    }
    auto cached = m_userCache.find(uid);
    if (cached != m_userCache.end()) {
        if (fresh(cached->second))
            return cached->second.known ? &cached->second : nullptr;
        m_userCache.erase(cached);
    }

    // A user that cannot be read is remembered as such too: its peer could
    // otherwise have the accept thread ask the user database at every
    // connection.
    UserEntry& entry = m_userCache[uid];
    entry.made = now;
    std::vector<char> buffer(NAME_BUFFER_START);
    struct passwd record;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() * 2 <= NAME_BUFFER_LIMIT)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found)
        return nullptr;

    int count = GROUP_ROOM;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(record.pw_name, record.pw_gid, groups.data(), &count) < 0) {
        if (count <= 0)
            return nullptr;
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(record.pw_name, record.pw_gid, groups.data(), &count) < 0)
            return nullptr;
    }
    groups.resize(static_cast<size_t>(count));
    entry.name = record.pw_name;
    entry.groups = std::move(groups);
    entry.known = true;
    return &entry;
}
