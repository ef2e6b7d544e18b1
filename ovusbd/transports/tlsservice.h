// "TCP SSL Service" and "TCP SSL Reverse Service": the listener and the
// reverse dialler in their TLS forms. The server is the TLS server on every
// link, the dialled ones included.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "ovusbd/clients/peersource.h"
#include "ovusbd/clients/transport.h"
#include "ovusbd/transports/tlsconfig.h"
#include "ovusbd/transports/tlsconnection.h"

// Most handshakes of one listener in progress at once, so a flood of silent
// peers costs bounded threads. The places are shared among sources
// (peersource.h) by the rule of fairshare.h: while there is room a source
// takes up to its cap, its connections beyond are closed at once; when all
// places are taken, a connection whose source holds less than a fair part
// (the places divided among the sources holding any, its own counted)
// takes the place of the oldest handshake of the source that holds the
// most, and that link is closed. So sources that reopen every connection
// the server drops win no race: they only take from each other. When no
// source holds more than a fair part, a connection whose source holds no
// place yet takes that of the oldest handshake that has stalled for
// kStalledTlsHandshakeMs; with none that old it is closed.
constexpr int kMaxPendingTlsHandshakes = 64;
constexpr int kMaxPendingTlsHandshakesPerSource = 8;
constexpr int64_t kStalledTlsHandshakeMs = 1000;

// One place of the pool.
struct TlsHandshakePlace {
    NetworkConnection* connection;  // null: the place is free
    PeerSource source;
    int64_t startedMs;              // CLOCK_MONOTONIC
};

// The pool's counts for a newcomer of `source` (fairshare.h): the places
// held, the sources holding any (the newcomer's counted), what its source
// holds, and the place of the oldest handshake of the source that holds
// the most other than its own (null when no other holds any).
struct HandshakePoolCounts {
    int held;
    uint32_t sources;
    int ofSource;
    int largestHolds;
    const TlsHandshakePlace* largestOldest;
};
HandshakePoolCounts countHandshakePlaces(const TlsHandshakePlace* places, int count, const PeerSource& source);

struct TlsService {
    NetworkService base;   // first, so a NetworkService* is a TlsService*
    int listenSocket;      // -1 when none; closed by the accept thread as it ends
    TlsSettings settings;  // copies owned by the service
    TlsConfig tls;
    TlsLinkOwner owner;    // what every link of the service points to
    // Handshakes of accepted links run on threads of their own, so one peer
    // that says nothing cannot hold up the accept loop. handshakeMutex
    // guards places, pendingHandshakes and handshakeThreads; handshakeDone
    // is signalled when a thread ends.
    pthread_mutex_t handshakeMutex;
    pthread_cond_t handshakeDone;
    int pendingHandshakes;  // places taken
    int handshakeThreads;   // threads not yet ended, evicted ones included
    TlsHandshakePlace places[kMaxPendingTlsHandshakes];
    // The reverse form: "SSLReverseClients" as it stood when the services
    // listened, the administrator's entries (reverseservice.h).
    char* administratorList;
};

// New services with their operations and a copy of settings; null when
// memory runs out. Freed with freeService after their deinit.
NetworkService* createTlsService(const TlsSettings* settings);
NetworkService* createTlsReverseService(const TlsSettings* settings);

bool tlsServiceListen(NetworkService* service, int* boundPort);
bool tlsReverseServiceConfigure(NetworkService* service, int* boundPort);
void* tlsAcceptThread(void* service);
void* tlsReverseClientThread(void* service);
// One pass over "SSLReverseClients".
void dialTlsReverseClients(NetworkService* service, const char* list);
