/*
 * Runs the rendezvous client as a NetworkService and turns each punched socket into a client
 * connection. createTrovixService picks the plain or the TLS form by filling in the service
 * operations; listen seeds the generator and sets up the identity, start launches the rendezvous
 * client under stateMutex with hooks that point back at the service, and stop joins it under the
 * same mutex. Each punched socket reaches acceptPeer through the new-peer hook on the client's
 * threads, which builds a peer link, runs its session, wraps the link in a plain or TLS connection
 * and passes that to addClientConnection. Every connection operation forwards to the peer link,
 * and the TLS session does its I/O through peerSend, peerReceive and peerWait.
 */
#include "ovusbd/trovix/trovixservice.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/base/config.h"
#include "ovusbd/base/coresettings.h"
#include "ovusbd/base/log.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/protocol/message.h"
#include "ovusbd/protocol/servermessages.h"
#include "ovusbd/transports/tcpservice.h"
#include "ovusbd/trovix/trovixsettings.h"

namespace {

const char kDefaultRendezvousHost[] = "rv.trovix.net";

// Valid because base is the first member of TrovixService, so the service pointer and &base share
// an address.
TrovixService* trovix(NetworkService* service) { return reinterpret_cast<TrovixService*>(service); }

// The service acts on none of the server's notices or link changes; only newPeer does work.
void ignoreNotice(void*, const char*, const char*) {}
void ignoreLink(void*) {}

// Nothing is broadcast when the message cannot be built.
void broadcastServerInfo() {
    MessageHeader* info = buildServerInfoMessage();
    if (info != nullptr) broadcastMessage(info);
}

// Same layout rule: base comes first in TrovixPlainConnection.
TrovixPeerContext* plainPeer(NetworkConnection* connection) {
    return reinterpret_cast<TrovixPlainConnection*>(connection)->peer;
}

// A peer link has no no-delay switch to set, so this reports success; the TLS form uses it too.
int plainSetNoDelay(NetworkConnection*) { return 0; }
bool plainHandshake(NetworkConnection*) { return true; }
void plainClose(NetworkConnection* connection) { closeTrovixPeer(plainPeer(connection)); }
int plainRead(NetworkConnection* connection, void* buffer, size_t length) {
    return trovixPeerRead(plainPeer(connection), buffer, length);
}
int plainWrite(NetworkConnection* connection, const void* buffer, size_t length) {
    return trovixPeerWrite(plainPeer(connection), buffer, length);
}
// Releases only the peer link; the connection's own memory is freed by whoever holds it, as
// acceptPeer does after destroy.
void plainDestroy(NetworkConnection* connection) {
    auto* plain = reinterpret_cast<TrovixPlainConnection*>(connection);
    releaseTrovixPeer(plain->peer);
    plain->peer = nullptr;
}

// The caller's buffer must hold a whole sockaddr_storage, or it gets EINVAL and -1; the full
// storage is copied and its size reported, whatever the address family.
int plainLocalAddress(NetworkConnection* connection, sockaddr* address, socklen_t* length) {
    if (*length < socklen_t(sizeof(sockaddr_storage))) {
        errno = EINVAL;
        return -1;
    }
    memcpy(address, &plainPeer(connection)->localAddress, sizeof(sockaddr_storage));
    *length = sizeof(sockaddr_storage);
    return 0;
}

TrovixTlsConnection* tlsLink(NetworkConnection* connection) {
    return reinterpret_cast<TrovixTlsConnection*>(connection);
}

// The session's transport: the peer link, whose writes queue one packet
// each, or wait for the peer's acknowledgements outside the session's
// mutex, and whose reads wait on the received packets.
int peerSend(void* context, const unsigned char* data, size_t length) {
    const int rc = trovixPeerWriteNow(static_cast<TrovixPeerContext*>(context), data, length);
    return rc == 0 ? -EPIPE : rc;  // no peer any more: never a success
}
int peerReceive(void* context, unsigned char* data, size_t length) {
    return trovixPeerReadNow(static_cast<TrovixPeerContext*>(context), data, length);
}
// Picks the writable or readable wait by direction and passes the time-out through unchanged.
int peerWait(void* context, bool forWrite, int timeoutMs) {
    auto* peer = static_cast<TrovixPeerContext*>(context);
    return forWrite ? trovixPeerWaitWritable(peer, timeoutMs) : trovixPeerWaitReadable(peer, timeoutMs);
}

// Gives read and write callers both forms of the error: -EPIPE in sets errno to EPIPE and returns
// -EPIPE.
int failWith(int negativeErrno) {
    errno = -negativeErrno;
    return negativeErrno;
}

// Only a session result of 0 counts as success; the wait is bounded by tlsHandshakeMs (15000 by
// default).
bool tlsHandshake(NetworkConnection* connection) {
    TrovixTlsConnection* c = tlsLink(connection);
    // Read at every handshake: a change takes effect for the next client.
    const bool require = getConfigBool("SSLUseClientCerts", "0");
    const bool ok = tlsSessionHandshake(&c->session, &c->service->tls.config, require, trovixSettings.tlsHandshakeMs,
                                        c->stopFlag) == 0;
    // The flag belongs to the rendezvous client, which a switch-off frees
    // while this link stays up.
    c->stopFlag = nullptr;
    return ok;
}
int tlsRead(NetworkConnection* connection, void* buffer, size_t length) {
    const int rc = tlsSessionRead(&tlsLink(connection)->session, buffer, length);
    return rc < 0 ? failWith(rc) : rc;
}
// Uses the per-link send time-out set in acceptPeer, so a write stuck on unacknowledged data gives
// up after that many milliseconds.
int tlsWrite(NetworkConnection* connection, const void* buffer, size_t length) {
    TrovixTlsConnection* c = tlsLink(connection);
    const int rc = tlsSessionWrite(&c->session, buffer, length, c->peer->sendTimeoutMs);
    return rc < 0 ? failWith(rc) : rc;
}
void tlsClose(NetworkConnection* connection) { closeTrovixPeer(tlsLink(connection)->peer); }
// The session is freed before the peer, since its transport takes the peer as context and must not
// reach a released link.
void tlsDestroy(NetworkConnection* connection) {
    TrovixTlsConnection* c = tlsLink(connection);
    tlsSessionFree(&c->session);
    releaseTrovixPeer(c->peer);
    c->peer = nullptr;
}
int tlsLocalAddress(NetworkConnection* connection, sockaddr* address, socklen_t* length) {
    if (*length < socklen_t(sizeof(sockaddr_storage))) {
        errno = EINVAL;
        return -1;
    }
    memcpy(address, &tlsLink(connection)->peer->localAddress, sizeof(sockaddr_storage));
    *length = sizeof(sockaddr_storage);
    return 0;
}

// Runs the session over the punched socket and hands the connection to the
// client code; on any failure everything is closed and freed here.
void acceptPeer(TrovixService* s, TrovixContext* context, const TrovixPunchedPeer* punched) {
    TrovixPeerContext* peer = createTrovixPeer(punched->socket, punched->peerAddress, punched->localAddress,
                                               punched->peerId, punched->peerMode);
    if (peer == nullptr) return;
    // Frames travel one per packet, TLS records one per packet.
    peer->packetLimit = s->tlsForm ? kTrovixTlsPacketLimit : kFramePrefixSize + kMaxFrameLength;
    // linkSendTimeout is in seconds; the peer link counts milliseconds.
    peer->sendTimeoutMs = linkSendTimeout() * 1000;
    // Passing the client's stop flag lets a stop end this set-up early instead of waiting for the
    // session to finish.
    if (!trovixPeerSession(peer, &context->stop)) {
        // A remote client can fail its set-up punch after punch: counted
        // per source like every line a peer causes.
        logPeerMessage(peerSourceOf(reinterpret_cast<const sockaddr*>(&peer->peerAddress)), 6, "%s", peer->errorText);
        releaseTrovixPeer(peer);
        return;
    }
    // The TLS form also gets the stop flag, which tlsHandshake drops once the handshake is over.
    NetworkConnection* connection = s->tlsForm ? createTrovixTlsConnection(peer, s, &context->stop)
                                               : createTrovixPlainConnection(peer);
    if (connection == nullptr) {
        releaseTrovixPeer(peer);
        return;
    }
    // On refusal destroy releases the peer link, so only the connection's memory is left to free
    // here.
    if (!addClientConnection(connection, reinterpret_cast<const sockaddr*>(&peer->peerAddress))) {
        connection->close(connection);
        connection->destroy(connection);
        free(connection);
    }
}

} // namespace

