// "TCP Reverse Service": dials the clients listed in "ReverseClients" and
// hands each link to addClientConnection like an accepted one.
//
// Each entry is dialled on a thread of its own, side by side with the
// others, on the schedule of reversedialplan.h: the administrator's entries
// (the list as config.ini held it when the services listened) and those
// clients added each have a bound on dials at once, so the threads and
// descriptors of dialling are bounded in total, and the clients' entries
// never delay the administrator's. Each dial has a deadline: a name not
// resolved in time is not dialled (getaddrinfo itself cannot be cut short:
// its thread keeps its place until it returns, and is left behind at stop),
// and each address gets its connect time-out.
#pragma once

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "ovusbd/clients/transport.h"

// The one call of dialling a test must be able to replace.
struct ReverseDialSys {
    // getaddrinfo: 0, or its EAI_* code with the errno it left in
    // *systemError. The results are freed with freeaddrinfo. Blocks for as
    // long as the resolver takes.
    int (*resolve)(const char* host, const char* port, const addrinfo* hints, addrinfo** results, int* systemError);
};

extern const ReverseDialSys reverseDialProductionSys;

// Bounds and timings of the diallers; the defaults are the server's, tests
// scale them down. Read by the dial threads; written only while no
// dialler runs.
struct ReverseDialSettings {
    const ReverseDialSys* sys;
    int resolveDeadlineMs;         // 4000: a name resolved later is not dialled this time
    int connectTimeoutMs;          // 4000: per address
    int dialDeadlineMs;            // 8000: resolution and every address of one dial together
    uint32_t administratorDials;   // 8: dials of the administrator's entries at once
    uint32_t clientDials;          // 8: dials of entries clients added, at once
    int tickMs;                    // 500: longest wait of the dialler thread (stop flag, list changes)
};
extern ReverseDialSettings reverseDialSettings;
ReverseDialSettings defaultReverseDialSettings();

// Dial threads running, those left behind in a resolution included.
size_t reverseDialThreads();

// What the plain and the TLS dialler do differently.
struct ReverseDialer {
    const char* listKey;     // "ReverseClients"
    const char* portKey;     // "ReverseClientsPort", for items without a port
    int defaultPort;
    const char* clientWord;  // "reverse client", in the resolver's error line
    // Wraps a connected socket; null (socket left open) when memory runs out.
    NetworkConnection* (*wrap)(NetworkService* service, int socket);
};

// The plain reverse service: its operations, then the list as it stood when
// the services listened (the administrator's entries), owned here.
struct TcpReverseService {
    NetworkService base;  // first, so a NetworkService* is a TcpReverseService*
    char* administratorList;
};

// The dialler's log lines name a list entry, and the list is written by
// clients: per entry and call site the first lines of a window are logged,
// the rest counted, as for a client's lines (connectionlog.h). Its dial
// threads share it.
struct ReverseDiallerLog;
ReverseDiallerLog* createReverseDiallerLog();
// Logs the counts of windows that are over; with `final` every count, and
// frees the log.
void flushReverseDiallerLog(ReverseDiallerLog* log, bool final);

NetworkService* createTcpReverseService();
void* reverseClientThread(void* service);
// One pass over a comma list of host[:port] items, one after the other.
void dialReverseClients(NetworkService* service, const char* list);

// The list key's value when the services listen: what the dialler counts as
// the administrator's entries. A copy the caller frees, or null.
char* readAdministratorReverseList(const ReverseDialer* dialer);

// The dialler's loop for either kind, until the stop flag is set: each
// entry dialled when due, then again "ReverseClientsRetryPeriod" seconds
// after its dial ended. Before it returns, every dial that got past its
// resolution has ended.
void runReverseDialler(NetworkService* service, const ReverseDialer* dialer, const char* administratorList);
// log: null logs every line as it comes.
void dialReverseClientsWith(NetworkService* service, const char* list, const ReverseDialer* dialer,
                            ReverseDiallerLog* log = nullptr);
// Non-blocking connect bounded by 4 seconds; the socket is blocking again
// after a true result.
bool connectWithTimeout(int socket, const sockaddr* address, socklen_t length);
