/*
 * Builds the TLS listener and the TLS reverse dialler as NetworkService objects that share one
 * TlsService layout, and runs accepted links through a bounded pool of handshake places. The
 * accept thread polls the listening socket, wraps each accepted socket with createTlsConnection
 * and hands it to startHandshake. startHandshake takes a place under handshakeMutex and starts a
 * detached thread that calls addClientConnection. A link whose handshake succeeds claims it
 * through claimHandshake and leaves the pool, while a failed one frees its place when its thread
 * ends. tlsServiceStop waits on handshakeThreads and handshakeDone until every such thread has
 * finished before clearing the stop flag.
 */
#include "ovusbd/transports/tlsservice.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/net_sockets.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ovusbd/base/config.h"
#include "ovusbd/base/fairshare.h"
#include "ovusbd/base/log.h"
#include "ovusbd/base/util.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/transports/reverseservice.h"
#include "ovusbd/transports/tcpservice.h"

namespace {

// Valid only because base is the first member of TlsService and makeService allocates every
// service here as a whole TlsService.
TlsService* tlsService(NetworkService* service) {
    return reinterpret_cast<TlsService*>(service);
}

// Makes negative mbedtls and getaddrinfo codes positive for the "-0x%04x" log formats; e.g. -76
// becomes 76 and prints as -0x004c.
int magnitude(int code) {
    return code < 0 ? -code : code;
}

// Null stays null, so an unset optional path stays unset in the service's copy.
char* copyText(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

// calloc zeroes the places, the counters and administratorList, so they all start empty. The three
// path strings are duplicated, so the service owns its own copies. Timeouts of zero or less fall
// back to the defaults. owner points into the service itself, so the service must outlive every
// link built from it. claimHandshake starts null, and only createTlsService sets it.
NetworkService* makeService(const TlsSettings* settings, const char* name) {
    auto* service = static_cast<TlsService*>(calloc(1, sizeof(TlsService)));
    if (service == nullptr) {
        return nullptr;
    }
    service->settings = *settings;
    service->settings.certPath = copyText(settings->certPath);
    service->settings.caPath = copyText(settings->caPath);
    service->settings.crlPath = copyText(settings->crlPath);
    if (service->settings.handshakeTimeoutMs <= 0) {
        service->settings.handshakeTimeoutMs = kTlsHandshakeTimeoutMs;
    }
    if (service->settings.firstByteTimeoutMs <= 0) {
        service->settings.firstByteTimeoutMs = kTlsFirstByteTimeoutMs;
    }
    service->listenSocket = -1;
    service->owner = {&service->tls, &service->settings, &service->base.stopFlag, nullptr, service};
    pthread_mutex_init(&service->handshakeMutex, nullptr);
    pthread_cond_init(&service->handshakeDone, nullptr);
    // snprintf truncates a name longer than base.name and always terminates it.
    snprintf(service->base.name, sizeof service->base.name, "%s", name);
    return &service->base;
}

// deinit: what the service object itself holds beyond the TLS objects.
void tlsServiceDeinit(NetworkService* base) {
    // Destroys handshakeMutex and handshakeDone, so it must come after tlsServiceStop has waited
    // out every handshake thread. The path pointers are nulled so a repeated deinit frees nothing
    // twice.
    TlsService* service = tlsService(base);
    releaseTlsConfig(&service->tls);
    free(const_cast<char*>(service->settings.certPath));
    free(const_cast<char*>(service->settings.caPath));
    free(const_cast<char*>(service->settings.crlPath));
    service->settings.certPath = service->settings.caPath = service->settings.crlPath = nullptr;
    pthread_mutex_destroy(&service->handshakeMutex);
    pthread_cond_destroy(&service->handshakeDone);
    free(service->administratorList);
    service->administratorList = nullptr;
}

// Closes the listening socket if the accept thread has not already done so, leaving -1 so no later
// close repeats it. It also drops the TLS configuration. The settings copies and the
// synchronisation objects are left for deinit.
void releaseTlsService(NetworkService* base) {
    TlsService* service = tlsService(base);
    if (service->listenSocket >= 0) {
        close(service->listenSocket);
        service->listenSocket = -1;
    }
    releaseTlsConfig(&service->tls);
}

// threadRunning records whether pthread_create succeeded, and tlsServiceStop joins only in that
// case. A failure is logged with the code pthread_create returns, not with errno.
void startThread(NetworkService* service, void* (*routine)(void*)) {
    int rc = pthread_create(&service->thread, nullptr, routine, service);
    service->threadRunning = rc == 0;
    if (rc != 0) {
        logMessage(3, "Error %d starting %s, %s", rc, service->name, strerror(rc));
    }
}

void tlsServiceStart(NetworkService* service) {
    startThread(service, tlsAcceptThread);
}

void tlsReverseServiceStart(NetworkService* service) {
    startThread(service, tlsReverseClientThread);
}

// Stop flag, join the service thread, then wait for the handshakes it left
// running: each sees the flag within a quarter second.
void tlsServiceStop(NetworkService* base, int) {
    TlsService* service = tlsService(base);
    // The flag is set first so that the accept loop, which polls every second, and each handshake
    // wait see it. It is cleared only after every handshake thread has signalled handshakeDone, so
    // the service can be started again.
    setServiceStopFlag(base, 1);
    if (base->threadRunning) {
        pthread_join(base->thread, nullptr);
        base->threadRunning = false;
    }
    pthread_mutex_lock(&service->handshakeMutex);
    // handshakeThreads counts a thread from takeHandshakePlace until endHandshakeThread, evicted
    // ones included, so a zero here means no thread still touches the service.
    while (service->handshakeThreads > 0) {
        pthread_cond_wait(&service->handshakeDone, &service->handshakeMutex);
    }
    pthread_mutex_unlock(&service->handshakeMutex);
    setServiceStopFlag(base, 0);
}

// Holds everything a detached handshake thread needs. startHandshake allocates it on the heap and
// the thread frees it.
struct PendingLink {
    TlsService* service;
    NetworkConnection* connection;
    sockaddr_storage peer;
    PeerSource source;
};

// E.g. 3 s and 250,000,000 ns give 3250 ms. The clock is monotonic, so a change of wall-clock time
// cannot make a handshake look stalled.
int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Under handshakeMutex: frees the place of connection; false when it has
// none (it was given to another handshake).
bool freePlaceOf(TlsService* service, NetworkConnection* connection) {
    // A place is found by pointer identity, so the connection must not be freed before its place
    // is released. pendingHandshakes is decremented only on a match, which keeps it equal to the
    // number of taken places.
    for (TlsHandshakePlace& place : service->places) {
        if (place.connection == connection) {
            place.connection = nullptr;
            service->pendingHandshakes--;
            return true;
        }
    }
    return false;
}

// A handshake that succeeded leaves the pool, unless its place was given
// away (its link is closed then, and it must not become a client).
bool claimHandshake(const TlsLinkOwner* owner, NetworkConnection* connection) {
    // Called by the link once its handshake succeeds. A false answer means takeHandshakePlace has
    // already closed the link and given its place to a newcomer.
    auto* service = static_cast<TlsService*>(owner->service);
    pthread_mutex_lock(&service->handshakeMutex);
    const bool claimed = freePlaceOf(service, connection);
    pthread_mutex_unlock(&service->handshakeMutex);
    return claimed;
}

enum class Refusal { None, Pool, Source };

// Under handshakeMutex. Takes a place for a handshake of the source: a free
// one, or, when all are taken, the one fairshare.h lets it have (whose
// link is closed and whose source goes to *evictedSource).
Refusal takeHandshakePlace(TlsService* service, NetworkConnection* connection, const PeerSource& source,
                           bool* evicted, PeerSource* evictedSource) {
    // The fairshare.h verdict is fed the pool as seen from the newcomer's source: what that source
    // holds, what the largest other source holds, and the count of sources including the
    // newcomer's own. It asks for one place.
    const HandshakePoolCounts counts = countHandshakePlaces(service->places, kMaxPendingTlsHandshakes, source);
    ShareState share{};
    share.capacity = kMaxPendingTlsHandshakes;
    share.used = uint64_t(counts.held);
    share.holders = counts.sources;
    share.claimantHolds = uint64_t(counts.ofSource);
    share.largestHolds = uint64_t(counts.largestHolds);
    share.cap = kMaxPendingTlsHandshakesPerSource;
    share.asking = 1;
    const ShareVerdict verdict = judgeShare(share);
    const int64_t now = monotonicMs();
    TlsHandshakePlace* chosen = nullptr;
    // On Take the first free place is used and the count of taken places grows. The other two
    // branches reuse a taken place and leave the count as it is.
    if (verdict == ShareVerdict::Take) {
        for (TlsHandshakePlace& place : service->places) {
            if (place.connection == nullptr) {
                chosen = &place;
                break;
            }
        }
        service->pendingHandshakes++;
    } else if (verdict == ShareVerdict::TakeFromLargest) {
        // Turns the const pointer held in the counts back into the same element of places, now
        // mutable.
        chosen = &service->places[counts.largestOldest - service->places];
    } else if (counts.held < kMaxPendingTlsHandshakes) {
        return Refusal::Source;
    } else if (counts.ofSource == 0) {
        const int64_t stalledMs =
            service->settings.stalledHandshakeMs > 0 ? service->settings.stalledHandshakeMs : kStalledTlsHandshakeMs;
        for (TlsHandshakePlace& place : service->places) {
            if (place.connection != nullptr && now - place.startedMs >= stalledMs &&
                (chosen == nullptr || place.startedMs < chosen->startedMs)) {
                chosen = &place;
            }
        }
    }
    // Null here covers a full pool where nothing could be displaced, including the case where the
    // newcomer's source already holds places.
    if (chosen == nullptr) {
        return Refusal::Pool;
    }
    if (chosen->connection != nullptr) {
        // Closing only wakes its handshake, which fails and lets the link go
        // on its own thread.
        chosen->connection->close(chosen->connection);
        *evicted = true;
        *evictedSource = chosen->source;
    }
    *chosen = {connection, source, now};
    // Counted here, under the mutex, so tlsServiceStop waits for this thread even before it has
    // been created. startHandshake gives the count back through endHandshakeThread when
    // pthread_create fails.
    service->handshakeThreads++;
    return Refusal::None;
}

// Releases the place only when a connection is given, which happens for a thread that never
// started. It then counts one thread fewer, and the broadcast wakes tlsServiceStop so it checks
// the count again.
void endHandshakeThread(TlsService* service, NetworkConnection* connection) {
    pthread_mutex_lock(&service->handshakeMutex);
    if (connection != nullptr) {
        freePlaceOf(service, connection);
    }
    service->handshakeThreads--;
    pthread_cond_broadcast(&service->handshakeDone);
    pthread_mutex_unlock(&service->handshakeMutex);
}

void* handshakeThread(void* argument) {
    auto* pending = static_cast<PendingLink*>(argument);
    TlsService* service = pending->service;
    NetworkConnection* connection = pending->connection;
    if (!addClientConnection(connection, reinterpret_cast<sockaddr*>(&pending->peer))) {
        // Out of the pool before the link is freed: its pointer is the key.
        pthread_mutex_lock(&service->handshakeMutex);
        freePlaceOf(service, connection);
        pthread_mutex_unlock(&service->handshakeMutex);
        discardConnection(connection);
    }
    // Freed only after service and connection have been copied out of it above.
    free(pending);
    // A link that became a client left the pool when it claimed its
    // handshake.
    endHandshakeThread(service, nullptr);
    return nullptr;
}

// Hands an accepted link to a handshake thread of its own. False when none
// could be started; the caller then discards the link.
bool startHandshake(TlsService* service, NetworkConnection* connection, const sockaddr_storage& peer) {
    // The source is derived before the lock is taken, so both the pool and the log lines can use
    // it.
    const PeerSource source = peerSourceOf(reinterpret_cast<const sockaddr*>(&peer));
    bool evicted = false;
    PeerSource evictedSource{};
    pthread_mutex_lock(&service->handshakeMutex);
    const Refusal refusal = takeHandshakePlace(service, connection, source, &evicted, &evictedSource);
    pthread_mutex_unlock(&service->handshakeMutex);
    // The pool is full and nothing could be displaced; the caller discards the link.
    if (refusal == Refusal::Pool) {
        logPeerMessage(source, 4, "Warning, %d SSL handshakes in progress, new client dropped", kMaxPendingTlsHandshakes);
        return false;
    }
    if (refusal == Refusal::Source) {
        char text[64];
        formatPeerSource(source, text, sizeof text);
        logPeerMessage(source, 4, "Warning, %d SSL handshakes in progress from %s, new client dropped",
                       kMaxPendingTlsHandshakesPerSource, text);
        return false;
    }
    // The evicted link was already closed under the mutex; only its log line is written here,
    // outside the lock.
    if (evicted) {
        char text[64];
        formatPeerSource(evictedSource, text, sizeof text);
        logPeerMessage(evictedSource, 4,
                       "Warning, %d SSL handshakes in progress, the oldest one (from %s) dropped for a new client",
                       kMaxPendingTlsHandshakes, text);
    }
    // The thread is detached, so nothing joins it; its end is seen only through handshakeThreads
    // and handshakeDone.
    auto* pending = static_cast<PendingLink*>(malloc(sizeof(PendingLink)));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // rc starts as ENOMEM, so a failed malloc is logged and handled the same way as a failed
    // pthread_create.
    int rc = ENOMEM;
    if (pending != nullptr) {
        *pending = {service, connection, peer, source};
        rc = pthread_create(&thread, &attributes, handshakeThread, pending);
    }
    pthread_attr_destroy(&attributes);
    if (rc == 0) {
        return true;
    }
    logPeerMessage(source, 3, "Error %d starting an SSL handshake, %s", rc, strerror(rc));
    free(pending);
    // Gives back the place and the thread count taken under the mutex, since no thread will
    // release them.
    endHandshakeThread(service, connection);
    return false;
}

// No error pointer is passed, so a failure here carries no errno back. The link send timeout is
// multiplied by 1000 to give milliseconds.
NetworkConnection* wrapDialled(NetworkService* service, int socket) {
    return createTlsConnection(socket, &tlsService(service)->owner, linkSendTimeout() * 1000);
}

// Holds the configuration names, the default port 7572 and the log label that the reverse dialler
// uses for TLS, with wrapDialled turning each dialled socket into a TLS link.
const ReverseDialer tlsDialer = {"SSLReverseClients", "SSLReverseClientsPort", 7572, "reverse SSL client",
                                 wrapDialled};

} // namespace

// For each source that holds places, counts how many it holds and finds its oldest handshake,
// scanning from that source's first place. Every source except the newcomer's competes for the
// largestHolds slot.
HandshakePoolCounts countHandshakePlaces(const TlsHandshakePlace* places, int count, const PeerSource& source) {
    HandshakePoolCounts counts{0, 0, 0, 0, nullptr};
    for (int i = 0; i < count; i++) {
        if (places[i].connection == nullptr) {
            continue;
        }
        counts.held++;
        // The first place of each source counts its source: its count and
        // oldest place.
        bool seen = false;
        // A source already seen at an earlier place was counted then, so it is skipped here.
        for (int j = 0; j < i && !seen; j++) {
            seen = places[j].connection != nullptr && samePeerSource(places[j].source, places[i].source);
        }
        if (seen) {
            continue;
        }
        counts.sources++;
        int ofThis = 0;
        const TlsHandshakePlace* oldest = nullptr;
        // Starting at i is enough: the scan above found no earlier place of this source.
        for (int j = i; j < count; j++) {
            if (places[j].connection != nullptr && samePeerSource(places[j].source, places[i].source)) {
                ofThis++;
                if (oldest == nullptr || places[j].startedMs < oldest->startedMs) {
                    oldest = &places[j];
                }
            }
        }
        // The newcomer's own source is never a candidate for largest, so a newcomer is never told
        // to take a place from its own source.
        if (samePeerSource(places[i].source, source)) {
            counts.ofSource = ofThis;
        } else if (ofThis > counts.largestHolds ||
                   (ofThis == counts.largestHolds && oldest->startedMs < counts.largestOldest->startedMs)) {
            // ofThis is at least 1 here, so the tie test runs only after largestOldest has been
            // set. A tie goes to the source whose oldest handshake started earlier.
            counts.largestHolds = ofThis;
            counts.largestOldest = oldest;
        }
    }
    // The newcomer's source counts as a holder even when it holds nothing yet. E.g. places A@10,
    // B@5, A@3 with a newcomer from C give held 3, sources 3, ofSource 0, largestHolds 2 and
    // largestOldest A@3.
    if (counts.ofSource == 0) {
        counts.sources++;
    }
    return counts;
}

NetworkService* createTlsService(const TlsSettings* settings) {
    NetworkService* service = makeService(settings, "TCP SSL Service");
    if (service != nullptr) {
        // Its links come through the handshake pool; the dialled ones do not.
        tlsService(service)->owner.claimHandshake = claimHandshake;
        service->deinit = tlsServiceDeinit;
        service->listen = tlsServiceListen;
        service->start = tlsServiceStart;
        service->stop = tlsServiceStop;
        service->release = releaseTlsService;
    }
    return service;
}

// The reverse form leaves claimHandshake null, so its dialled links never touch the pool. Its
// listen step only reads configuration and binds no socket.
NetworkService* createTlsReverseService(const TlsSettings* settings) {
    NetworkService* service = makeService(settings, "TCP SSL Reverse Service");
    if (service != nullptr) {
        service->deinit = tlsServiceDeinit;
        service->listen = tlsReverseServiceConfigure;
        service->start = tlsReverseServiceStart;
        service->stop = tlsServiceStop;
        service->release = releaseTlsService;
    }
    return service;
}

// Reads the administrator's list afresh on each call and frees the previous copy. The result
// reflects only loadTlsConfig.
bool tlsReverseServiceConfigure(NetworkService* base, int*) {
    TlsService* service = tlsService(base);
    free(service->administratorList);
    service->administratorList = readAdministratorReverseList(&tlsDialer);
    return loadTlsConfig(&service->tls, &service->settings);
}

bool tlsServiceListen(NetworkService* base, int* boundPort) {
    TlsService* service = tlsService(base);
    // The TLS configuration is loaded before anything is bound, so a configuration that fails to
    // load leaves no socket open.
    if (!loadTlsConfig(&service->tls, &service->settings)) {
        return false;
    }
    // "SSLPort" defaults to 7574. A null "NetworkInterface" together with AI_PASSIVE makes
    // getaddrinfo return wildcard addresses.
    const int port = getConfigInt("SSLPort", 7574);
    char* host = getConfigString("NetworkInterface", nullptr, true);
    char portText[16];
    snprintf(portText, sizeof portText, "%d", port);

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, portText, &hints, &results) != 0 || results == nullptr) {
        free(host);
        return false;
    }
    // Starts at the first IPv6 result when there is one, so the IPv6 wildcard is bound on a
    // dual-stack host. Results listed before it are not tried.
    addrinfo* first = results;
    for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6) {
            first = ai;
            break;
        }
    }
    char text[256];
    // Each candidate is turned back into numeric text for mbedtls_net_bind, which binds and
    // listens. The first one that binds wins and ends the loop.
    for (addrinfo* ai = first; ai != nullptr; ai = ai->ai_next) {
        char numericHost[256];
        char numericPort[33];
        int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, numericHost, sizeof numericHost, numericPort,
                             sizeof numericPort, NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            logMessage(3, "Error -0x%04x calling getnameinfo for ssl, %s", magnitude(rc), gai_strerror(rc));
            continue;
        }
        mbedtls_net_context listening;
        mbedtls_net_init(&listening);
        rc = mbedtls_net_bind(&listening, numericHost, numericPort, MBEDTLS_NET_PROTO_TCP);
        if (rc != 0) {
            logMessage(3, "Error -0x%04x calling mbedtls_net_bind for ssl, %s", magnitude(rc),
                       tlsErrorText(rc, text, sizeof text));
            mbedtls_net_free(&listening);
            continue;
        }
        // Scripts run through fork and exec: the listening socket stays ours.
        fcntl(listening.fd, F_SETFD, FD_CLOEXEC);
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        *boundPort = port;
        // getsockname reports the real port, so a configured port of 0 gives the one the kernel
        // chose. If getsockname fails, the configured port stands.
        if (getsockname(listening.fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
            *boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        }
        service->listenSocket = listening.fd;
        // When a specific interface is configured, the bound address is logged, falling back to
        // the numeric host when it cannot be formatted.
        if (host != nullptr) {
            char boundHost[NI_MAXHOST];
            if (formatSocketAddress(reinterpret_cast<sockaddr*>(&bound), boundHost, sizeof boundHost) == nullptr) {
                snprintf(boundHost, sizeof boundHost, "%s", numericHost);
            }
            logMessage(6, "Listening on %s at TCP SSL port %d %s", boundHost, *boundPort, "");
        } else {
            logMessage(6, "Listening on %s at TCP SSL port %d %s", "all network interfaces", *boundPort,
                       ai->ai_family == AF_INET6 ? "(IPv6 dual-stack)" : "");
        }
        break;
    }
    freeaddrinfo(results);
    free(host);
    // True only when some candidate bound; each failure has already been logged.
    return service->listenSocket >= 0;
}