// calloc leaves rendezvous null and randomMade and tlsForm false; only the TLS form also loads and
// frees a TLS configuration in listen and release.
NetworkService* createTrovixService(const TlsSettings* tls) {
    auto* s = static_cast<TrovixService*>(calloc(1, sizeof(TrovixService)));
    if (s == nullptr) return nullptr;
    s->base.start = trovixServiceStart;
    s->base.stop = trovixServiceStop;
    s->base.deinit = trovixServiceDeinit;
    if (tls != nullptr) {
        s->tlsForm = true;
        s->tlsSettings = *tls;
        s->base.listen = trovixServicePrepare;
        s->base.release = trovixServiceRelease;
        strcpy(s->base.name, "Trovix SSL Service");
    } else {
        s->base.listen = trovixPlainServicePrepare;
        s->base.release = trovixPlainServiceRelease;
        strcpy(s->base.name, "Trovix Service");
    }
    pthread_mutex_init(&s->stateMutex, nullptr);
    return &s->base;
}

// Seeding is tried once per made generator: randomMade is set even when it fails, so a later
// listen does not retry before release. The identity is set up either way and the result is
// whether the generator is seeded.
bool trovixPlainServicePrepare(NetworkService* service, int*) {
    TrovixService* s = trovix(service);
    if (!s->randomMade) {
        const int rc = seedTrovixRandom(&s->random);
        s->randomMade = true;
        if (rc != 0) logMessage(6, "Error %d initializing entropy", rc);
    }
    setUpTrovixIdentity(&s->identity, &s->random);
    return s->random.seeded;
}

