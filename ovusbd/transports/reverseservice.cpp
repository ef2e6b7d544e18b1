#include "ovusbd/transports/reverseservice.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "ovusbd/base/config.h"
#include "ovusbd/base/log.h"
#include "ovusbd/base/util.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/clients/logbursttable.h"
#include "ovusbd/transports/reversedialplan.h"
#include "ovusbd/transports/tcpservice.h"

// Shared by the dialler thread and its dial threads; mutex guards the rest.
// The table is keyed by a small number per entry text (its index in
// `sources`, from 1); past kMaxSources entries share the number 0.
struct ReverseDiallerLog {
    pthread_mutex_t mutex;
    LogBurstTable table;
    std::vector<std::string> sources;
};

namespace {

constexpr size_t kMaxSources = 1024;

int resolveWithGetaddrinfo(const char* host, const char* port, const addrinfo* hints, addrinfo** results,
                           int* systemError) {
    const int rc = getaddrinfo(host, port, hints, results);
    *systemError = errno;
    return rc;
}

size_t dialThreadsRunning;  // atomic

int64_t nowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void writeDiallerReports(const std::vector<std::string>& sources, const LogBurstReport* reports, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const LogBurstReport& r = reports[i];
        if (r.format == nullptr) {
            logMessage(r.level, "%u log records of further reverse clients not logged: too many at once", r.count);
        } else {
            const char* source = r.connectionId > 0 && r.connectionId <= sources.size()
                                     ? sources[r.connectionId - 1].c_str()
                                     : "(further entries)";
            logMessage(r.level, "Reverse client %s: %u more records like \"%s\" not logged", source, r.count,
                       r.format);
        }
    }
}

