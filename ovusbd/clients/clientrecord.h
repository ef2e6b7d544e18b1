// A client's record as the connection module keeps it (its locking is in
// connection.h), and the table of callbacks the module calls upward.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "ovusbd/base/lockedlist.h"
#include "ovusbd/clients/peersource.h"
#include "ovusbd/clients/transport.h"
#include "ovusbd/protocol/framing.h"
#include "ovusbd/protocol/message.h"

struct ConnectedClient {
    uint16_t connectionId;        // never 0
    uint8_t uuid[16];
    sockaddr_storage remoteAddress;  // 128 bytes, zero padded
    PeerSource source;            // of remoteAddress
    // Pays for the client's buffers and the messages made for it; inside
    // its source's account. Fixed for the record's life.
    MemoryAccount* memory;
    char clientText[64];
    char clientDetail[64];
    char interfaceName[256];
    LockedList* transmitQueue;    // of MessageHeader*; null item stops the transmit thread
    // Frame bytes queued or being written by the transmit thread (atomic).
    // 0 means nothing is waiting, so a reply may be written at once.
    uint64_t queuedBytes;
    timespec lastReceive;         // CLOCK_MONOTONIC
    pthread_t transmitThread, receiveThread;
    uint8_t threadsStarted;       // bit 0 transmit, 1 receive
    NetworkConnection* link;
    // Held by the one thread writing to link: the transmit thread, or the
    // client's own receive thread writing a reply while the queue is empty.
    // Guards encoder.
    pthread_mutex_t writeLock;
    FrameEncoder encoder;         // compression buffer of this link
    // A frame the link took only in part without waiting: the transmit
    // thread writes the rest before anything else (queuedBytes counts it).
    MessageHeader* partialMessage;
    const uint8_t* partialFrame;  // in partialMessage or in encoder
    size_t partialWritten, partialLength;
    uint8_t stopFlag;             // set once, by removal
    uint8_t removing;             // claimed by the one remover
    uint8_t transmitEnded;
    uint8_t receiveEnded;
    uint8_t refreshPending;
    uint8_t sendingEnded;         // a write failed or the queue overflowed: sends are dropped
    // The receive thread waits for memory that others hold (its source's
    // share or the whole budget): the server is not reading, so the client
    // is not silent.
    uint8_t memoryWait;
    // Set by the receive thread for every message but a keep-alive; the
    // watchdog turns it into lastRequestSec at its next tick, so the
    // receive path reads no clock for it.
    uint8_t requestSeen;
    int64_t lastRequestSec;       // CLOCK_MONOTONIC seconds of the last such message, or of the connect
    uint32_t frameInProgress;     // bytes of the frame whose body is being read; 0 between frames
    // Threads other than the client's own holding the record outside the
    // stripe lock; removal waits (usersGone) until none is left.
    uint32_t users;
    pthread_cond_t usersGone;
    LockedList* devicePasswords;  // of DevicePassword*
};

struct DevicePassword {
    uint32_t deviceAddress;
    char password[128];
};

// What the module asks of the protocol layer above it, which installs the
// table when it makes the module. Null members: nothing runs.
struct ConnectionCallbacks {
    // One received message, on the client's receive thread; message is valid
    // only during the call.
    void (*messageReceived)(uint16_t connectionId, const MessageHeader* message);
    // A client is being removed: release what it holds (its bound devices)
    // while its record still exists.
    void (*clientLeaving)(uint16_t connectionId);
    // True when id names something outside the module drawn from the same
    // counter (a binding), so that nextConnectionId skips it.
    bool (*idInUse)(uint16_t id);
    // Event-script hooks, run after connect and after removal. Each gets
    // copies it may keep.
    void (*clientConnected)(const char* command, const char* addressText, uint16_t connectionId);
    void (*clientDisconnected)(const char* command, uint16_t connectionId, const char* reason, const char* clientText,
                               const char* addressText);
    // True when the client holds a device: such a client never gives up its
    // place to a newcomer (placechoice.h). Null: none does.
    bool (*holdsDevice)(uint16_t connectionId);
};