// A seed failure fails only the listen that tried it; a later listen finds randomMade set and goes
// on to the TLS configuration, whose load decides the result.
bool trovixServicePrepare(NetworkService* service, int*) {
    TrovixService* s = trovix(service);
    if (!s->randomMade) {
        const int rc = seedTrovixRandom(&s->random);
        s->randomMade = true;
        if (rc != 0) {
            logMessage(6, "Error %d initializing entropy", rc);
            return false;
        }
    }
    setUpTrovixIdentity(&s->identity, &s->random);
    return loadTlsConfig(&s->tls, &s->tlsSettings);
}

// Frees the TLS configuration, then the generator shared with the plain form.
void trovixServiceRelease(NetworkService* service) {
    releaseTlsConfig(&trovix(service)->tls);
    trovixPlainServiceRelease(service);
}

// Does nothing when the Trovix setting is off or a client already runs, so a repeated start is
// harmless.
void trovixServiceStart(NetworkService* service) {
    if (!getConfigBool("Trovix", "0")) return;
    TrovixService* s = trovix(service);
    pthread_mutex_lock(&s->stateMutex);
    if (s->rendezvous != nullptr) {
        pthread_mutex_unlock(&s->stateMutex);
        return;
    }
    // Without a PIN the registration would carry four zero bytes, which
    // anyone can guess: the PIN is drawn again now (the random source may
    // answer by now), and without one no rendezvous client starts.
    if (!s->identity.hasPin) {
        setUpTrovixIdentity(&s->identity, &s->random);
    }
    if (!s->identity.hasPin) {
        pthread_mutex_unlock(&s->stateMutex);
        logMessage(3, "Error, no Trovix PIN: the rendezvous client does not start");
        return;
    }
    logTrovixIdentity();
    // Both texts come back allocated and are freed once the client has been started with them.
    char* host = getConfigString("TrovixHostname", kDefaultRendezvousHost, true);
    char* port = getConfigString("TrovixPort", "443", true);
    TrovixHooks hooks{};
    hooks.arg = s;
    hooks.serverNotice = ignoreNotice;
    hooks.linkUp = ignoreLink;
    hooks.linkDown = ignoreLink;
    hooks.newPeer = s->tlsForm ? acceptTrovixPeer : acceptTrovixPlainPeer;
    hooks.serial = coreSettings().serverSerial;
    s->rendezvous = startTrovixRendezvous(host, port, s->identity.id, s->identity.pin, &s->random, hooks);
    free(host);
    free(port);
    const bool started = s->rendezvous != nullptr;
    pthread_mutex_unlock(&s->stateMutex);
    // Broadcast after unlocking, so message sending never runs under stateMutex.
    if (started) broadcastServerInfo();
}

