// Sending to clients: a message written at once by the thread that built it
// when its link is idle, else the transmit queue of each client (bounded in
// bytes) and the transmit thread that encodes each queued message and
// writes it to the link; the pings that keep an idle link alive.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/base/config.h"
#include "ovusbd/base/log.h"
#include "ovusbd/clients/clienttransmit.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/clients/connectionmodule.h"
#include "ovusbd/protocol/framing.h"
#include "ovusbd/protocol/memorybudget.h"

namespace {

// Larger frames go through the transmit thread even on an idle link: it
// compresses and writes one while the receive thread reads the next, and
// the thread that built the frame (a device's reaper) goes back to its work.
constexpr uint64_t kDirectFrameLimit = 128u << 10;

// A compression buffer grown past this for one large frame is given back
// after it (to the cache of large buffers, which serves the next), so a
// link that once sent a large frame does not keep its buffer.
constexpr size_t kKeptEncoderBytes = kKeptFrameBody + kFramePrefixSize;

// Queue item that only wakes the transmit thread to finish a partial frame.
uint8_t resumeMarker;
void* const kResumeItem = &resumeMarker;

// Lines a client's link causes are counted per source (connectionlog.h);
// the record's remote address is fixed when it is made.
PeerSource recordSource(const ConnectedClient* client) {
    return peerSourceOf(reinterpret_cast<const sockaddr*>(&client->remoteAddress));
}

uint64_t frameBytes(const MessageHeader* message) {
    return uint64_t(kFramePrefixSize) + kMessageHeaderSize + message->payloadLength;
}

void freeQueuedItem(void* item, void* bytes) {
    auto* message = static_cast<MessageHeader*>(item);
    *static_cast<uint64_t*>(bytes) += frameBytes(message);
    freeMessage(message);
}

bool isMessage(void* item, const void*) {
    return item != nullptr && item != kResumeItem;
}

// Not while a partial frame may still lie in the buffer.
void keepEncoderSmall(ConnectedClient* client) {
    if (client->encoder.size > kKeptEncoderBytes && client->partialMessage == nullptr) {
        releaseFrameEncoder(&client->encoder);
    }
}

// Fills the message's prefix and picks the frame (encodeFrame); the
// caller holds client->writeLock. Returns 1 to write it or FRAME_TOO_BIG
// (logged; nothing more may be sent).
int encodeLocked(ConnectedClient* client, MessageHeader* message, const uint8_t** frame, size_t* length) {
    const int rc = encodeFrame(&client->encoder, message, frame, length);
    if (rc == FRAME_TOO_BIG) {
        logPeerMessage(recordSource(client), 3, "Error processing message (type %u). It is too big (%u bytes) to transmit",
                       message->type,
                       uint32_t(kMessageHeaderSize + uint64_t(message->payloadLength) > 0xffffffffu
                                    ? 0xffffffffu
                                    : kMessageHeaderSize + message->payloadLength));
        return FRAME_TOO_BIG;
    }
    if (*frame == reinterpret_cast<const uint8_t*>(messagePrefix(message))) {
        // Going out raw: a large buffer LZ4 could not use goes back before
        // the write, which may wait long on a slow reader.
        keepEncoderSmall(client);
    }
    if (connectionModule->traceMessages) {
        logMessage(7, "tx:t=%d,a=%u,s=%u", message->type, message->deviceAddress, message->payloadLength);
    }
    return 1;
}

// Writes frame[written, length) with as many blocking writes as it takes.
// A link's write gives up after about a second without progress
// (linkSendTimeout) and is asked again, until the peer has taken nothing
// for "PingTimeout" seconds. Returns 1, or the failed write's result: 0 when
// the peer closed, a negative errno (-EAGAIN: the peer stopped reading).
int writeRest(NetworkConnection* link, const uint8_t* frame, size_t written, size_t length) {
    timespec lastProgress = monotonicNow();
    while (written < length) {
        const int result = link->write(link, frame + written, length - written);
        if (result > 0) {
            written += size_t(result);
            lastProgress = monotonicNow();
            continue;
        }
        if (result != -EAGAIN && result != -EWOULDBLOCK) {
            return result;
        }
        const timespec now = monotonicNow();
        const int64_t stalledMs = int64_t(now.tv_sec - lastProgress.tv_sec) * 1000 +
                                  (now.tv_nsec - lastProgress.tv_nsec) / 1000000;
        const int timeout = connectionModule->pingTimeout > 0 ? connectionModule->pingTimeout : 1;
        if (stalledMs >= int64_t(timeout) * 1000) {
            return result;
        }
    }
    return 1;
}

// The caller holds writeLock. A frame begun by a direct write is finished
// (or, once sending has ended, dropped) before anything else goes out.
// Returns 1 or the failed write's result.
int finishPartialLocked(ConnectedClient* client, bool sending) {
    MessageHeader* message = client->partialMessage;
    if (message == nullptr) {
        return 1;
    }
    const int outcome = sending ? writeRest(client->link, client->partialFrame, client->partialWritten,
                                            client->partialLength)
                                : 1;
    client->partialMessage = nullptr;
    __atomic_sub_fetch(&client->queuedBytes, frameBytes(message), __ATOMIC_ACQ_REL);
    freeMessage(message);
    keepEncoderSmall(client);
    return outcome;
}

// Sending on the link has ended after outcome (a failed write, or
// FRAME_TOO_BIG): the reason is logged unless the client is being removed
// or its receive thread has already ended (one disconnection, one line);
// later sends are dropped; unless the client is being removed its link is
// shut down, which ends its receive thread, and the watchdog removes it.
// Called without writeLock by a thread for which the record stays (one of
// the client's own, or one that pinned it).
void endSending(uint16_t id, ConnectedClient* client, int outcome) {
    bool stopping = true, receiveEnded = false;
    withClient(id, [&](ConnectedClient* c) {
        stopping = c->stopFlag != 0;
        receiveEnded = c->receiveEnded != 0;
        __atomic_store_n(&c->sendingEnded, 1, __ATOMIC_RELEASE);
        c->transmitEnded = 1;
    });
    if (stopping) {
        return;
    }
    if (!receiveEnded) {
        if (outcome == 0) {
            logPeerMessage(recordSource(client), 6, "Connection %d remotely disconnected gracefully (tx)", id);
        } else if (outcome == -EAGAIN || outcome == -EWOULDBLOCK) {
            logPeerMessage(recordSource(client), 6, "Connection %d stopped reading, send timed out", id);
        }
    }
    client->link->close(client->link);
}

// The queue of id passed transmitQueueLimit() (its sends are already being
// dropped): free what it holds now and shut the link down; the watchdog
// removes the client once its receive thread has ended.
void dropOverflowingClient(uint16_t id) {
    ConnectedClient* c = pinClient(id);
    if (c == nullptr) {
        return;
    }
    // Counted per address: clients that connect again and again to be
    // dropped this way cost a line a window.
    logPeerMessage(c->source, 4, "Connection %u transmit queue over %llu bytes, client is not reading, dropping it",
                   id, static_cast<unsigned long long>(transmitQueueLimit()));
    __atomic_sub_fetch(&c->queuedBytes, freeQueuedMessages(c->transmitQueue), __ATOMIC_ACQ_REL);
    withClient(id, [](ConnectedClient* client) { client->transmitEnded = 1; });
    c->link->close(c->link);
    unpinClient(c);
}

// Writes message at once, from whatever thread built it, when nothing is
// queued or being written (so it overtakes nothing) and the link takes the
// frame without waiting. What the link does not take at once is finished
// by the transmit thread, so no thread but that one ever waits on a peer.
// True when the message was taken (written, handed on or dropped); false
// leaves it to the queue.
bool writeWithoutWaiting(uint16_t id, MessageHeader* message) {
    if (frameBytes(message) > kDirectFrameLimit) {
        return false;
    }
    ConnectedClient* client = nullptr;
    bool drop = false;
    withClient(id, [&](ConnectedClient* c) {
        if (c->stopFlag != 0 || __atomic_load_n(&c->sendingEnded, __ATOMIC_ACQUIRE) != 0) {
            drop = true;
        } else if (c->link->writeNow != nullptr && __atomic_load_n(&c->queuedBytes, __ATOMIC_ACQUIRE) == 0 &&
                   pthread_mutex_trylock(&c->writeLock) == 0) {
            // Queueing counts under this stripe lock, so nothing is queued
            // before the write ownership is held. The pin keeps the record
            // while this thread uses it.
            c->users++;
            client = c;
        }
    });
    if (drop) {
        freeMessage(message);
        return true;
    }
    if (client == nullptr) {
        return false;
    }
    const uint8_t* frame = nullptr;
    size_t length = 0;
    bool taken = true;
    int failure = 1;  // 0 or less: sending ends with this outcome
    const int encoded = encodeLocked(client, message, &frame, &length);
    if (encoded == FRAME_TOO_BIG) {
        failure = FRAME_TOO_BIG;
    } else if (encoded == 1) {
        NetworkConnection* link = client->link;
        const int written = link->writeNow(link, frame, length);
        if (written == -EAGAIN) {
            taken = false;
        } else if (written <= 0) {
            failure = written;
        } else if (size_t(written) < length) {
            chargeMessageTo(message, client->memory);
            client->partialMessage = message;
            client->partialFrame = frame;
            client->partialWritten = size_t(written);
            client->partialLength = length;
            message = nullptr;
            __atomic_add_fetch(&client->queuedBytes, frameBytes(client->partialMessage), __ATOMIC_ACQ_REL);
            if (appendToLockedList(client->transmitQueue, kResumeItem) != 0) {
                failure = finishPartialLocked(client, true);
            }
        }
    }
    keepEncoderSmall(client);
    pthread_mutex_unlock(&client->writeLock);
    if (taken) {
        freeMessage(message);
    }
    if (failure <= 0) {
        endSending(id, client, failure);
    }
    unpinClient(client);
    return taken;
}

} // namespace

