// "TCP Service": the plain TCP listener, and the plain TCP link that both it
// and the reverse dialler hand to addClientConnection.
#pragma once

#include <sys/socket.h>

#include "ovusbd/clients/transport.h"

struct TcpService {
    NetworkService base;  // first, so a NetworkService* is a TcpService*
    int listenSocket;     // -1 when none; closed by the accept thread as it ends
};

// Plain TCP link: the operations, then the socket.
struct TcpConnection {
    NetworkConnection base;
    int socket;
};

// New zero-filled "TCP Service" with its operations set and no socket; null
// when memory runs out. Freed with freeService.
NetworkService* createTcpService();

// Wraps a connected socket. A send that waits sendTimeoutSeconds comes
// back with what it sent (or -EAGAIN), so the transmit thread sees how long
// a client has taken nothing. Null (socket left open) when memory runs out.
NetworkConnection* createTcpConnection(int socket, int sendTimeoutSeconds);

// Releases a link that was never handed over or that addClientConnection
// refused: close, destroy, free.
void discardConnection(NetworkConnection* connection);

bool tcpServiceListen(NetworkService* service, int* boundPort);
void* tcpAcceptThread(void* service);

// Stop for both plain TCP services: stop flag, join, flag back to 0.
void stopServiceThread(NetworkService* service, int flag);

// Seconds a blocked send of any link waits before it comes back to the
// transmit thread, which ends the link once the client has taken nothing
// for "PingTimeout" seconds (clienttransmit.cpp).
int linkSendTimeout();