// The pointer is cleared and the thread joined under the lock, so a start waits until the old
// client has fully ended; nothing is broadcast when no client ran or flag is 0.
void trovixServiceStop(NetworkService* service, int flag) {
    TrovixService* s = trovix(service);
    pthread_mutex_lock(&s->stateMutex);
    TrovixContext* context = s->rendezvous;
    s->rendezvous = nullptr;
    if (context != nullptr) stopTrovixRendezvous(context);
    pthread_mutex_unlock(&s->stateMutex);
    if (context != nullptr && flag != 0) broadcastServerInfo();
}

// Takes the lock, so it waits while a stop is joining and then reports false.
bool trovixServiceRunning(NetworkService* service) {
    TrovixService* s = trovix(service);
    pthread_mutex_lock(&s->stateMutex);
    const bool running = s->rendezvous != nullptr;
    pthread_mutex_unlock(&s->stateMutex);
    return running;
}

// Clears randomMade, so a second release does nothing and the next listen seeds again.
void trovixPlainServiceRelease(NetworkService* service) {
    TrovixService* s = trovix(service);
    if (s->randomMade) {
        freeTrovixRandom(&s->random);
        s->randomMade = false;
    }
}

// Releases by form, as listen prepared, then destroys the mutex; no operation of this service may
// run afterwards.
void trovixServiceDeinit(NetworkService* service) {
    // A client still running here means stop was never called: end it, so
    // no thread outlives the service object.
    trovixServiceStop(service, 0);
    if (trovix(service)->tlsForm) {
        trovixServiceRelease(service);
    } else {
        trovixPlainServiceRelease(service);
    }
    pthread_mutex_destroy(&trovix(service)->stateMutex);
}

// Both hooks do the same; the plain or TLS choice is made in acceptPeer from tlsForm.
void acceptTrovixPlainPeer(void* arg, TrovixContext* context, const TrovixPunchedPeer* punched) {
    acceptPeer(static_cast<TrovixService*>(arg), context, punched);
}

void acceptTrovixPeer(void* arg, TrovixContext* context, const TrovixPunchedPeer* punched) {
    acceptPeer(static_cast<TrovixService*>(arg), context, punched);
}

// The session's transport carries the peer as its context, so every record goes through the peer
// link's packet calls.
NetworkConnection* createTrovixTlsConnection(TrovixPeerContext* peer, TrovixService* service,
                                             const uint8_t* stopFlag) {
    auto* c = static_cast<TrovixTlsConnection*>(calloc(1, sizeof(TrovixTlsConnection)));
    if (c == nullptr) return nullptr;
    c->base.setNoDelay = plainSetNoDelay;
    c->base.close = tlsClose;
    c->base.getLocalAddress = tlsLocalAddress;
    c->base.handshake = tlsHandshake;
    c->base.read = tlsRead;
    c->base.write = tlsWrite;
    c->base.destroy = tlsDestroy;
    c->service = service;
    c->peer = peer;
    c->stopFlag = stopFlag;
    const TlsTransport transport = {peer, peerSend, peerReceive, peerWait};
    tlsSessionInit(&c->session, &transport);
    // The handshake's lines are counted per source, as on the TLS listener.
    const PeerSource source = peerSourceOf(reinterpret_cast<const sockaddr*>(&peer->peerAddress));
    tlsSessionSetPeer(&c->session, &source, 0);
    return &c->base;
}

// Every operation forwards to the peer link; the handshake and no-delay have nothing to do.
NetworkConnection* createTrovixPlainConnection(TrovixPeerContext* peer) {
    auto* connection = static_cast<TrovixPlainConnection*>(calloc(1, sizeof(TrovixPlainConnection)));
    if (connection == nullptr) return nullptr;
    connection->base.setNoDelay = plainSetNoDelay;
    connection->base.close = plainClose;
    connection->base.getLocalAddress = plainLocalAddress;
    connection->base.handshake = plainHandshake;
    connection->base.read = plainRead;
    connection->base.write = plainWrite;
    connection->base.destroy = plainDestroy;
    connection->peer = peer;
    return &connection->base;
}
