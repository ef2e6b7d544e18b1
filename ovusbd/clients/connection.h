// Client connections: a NetworkConnection turned into a ConnectedClient with
// its transmit, receive and watchdog threads (the watchdog also pings); sending to one client or
// to all; removal. The receive thread lives in clientreceive.h; sending to
// one client, the transmit thread and the pings in clienttransmit.h; the
// module's state and its record helpers in connectionmodule.h; the rest
// here.
//
// Locking: a record is found by its id in the module's index, and its
// fields are read or written under the index stripe lock of that id
// (withClient), so clients with different ids never wait for each other.
// The connection list lock is held only to add, remove and walk the clients
// (broadcasts, id copies, uuid and address searches, which read only fields
// fixed at creation). Lock order: connection list, stripe, transmit queue.
// No stripe or list lock is held across a read or write of a link. One
// thread at a time writes a link, holding its writeLock.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "ovusbd/base/coresettings.h"
#include "ovusbd/clients/clientrecord.h"
#include "ovusbd/clients/peersource.h"
#include "ovusbd/clients/transport.h"
#include "ovusbd/protocol/message.h"

// Makes the module with its connectionList (the clients, owned by the list).
// "PingTimeout" and "TraceMsgs" are the settings' pingTimeout and
// traceMessages, copied here; callbacks (may be null) are copied too. The
// most clients served at once is derived here, once, from the descriptor
// and thread limits of the process (clientlimit.h).
// Returns 0 or -ENOMEM.
int createConnectionList(const CoreSettings& settings, const ConnectionCallbacks* callbacks);
// Removes every remaining client ("server shutdown"), waits until every
// detached watchdog has ended, so none outlives the list, and frees the
// module. Call after the services are stopped.
void destroyConnectionList();
// The module is made (between createConnectionList and destroyConnectionList).
bool connectionListExists();

// Ids of the clients in list order, at most capacity; returns how many.
size_t copyConnectionIds(uint16_t* ids, size_t capacity);
size_t connectionCount();
// The most clients served at once; addClientConnection refuses more.
uint32_t connectionLimit();
// Frame bytes waiting in the client's transmit queue (0 when none or no
// such client).
uint64_t connectionQueuedBytes(uint16_t connectionId);

// Next 16-bit id, also the source of binding ids: never 0 and never one
// that a current client or a binding holds. 0 only when every id is held.
uint16_t nextConnectionId();

// Takes over connection when it returns true; on false the caller closes,
// destroys and frees it. Refused at once while connectionLimit() clients
// (those being removed included) hold their threads and descriptors; the
// first refusal of a run is logged, the run's count when it ends.
bool addClientConnection(NetworkConnection* connection, const sockaddr* remoteAddress);

// Removes one client. When another thread is already removing it, returns
// false at once. Returns true when this call removed it.
bool removeClientConnection(uint16_t connectionId, const char* reason);
// Removes every client (shutdown), waiting for removals other threads have
// started.
void removeAllClientConnections(const char* reason);

// Sends a copy of message to every client (sendToConnection,
// clienttransmit.h) and frees message.
void broadcastMessage(MessageHeader* message);

// One-field copies; zeros / empty text when the client is not there. Each
// returns whether the client was found.
bool getConnectionRemoteAddress(uint16_t connectionId, sockaddr_storage* out);
bool getConnectionClientText(uint16_t connectionId, char out[64]);
bool getConnectionClientDetail(uint16_t connectionId, char out[64]);
bool getConnectionUuid(uint16_t connectionId, uint8_t out[16]);
bool getConnectionInterfaceName(uint16_t connectionId, char out[256]);
bool setConnectionClientText(uint16_t connectionId, const char* text);
bool setConnectionClientDetail(uint16_t connectionId, const char* text);
bool connectionExists(uint16_t connectionId);
// The client is there and no removal of it has begun: its removal releases
// its bindings only after claiming it, so a binding committed while this
// holds (and under the same lock as that release) is always released.
bool connectionAcceptsBinds(uint16_t connectionId);
// Id of the client with this uuid, 0 when none.
uint16_t findConnectionByUuid(const uint8_t uuid[16]);
// A current client has exactly this (128-byte, zero-padded) remote address.
bool isRemoteAddressConnected(const sockaddr* address);
// The source (peersource.h) of the client's link; false when no such client.
bool connectionPeerSource(uint16_t connectionId, PeerSource* out);

void refreshReceiveTime(uint16_t connectionId);
void refreshReceiveTimeIfPending(uint16_t connectionId);

// Replaces the client's password entry for the device (or appends one).
void storeDevicePassword(uint16_t connectionId, uint32_t deviceAddress, const char* password, size_t length);
// Takes the entry out (a password serves one bind). False when none.
bool takeDevicePassword(uint16_t connectionId, uint32_t deviceAddress, char out[128]);

// Reads exactly length bytes from the client's link. Returns length on
// success; 0 when the peer closed or the client stops before every byte
// arrived; the link read's negative errno otherwise.
int readConnectionExact(uint16_t connectionId, void* buffer, size_t length);

