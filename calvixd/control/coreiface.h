// CCoreIface: the local server of the control interface. A Unix-domain
// stream socket in the abstract namespace. Any local user can connect to
// it, so the accept thread judges each connection from the peer's kernel
// credentials and two Unix groups as soon as it is accepted, before a byte
// is read: a refused peer gets its answer at once and never holds a thread;
// an allowed one is served on a thread of its own, which performs the
// "NSFI" handshake and hands the connection to the subclass's request
// handler. Every connection carries one request and is closed after the
// reply. Reading and answering run side by side; the subclass runs the
// requests themselves one at a time.
//
// Bounds, each in all and per user (uid): the connections served at once
// (their threads and descriptors), the allowed connections waiting for a
// place and the refused connections kept open for their answer to be read.
// Root has a room of its own beside the totals, so that other users'
// connections never keep it out. A connection's place is free as soon as
// the connection has ended; one that finds no place waits for one, in the
// order of arrival, until a deadline, so that one user's requests one
// after another are each served, however slowly the threads of the ones
// before them go.
//
// The user cache, the waiting and the lingering refused connections are
// touched only by the accept thread; m_workersLock guards the list of
// serving threads.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calvixd/control/controlcodes.h"
#include "sys/thread"

// sun_path is 108 bytes; the name with its leading and trailing NUL and the
// 2-byte family must stay below this.
constexpr size_t CORE_SOCKET_ADDRESS_LIMIT = 111;

// Results of the waits on one socket.
constexpr int CORE_WAIT_READY = 0;
constexpr int CORE_WAIT_STOPPED = 2;
constexpr int CORE_WAIT_ERROR = 0x1001;
constexpr int CORE_WAIT_IDLE = 0x1002;

struct CoreIfaceSettings {
    // A peer that neither sends nor takes a byte for this long loses its
    // connection.
    int idleLimitMs = 10000;
    // The whole reading of a request (handshake included), counted from the
    // start of its handshake, and the whole writing of its reply, counted
    // from the reply's first byte, each end after this long: a peer that
    // trickles a byte before every idle limit would otherwise hold its
    // thread. The request's wait for its turn and its operation count in
    // neither.
    int requestLimitMs = 15000;
    // How long an unknown request's remaining input is drained after the
    // reply.
    int drainMs = 1000;
    // Allowed connections served at once, each on a thread of its own: in
    // all (root's not counted) and per user.
    int maxConnections = 16;
    int connectionsPerUser = 4;
    // Further allowed connections wait for a place, unanswered, at most this
    // long (then they are closed without an answer); at most so many in all
    // (root's not counted) and per user, further ones are closed at once.
    int placeWaitMs = 15000;
    int maxWaiting = 32;
    int waitingPerUser = 8;
    // A refused peer's connection stays open this long (or until the peer
    // has sent its hello or closed), so that the peer reads the refusal
    // instead of a broken connection; at most so many in all and per user,
    // further ones are closed right after the refusal is written.
    int refusedLingerMs = 5000;
    int maxRefused = 32;
    int refusedPerUser = 4;
    // The user cache holds at most so many users.
    size_t userCacheLimit = 256;
    // Requests run one at a time: one that has waited this long for those
    // before it fails with 1460 (a request operation waits at most 25 s
    // for its own locks).
    int requestWaitMs = 30000;
};

class CCoreIface;

// One allowed connection, on its thread's stack for one request.
class CCoreIfaceConnection {
public:
    // Performs the handshake (the access decision is made already); throws
    // CExceptionEx*(MODULE_COREIFACE, line, errno) when it fails (the caller
    // then closes the connection).
    CCoreIfaceConnection(CCoreIface* owner, int socket, const struct ucred& peer);

    // Each moves exactly length bytes or fails: end of stream, an error, the
    // stop flag or the idle limit.
    bool Read(void* buffer, size_t length);
    bool Write(const void* buffer, size_t length);
    // Appends what arrives until *buffer holds at least `total` bytes; takes
    // what the peer has already sent, up to `total` + 64 KiB.
    bool Fill(std::vector<uint8_t>* buffer, size_t total);
    // The reply begins: from here on the reads and writes count against the
    // reply's limit, from now on. Later calls do nothing.
    void BeginReply();
    // Reads and discards what the peer still sends, for up to ms in all,
    // however fast it sends.
    void Drain(int ms);
    const struct ucred& GetPeer() const { return m_peer; }

private:
    int Wait(short events, uint32_t* idleSince);

    CCoreIface* m_owner;
    int m_socket;
    // When what the waits count against began: the request's handshake,
    // and once BeginReply has run, the reply.
    uint32_t m_phaseStart;
    bool m_replying = false;
    struct ucred m_peer;
};