uint64_t freeQueuedMessages(LockedList* queue) {
    uint64_t bytes = 0;
    removeFromLockedList(queue, isMessage, freeQueuedItem, nullptr, &bytes);
    return bytes;
}

void freeTransmitQueue(LockedList* queue) {
    freeQueuedMessages(queue);
    clearLockedList(queue, nullptr);
    destroyLockedList(queue);
}

uint64_t transmitQueueLimit() {
    return memoryLimits().clientShare;
}

// Counts and appends under the stripe lock of the client (then the queue's
// lock), so the count, the queue and the direct path of writeWithoutWaiting
// agree. Removal frees the queue only after the record has left the index.
bool queueOnConnection(uint16_t id, MessageHeader* message) {
    const uint64_t bytes = frameBytes(message);
    const uint64_t limit = transmitQueueLimit();
    bool queued = false, overflow = false;
    withClient(id, [&](ConnectedClient* c) {
        if (c->stopFlag != 0 || __atomic_load_n(&c->sendingEnded, __ATOMIC_ACQUIRE) != 0) {
            return;
        }
        const uint64_t before = __atomic_fetch_add(&c->queuedBytes, bytes, __ATOMIC_ACQ_REL);
        // A ping waiting before a reply larger than the whole share must not
        // cost the client its connection.
        if (before > kQueuedBeforeLargeMessage && before + bytes > limit) {
            __atomic_sub_fetch(&c->queuedBytes, bytes, __ATOMIC_ACQ_REL);
            __atomic_store_n(&c->sendingEnded, 1, __ATOMIC_RELEASE);
            overflow = true;
            return;
        }
        // Charged before it is queued: from then on the transmit thread may
        // free it.
        chargeMessageTo(message, c->memory);
        queued = appendToLockedList(c->transmitQueue, message) == 0;
        if (!queued) {
            __atomic_sub_fetch(&c->queuedBytes, bytes, __ATOMIC_ACQ_REL);
        }
    });
    if (overflow) {
        dropOverflowingClient(id);
    }
    return queued;
}