// logMessage for a line about the list entry `source`; format is the key,
// so it must be the call site's literal.
void logAboutEntry(ReverseDiallerLog* log, const char* source, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void logAboutEntry(ReverseDiallerLog* log, const char* source, int level, const char* format, ...) {
    bool write = true;
    if (log != nullptr) {
        LogBurstReport report = {};
        std::vector<std::string> sources;
        pthread_mutex_lock(&log->mutex);
        uint16_t id = 0;
        for (size_t i = 0; i < log->sources.size() && id == 0; i++) {
            if (log->sources[i] == source) {
                id = uint16_t(i + 1);
            }
        }
        if (id == 0 && log->sources.size() < kMaxSources) {
            log->sources.emplace_back(source);
            id = uint16_t(log->sources.size());
        }
        write = admitLogRecord(&log->table, id, level, format, nowMs(), &report);
        if (report.count > 0) {
            sources = log->sources;
        }
        pthread_mutex_unlock(&log->mutex);
        if (report.count > 0) {
            writeDiallerReports(sources, &report, 1);
        }
    }
    if (write) {
        va_list arguments;
        va_start(arguments, format);
        writeLogRecord(level, format, arguments);
        va_end(arguments);
    }
}

void reverseServiceStart(NetworkService* service) {
    int rc = pthread_create(&service->thread, nullptr, reverseClientThread, service);
    service->threadRunning = rc == 0;
    if (rc != 0) {
        logMessage(3, "Error %d starting %s, %s", rc, service->name, strerror(rc));
    }
}

NetworkConnection* wrapPlain(NetworkService*, int socket) {
    return createTcpConnection(socket, linkSendTimeout());
}

const ReverseDialer plainDialer = {"ReverseClients", "ReverseClientsPort", 7573, "reverse client", wrapPlain};

bool reverseServiceListen(NetworkService* base, int*) {
    auto* service = reinterpret_cast<TcpReverseService*>(base);
    free(service->administratorList);
    service->administratorList = readAdministratorReverseList(&plainDialer);
    return true;
}

void reverseServiceDeinit(NetworkService* base) {
    auto* service = reinterpret_cast<TcpReverseService*>(base);
    free(service->administratorList);
    service->administratorList = nullptr;
}

// One entry's host and port text.
struct EntryAddress {
    char host[256];
    char port[16];
};

EntryAddress splitEntry(const char* item, const ReverseDialer* dialer) {
    EntryAddress a;
    const char* colon = strchr(item, ':');
    if (colon != nullptr) {
        snprintf(a.host, sizeof a.host, "%.*s", int(colon - item), item);
        snprintf(a.port, sizeof a.port, "%s", colon + 1);
    } else {
        snprintf(a.host, sizeof a.host, "%s", item);
        snprintf(a.port, sizeof a.port, "%d", getConfigInt(dialer->portKey, dialer->defaultPort));
    }
    return a;
}

struct Resolution {
    int rc;
    int systemError;
    addrinfo* results;
    bool late;  // answered after the resolution deadline
};

Resolution resolveEntry(const EntryAddress& a) {
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    Resolution r{0, 0, nullptr, false};
    const int64_t started = nowMs();
    r.rc = reverseDialSettings.sys->resolve(a.host, a.port, &hints, &r.results, &r.systemError);
    r.late = nowMs() - started > reverseDialSettings.resolveDeadlineMs;
    return r;
}

// What the resolution of an entry says, in the log; true when it may be
// dialled.
bool reportResolution(const Resolution& r, const char* item, const EntryAddress& a, const ReverseDialer* dialer,
                      ReverseDiallerLog* log) {
    if (r.rc != 0) {
        logAboutEntry(log, item, 4, "Error '%s' (%d) calling getaddrinfo for %s %s:%s", gai_strerror(r.rc),
                      r.systemError, dialer->clientWord, a.host, a.port);
        return false;
    }
    if (r.late) {
        logAboutEntry(log, item, 4, "Warning, %s %s:%s was not resolved within %d ms, not dialled",
                      dialer->clientWord, a.host, a.port, reverseDialSettings.resolveDeadlineMs);
        return false;
    }
    return true;
}

// A non-blocking connect that ends by timeoutMs, or as soon as the service
// is asked to stop (service may be null). The socket is blocking again
// after a true result.
bool connectBounded(int socket, const sockaddr* address, socklen_t length, int timeoutMs,
                    const NetworkService* service) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        return false;
    }
    if (connect(socket, address, length) != 0) {
        if (errno != EINPROGRESS) {
            return false;
        }
        // poll, not select: the socket's number may be beyond what an
        // fd_set holds when many clients are connected.
        const int64_t deadline = nowMs() + timeoutMs;
        for (;;) {
            const int64_t left = deadline - nowMs();
            if (left <= 0 || (service != nullptr && serviceStopRequested(service))) {
                return false;
            }
            pollfd writable{socket, POLLOUT, 0};
            const int ready = poll(&writable, 1, int(left < 250 ? left : 250));
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            if (ready > 0) {
                break;
            }
        }
        int error = 0;
        socklen_t errorLength = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) {
            return false;
        }
    }
    return fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Dials the resolved addresses of one entry until one connects, within the
// dial's deadline, and hands the link over. True when the entry is
// connected: it already was, or its link became a client.
bool connectEntry(NetworkService* service, const addrinfo* results, const ReverseDialer* dialer,
                  int64_t deadlineMs) {
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        sockaddr_storage padded{};
        memcpy(&padded, ai->ai_addr, ai->ai_addrlen < sizeof padded ? ai->ai_addrlen : sizeof padded);
        if (isRemoteAddressConnected(reinterpret_cast<sockaddr*>(&padded))) {
            return true;
        }
    }
    for (const addrinfo* ai = results; ai != nullptr && !serviceStopRequested(service); ai = ai->ai_next) {
        const int64_t left = deadlineMs - nowMs();
        if (left <= 0) {
            return false;
        }
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            continue;
        }
        const int timeout = reverseDialSettings.connectTimeoutMs;
        if (!connectBounded(s, ai->ai_addr, ai->ai_addrlen, left < timeout ? int(left) : timeout, service)) {
            close(s);
            continue;
        }
        sockaddr_storage padded{};
        memcpy(&padded, ai->ai_addr, ai->ai_addrlen < sizeof padded ? ai->ai_addrlen : sizeof padded);
        NetworkConnection* connection = dialer->wrap(service, s);
        if (connection == nullptr) {
            close(s);
            return false;
        }
        if (!addClientConnection(connection, reinterpret_cast<sockaddr*>(&padded))) {
            discardConnection(connection);
            return false;
        }
        return true;
    }
    return false;
}