class CCoreIface {
public:
    // Looks up the id of each non-empty group name; a real lookup failure
    // throws CExceptionEx*(MODULE_COREIFACE, 283, errno).
    CCoreIface(const char* socketName, const char* userGroup, const char* adminGroup,
               const CoreIfaceSettings& settings = CoreIfaceSettings());
    // A subclass stops the server in its own destructor, before its handler
    // goes away.
    virtual ~CCoreIface();
    CCoreIface(const CCoreIface&) = delete;
    CCoreIface& operator=(const CCoreIface&) = delete;

    // 1 when the server runs (also when it ran already), 0 on any failure.
    virtual int Start();
    // Sets the stop event, joins the accept thread and every serving thread
    // (their waits see the event within 250 ms; a request operation one of
    // them runs ends within its own lock limit), closes the sockets.
    virtual void Stop();
    // Serves one request on a connection whose handshake passed, on the
    // connection's own thread: several run at once.
    virtual void HandleRequest(CCoreIfaceConnection* connection) = 0;

    // The access decision for a peer: true allowed, false not; throws
    // nothing. *decided is false when no decision is possible. Accept
    // thread only (the user cache is its own).
    bool CheckPeerAccess(const struct ucred& peer, bool* decided);
    bool IsStopping() const { return m_stop.IsSet(); }
    // Set by Stop: every wait of the server, and of the requests it runs,
    // ends on it.
    CEvent* GetStopEvent() { return &m_stop; }
    const CoreIfaceSettings& GetSettings() const { return m_settings; }
    const std::string& GetSocketName() const { return m_socketName; }
    // The errno with which the last Start failed to open the socket
    // (EADDRINUSE: another process holds the name), 0 when it did not.
    int GetStartError() const { return m_startError; }
    // Connections being served (not yet ended), allowed connections waiting
    // for a place, and refused connections still open.
    size_t GetServingCount();
    size_t GetWaitingCount() { return m_waitingCount.load(); }
    size_t GetRefusedCount();

private:
    struct UserEntry {
        bool known = false; // false: the user or its groups could not be read
        std::string name;
        std::vector<gid_t> groups;
        time_t made = 0;
    };
    // A refused connection whose answer is written, open until the peer
    // has sent its hello, closed, or the deadline has passed.
    struct Refused {
        int socket;
        uid_t uid;
        uint32_t since;
        size_t received;
    };
    // An allowed connection that waits for a place since `since`.
    struct Waiting {
        int socket;
        struct ucred peer;
        uint32_t since;
    };
    // One allowed connection's thread.
    struct Worker {
        CCoreIface* owner = nullptr;
        int socket = -1;
        struct ucred peer = {};
        CThread* thread = nullptr;
        // Under m_workersLock: set in the same hold that closes the
        // connection, so its place is free for the next one at once.
        bool done = false;
    };
    enum class Placed { Started, NoPlace };

    static int AcceptThread(void* argument);
    void AcceptLoop();
    // Judges a connection just accepted; takes the socket.
    void Admit(int socket);
    // Serves the connection on a thread of its own when its user has a
    // place and a thread can be started; takes the socket then.
    Placed Place(int socket, const struct ucred& peer);
    // Starts the waiting connections that have a place now, in order, and
    // closes those whose deadline has passed or whose peer has gone.
    // polled holds the waiting ones' poll results after `first`.
    void ServeWaiting(const std::vector<struct pollfd>& polled, size_t first, uint32_t now);
    void CloseAllWaiting();
    void Refuse(int socket, uid_t uid);
    // Reads what the refused peers sent; closes the ones that are done.
    void ServeRefused(const std::vector<struct pollfd>& polled, uint32_t now);
    void CloseAllRefused();
    // Joins the threads whose connection is done.
    void ReapWorkers(bool all);
    static int WorkerThread(void* argument);
    void ServeConnection(int socket, const struct ucred& peer);
    // Null when the user or the groups cannot be read.
    const UserEntry* GetUserGroups(uid_t uid);

    std::map<uid_t, UserEntry> m_userCache;
    time_t m_cacheTime;
    CEvent m_stop;
    std::string m_socketName;
    std::string m_userGroup;
    std::string m_adminGroup;
    int m_userGroupId = -1;
    int m_adminGroupId = -1;
    CoreIfaceSettings m_settings;
    CThread* m_thread = nullptr;
    int m_listenSocket = -1;
    // Written by a worker that is done, to wake the accept thread.
    int m_wakePipe[2] = {-1, -1};
    int m_startError = 0;
    std::vector<Refused> m_refused;
    std::atomic<size_t> m_refusedCount{0};
    std::vector<Waiting> m_waiting; // in order of arrival
    std::atomic<size_t> m_waitingCount{0};
    // A thread could not be started for a connection, which waits.
    bool m_placeRetry = false;
    std::mutex m_workersLock;
    std::list<Worker> m_workers;
};

// Group id of `name`, or -1 when no such group exists; writes
// "group \"%s\" id is %d" to standard error. Throws CExceptionEx*
// (MODULE_COREIFACE, 283, errno) on a real failure.
int LookupGroupId(const char* name);