// Polls with a 1 s timeout so the stop flag is checked at least once a second. accept4 sets
// close-on-exec on each accepted socket at once.
void* tlsAcceptThread(void* argument) {
    TlsService* service = tlsService(static_cast<NetworkService*>(argument));
    char text[256];
    while (!serviceStopRequested(&service->base)) {
        pollfd readable{service->listenSocket, POLLIN, 0};
        int ready = poll(&readable, 1, 1000);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        if (ready < 0) {
            logMessage(3, "Error %d selecting server SSL socket, %s", errno, strerror(errno));
            break;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int s = accept4(service->listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (s < 0) {
            const int error = errno;
            // EAGAIN and EINTR go straight back to the poll without a log line.
            if (error == EAGAIN || error == EINTR) {
                continue;
            }
            logMessage(3, "Error -x%04x accepting a new SSL socket, %s", magnitude(MBEDTLS_ERR_NET_ACCEPT_FAILED),
                       tlsErrorText(MBEDTLS_ERR_NET_ACCEPT_FAILED, text, sizeof text));
            // Out of descriptors the waiting connection keeps the socket
            // readable: pause instead of spinning.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Waits up to 1 s in 100 ms steps while still honouring a stop request.
                for (int step = 0; step < 10 && !serviceStopRequested(&service->base); step++) {
                    sleepMilliseconds(100);
                }
            }
            continue;
        }
        int error = 0;
        // On failure the socket stays open and error holds a negative errno, which is why close(s)
        // and -error follow.
        NetworkConnection* connection = createTlsConnection(s, &service->owner, linkSendTimeout() * 1000, &error);
        if (connection == nullptr) {
            char peerText[64];
            const PeerSource source = peerSourceOf(reinterpret_cast<sockaddr*>(&peer));
            formatPeerSource(source, peerText, sizeof peerText);
            logPeerMessage(source, 3, "Error %d making an SSL link for %s, %s", -error, peerText, strerror(-error));
            close(s);
            continue;
        }
        // startHandshake has already logged any refusal; the link is discarded without a
        // handshake.
        if (!startHandshake(service, connection, peer)) {
            discardConnection(connection);
        }
    }
    // The accept thread closes the listening socket itself and leaves -1, so releaseTlsService
    // does not close it again.
    shutdown(service->listenSocket, SHUT_RDWR);
    close(service->listenSocket);
    service->listenSocket = -1;
    return nullptr;
}

// Runs the shared reverse dialler with the TLS dialer and the list captured by
// tlsReverseServiceConfigure.
void* tlsReverseClientThread(void* argument) {
    TlsService* service = tlsService(static_cast<NetworkService*>(argument));
    runReverseDialler(&service->base, &tlsDialer, service->administratorList);
    return nullptr;
}

// Makes one pass over list, wrapping each dialled socket as a TLS link.
void dialTlsReverseClients(NetworkService* service, const char* list) {
    dialReverseClientsWith(service, list, &tlsDialer);
}