// One dial of one entry on the calling thread.
bool dialOne(NetworkService* service, const char* item, const ReverseDialer* dialer, ReverseDiallerLog* log) {
    const int64_t deadline = nowMs() + reverseDialSettings.dialDeadlineMs;
    const EntryAddress a = splitEntry(item, dialer);
    Resolution r = resolveEntry(a);
    bool connected = false;
    if (reportResolution(r, item, a, dialer, log)) {
        connected = connectEntry(service, r.results, dialer, deadline);
    }
    if (r.results != nullptr) {
        freeaddrinfo(r.results);
    }
    return connected;
}

// What the dialler thread and its dial threads share. mutex guards every
// field but the constant ones (service, dialer, log, which has its own
// lock). The dialler thread holds one reference and each dial thread one;
// the last to let go frees it, so a dial thread left behind in a
// resolution at stop touches nothing else when it returns.
struct DialPool {
    pthread_mutex_t mutex;
    pthread_cond_t changed;  // CLOCK_MONOTONIC: a dial ended, or one got past its resolution
    ReverseDialPlan plan;
    bool stopping;
    uint32_t connecting;     // dial threads past their resolution: stop waits for them
    uint32_t references;
    NetworkService* service;
    const ReverseDialer* dialer;
    ReverseDiallerLog* log;
};

// Made by the dialler thread, so a dial thread reads no setting of the
// store (which may be gone when a thread left behind returns).
struct DialTask {
    DialPool* pool;
    std::string item;
    EntryAddress address;
};

// Logs the counts of windows that are over, or with `all` every count.
void writeLogCounts(ReverseDiallerLog* log, bool all) {
    LogBurstReport reports[kLogBurstSlots + 1];
    pthread_mutex_lock(&log->mutex);
    const size_t count = all ? releaseAllLogBursts(&log->table, reports, kLogBurstSlots + 1)
                             : sweepLogBursts(&log->table, nowMs(), reports, kLogBurstSlots + 1);
    const std::vector<std::string> sources = count > 0 ? log->sources : std::vector<std::string>();
    pthread_mutex_unlock(&log->mutex);
    writeDiallerReports(sources, reports, count);
}

void freeLog(ReverseDiallerLog* log) {
    pthread_mutex_destroy(&log->mutex);
    delete log;
}

// The dialler thread has written every count before it lets go: a dial
// thread that is the last to let go, long after, writes nothing.
void releasePool(DialPool* pool) {
    pthread_mutex_lock(&pool->mutex);
    const bool last = --pool->references == 0;
    pthread_mutex_unlock(&pool->mutex);
    if (last) {
        freeLog(pool->log);
        pthread_cond_destroy(&pool->changed);
        pthread_mutex_destroy(&pool->mutex);
        delete pool;
    }
}

void* dialThread(void* argument) {
    auto* task = static_cast<DialTask*>(argument);
    DialPool* pool = task->pool;
    const char* item = task->item.c_str();
    const int64_t deadline = nowMs() + reverseDialSettings.dialDeadlineMs;
    const EntryAddress& a = task->address;
    Resolution r = resolveEntry(a);
    pthread_mutex_lock(&pool->mutex);
    const bool goOn = !pool->stopping;
    if (goOn) {
        pool->connecting++;
    }
    pthread_mutex_unlock(&pool->mutex);
    bool connected = false;
    if (goOn) {
        // Past this point the dialler thread waits for this one at stop: the
        // service, the connection list and the log stay.
        if (reportResolution(r, item, a, pool->dialer, pool->log)) {
            connected = connectEntry(pool->service, r.results, pool->dialer, deadline);
        }
    }
    if (r.results != nullptr) {
        freeaddrinfo(r.results);
    }
    pthread_mutex_lock(&pool->mutex);
    if (goOn) {
        pool->connecting--;
    }
    finishReverseDial(&pool->plan, task->item, connected, nowMs());
    pthread_cond_broadcast(&pool->changed);
    pthread_mutex_unlock(&pool->mutex);
    delete task;
    releasePool(pool);
    __atomic_sub_fetch(&dialThreadsRunning, 1, __ATOMIC_ACQ_REL);
    return nullptr;
}