void sendToConnection(uint16_t connectionId, MessageHeader* message) {
    if (message == nullptr || writeWithoutWaiting(connectionId, message)) {
        return;
    }
    if (!queueOnConnection(connectionId, message)) {
        freeMessage(message);
    }
}

void* connectionTransmitThread(void* argument) {
    const uint16_t id = *static_cast<uint16_t*>(argument);
    free(argument);
    ConnectedClient* client = nullptr;
    withClient(id, [&](ConnectedClient* c) {
        if (c->stopFlag == 0) {
            client = c;
        }
    });
    // The record stays valid until this thread is joined by the remover.
    // After sending ended the queue is still drained (each message freed)
    // until removal's null item; nothing new is queued meanwhile.
    bool ended = false;
    while (client != nullptr) {
        void* item = takeFromLockedList(client->transmitQueue);
        if (item == nullptr) {
            break;
        }
        auto* message = item != kResumeItem ? static_cast<MessageHeader*>(item) : nullptr;
        pthread_mutex_lock(&client->writeLock);
        const bool sending = !ended && __atomic_load_n(&client->sendingEnded, __ATOMIC_ACQUIRE) == 0;
        int outcome = finishPartialLocked(client, sending);
        if (message != nullptr) {
            const uint8_t* frame = nullptr;
            size_t length = 0;
            if (sending && outcome > 0) {
                outcome = encodeLocked(client, message, &frame, &length);
                if (outcome == 1) {
                    outcome = writeRest(client->link, frame, 0, length);
                }
                keepEncoderSmall(client);
            }
            __atomic_sub_fetch(&client->queuedBytes, frameBytes(message), __ATOMIC_ACQ_REL);
        }
        pthread_mutex_unlock(&client->writeLock);
        freeMessage(message);
        if (sending && outcome <= 0) {
            ended = true;
            endSending(id, client, outcome);
        }
    }
    withClient(id, [&](ConnectedClient* c) { c->transmitEnded = 1; });
    return nullptr;
}

void pingIfDue(uint16_t id, const timespec& now, timespec* next, int interval) {
    if (now.tv_sec < next->tv_sec || (now.tv_sec == next->tv_sec && now.tv_nsec < next->tv_nsec)) {
        return;
    }
    MessageHeader* ping = newMessage({.type = kMsgPing, .payloadLength = 4});
    if (ping != nullptr) {
        const uint32_t wall = uint32_t(time(nullptr));
        memcpy(messagePayload(ping), &wall, 4);
        if (!queueOnConnection(id, ping)) {
            freeMessage(ping);
        }
    }
    *next = now;
    next->tv_sec += interval;
}