// Starts a detached dial thread for the entry; false when none could be
// started (the entry is then finished as failed by the caller).
bool startDial(DialPool* pool, const std::string& item) {
    auto* task = new (std::nothrow) DialTask{pool, item, splitEntry(item.c_str(), pool->dialer)};
    if (task == nullptr) {
        return false;
    }
    pthread_mutex_lock(&pool->mutex);
    pool->references++;
    pthread_mutex_unlock(&pool->mutex);
    __atomic_add_fetch(&dialThreadsRunning, 1, __ATOMIC_ACQ_REL);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, dialThread, task);
    pthread_attr_destroy(&attributes);
    if (rc == 0) {
        return true;
    }
    __atomic_sub_fetch(&dialThreadsRunning, 1, __ATOMIC_ACQ_REL);
    delete task;
    pthread_mutex_lock(&pool->mutex);
    pool->references--;
    pthread_mutex_unlock(&pool->mutex);
    logAboutEntry(pool->log, item.c_str(), 3, "Error %d starting a thread to dial %s, %s", rc, item.c_str(),
                  strerror(rc));
    return false;
}

DialPool* createPool(NetworkService* service, const ReverseDialer* dialer, const char* administratorList,
                     int64_t periodMs) {
    auto* pool = new (std::nothrow) DialPool;
    if (pool == nullptr) {
        return nullptr;
    }
    pool->log = createReverseDiallerLog();
    if (pool->log == nullptr) {
        delete pool;
        return nullptr;
    }
    pthread_mutex_init(&pool->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&pool->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    initReverseDialPlan(&pool->plan, administratorList, periodMs, reverseDialSettings.administratorDials,
                        reverseDialSettings.clientDials);
    pool->stopping = false;
    pool->connecting = 0;
    pool->references = 1;
    pool->service = service;
    pool->dialer = dialer;
    return pool;
}

} // namespace

const ReverseDialSys reverseDialProductionSys = {resolveWithGetaddrinfo};

ReverseDialSettings defaultReverseDialSettings() {
    ReverseDialSettings s{};
    s.sys = &reverseDialProductionSys;
    s.resolveDeadlineMs = 4000;
    s.connectTimeoutMs = 4000;
    s.dialDeadlineMs = 8000;
    s.administratorDials = 8;
    s.clientDials = 8;
    s.tickMs = 500;
    return s;
}

ReverseDialSettings reverseDialSettings = defaultReverseDialSettings();

size_t reverseDialThreads() {
    return __atomic_load_n(&dialThreadsRunning, __ATOMIC_ACQUIRE);
}

NetworkService* createTcpReverseService() {
    auto* service = static_cast<TcpReverseService*>(calloc(1, sizeof(TcpReverseService)));
    if (service == nullptr) {
        return nullptr;
    }
    service->base.listen = reverseServiceListen;
    service->base.start = reverseServiceStart;
    service->base.stop = stopServiceThread;
    service->base.deinit = reverseServiceDeinit;
    service->base.release = reverseServiceDeinit;
    snprintf(service->base.name, sizeof service->base.name, "%s", "TCP Reverse Service");
    return &service->base;
}

char* readAdministratorReverseList(const ReverseDialer* dialer) {
    return getConfigString(dialer->listKey, nullptr, false);
}

bool connectWithTimeout(int socket, const sockaddr* address, socklen_t length) {
    return connectBounded(socket, address, length, 4000, nullptr);
}

void dialReverseClients(NetworkService* service, const char* list) {
    dialReverseClientsWith(service, list, &plainDialer);
}

ReverseDiallerLog* createReverseDiallerLog() {
    auto* log = new (std::nothrow) ReverseDiallerLog;
    if (log != nullptr) {
        pthread_mutex_init(&log->mutex, nullptr);
        initLogBurstTable(&log->table, kLogBurstLines, kLogBurstWindowMs);
    }
    return log;
}

void flushReverseDiallerLog(ReverseDiallerLog* log, bool final) {
    if (log == nullptr) {
        return;
    }
    writeLogCounts(log, final);
    if (final) {
        freeLog(log);
    }
}

void dialReverseClientsWith(NetworkService* service, const char* list, const ReverseDialer* dialer,
                            ReverseDiallerLog* log) {
    for (const std::string& item : splitReverseList(list)) {
        if (serviceStopRequested(service)) {
            break;
        }
        dialOne(service, item.c_str(), dialer, log);
    }
}

void* reverseClientThread(void* argument) {
    auto* service = static_cast<TcpReverseService*>(argument);
    runReverseDialler(&service->base, &plainDialer, service->administratorList);
    return nullptr;
}

void runReverseDialler(NetworkService* service, const ReverseDialer* dialer, const char* administratorList) {
    const int period = getConfigInt("ReverseClientsRetryPeriod", 15) & 0xff;
    DialPool* pool = createPool(service, dialer, administratorList, int64_t(period) * 1000);
    if (pool == nullptr) {
        logMessage(3, "Error, no memory for %s: no reverse client is dialled", service->name);
        return;
    }
    pthread_mutex_lock(&pool->mutex);
    // The flag is looked at on every round, also when the period gives no
    // pause at all; otherwise a period of 0 spins past every stop request.
    while (!serviceStopRequested(service)) {
        pthread_mutex_unlock(&pool->mutex);
        // The list is read as a copy each round: clients edit it under the
        // store's lock, never under this one.
        char* list = getConfigString(dialer->listKey, nullptr, false);
        pthread_mutex_lock(&pool->mutex);
        const int64_t now = nowMs();
        updateReverseDialPlan(&pool->plan, list, now);
        free(list);
        const std::vector<ReverseDialEntry> due = takeDueReverseDials(&pool->plan, now);
        pthread_mutex_unlock(&pool->mutex);
        bool failedToStart = false;
        for (const ReverseDialEntry& entry : due) {
            if (failedToStart || !startDial(pool, entry.text)) {
                failedToStart = true;
                pthread_mutex_lock(&pool->mutex);
                finishReverseDial(&pool->plan, entry.text, false, nowMs());
                pthread_mutex_unlock(&pool->mutex);
            }
        }
        writeLogCounts(pool->log, false);
        pthread_mutex_lock(&pool->mutex);
        // Until the next entry is due, a dial ends, or a tick passes (the
        // stop flag and list edits are looked at every tick). After a
        // failed thread start, a tick at least.
        const int64_t next = failedToStart ? INT64_MAX : nextReverseDialDue(&pool->plan);
        const int64_t wait = next - nowMs();
        if (wait > 0 && !serviceStopRequested(service)) {
            const timespec until = monotonicDeadline(long(wait < reverseDialSettings.tickMs ? wait
                                                                                           : reverseDialSettings.tickMs));
            pthread_cond_timedwait(&pool->changed, &pool->mutex, &until);
        }
    }
    // Dials past their resolution end by the stop flag within a quarter
    // second (a TLS handshake, within its own check of the flag); those
    // still resolving are left behind and end on their own.
    pool->stopping = true;
    while (pool->connecting > 0) {
        pthread_cond_wait(&pool->changed, &pool->mutex);
    }
    pthread_mutex_unlock(&pool->mutex);
    writeLogCounts(pool->log, true);
    releasePool(pool);
}
