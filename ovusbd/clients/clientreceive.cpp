// The receive thread of a client: reads one frame at a time from the link,
// decodes it and hands the message to the protocol layer (the handler
// table), until the link ends, a frame is malformed or the client stops.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/clients/clientreceive.h"
#include "ovusbd/base/log.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/clients/connectionmodule.h"
#include "ovusbd/protocol/framing.h"
#include "ovusbd/protocol/memorybudget.h"

namespace {

bool clientStoppingOrGone(uint16_t id) {
    bool stopping = true;
    withClient(id, [&](ConnectedClient* c) { stopping = c->stopFlag != 0; });
    return stopping;
}

// Logs why a read ended, unless the other direction or a removal already did.
// Like every line a link causes, counted per source (connectionlog.h).
void reportReadEnd(uint16_t id, const PeerSource& source, int result, const char* what) {
    ClientState s = clientState(id);
    if (!s.found || s.stopping || s.transmitEnded) {
        return;
    }
    if (result == 0 && strcmp(what, "rx msg size") == 0) {
        logPeerMessage(source, 6, "Connection %d remotely disconnected gracefully (%s)", id, what);
    } else if (result == -ECONNRESET) {
        logPeerMessage(source, 6, "Connection %d remotely disconnected abruptly (%s)", id, what);
    } else if (result == -ENODATA) {
        // A TLS link whose stream ended inside a record: not a graceful
        // close, and possibly a truncation by someone on the path.
        logPeerMessage(source, 4,
                       "Warning, connection %d remotely disconnected inside a TLS record, the record truncated (%s)", id,
                       what);
    }
}

// A receive thread waiting for memory: whether it waits for others (then
// the watchdog does not count the client silent) is marked in the record.
struct MemoryWaitState {
    uint16_t id;
    bool marked;
};

bool memoryStop(const void* argument, MemoryVerdict why) {
    auto* state = static_cast<MemoryWaitState*>(const_cast<void*>(argument));
    const bool others = why != MemoryVerdict::WaitForClient;
    bool stopping = true;
    withClient(state->id, [&](ConnectedClient* c) {
        stopping = c->stopFlag != 0;
        c->memoryWait = others ? 1 : 0;
    });
    state->marked = state->marked || others;
    return stopping;
}

void clearMemoryWait(MemoryWaitState* state) {
    if (state->marked) {
        withClient(state->id, [](ConnectedClient* c) { c->memoryWait = 0; });
        state->marked = false;
    }
}

struct ReadAhead {
    uint8_t* data;  // null: the link reads exact lengths only
    size_t start;   // first byte not yet handed out
    size_t end;     // end of the bytes read
};

// Reads until at least need (at most kReadAheadBytes) bytes are ahead.
// Returns need, or the failed read's result as readLinkExact does.
int fillReadAhead(uint16_t id, NetworkConnection* link, ReadAhead* ahead, size_t need) {
    if (ahead->end - ahead->start >= need) {
        return int(need);
    }
    if (ahead->start != 0) {
        memmove(ahead->data, ahead->data + ahead->start, ahead->end - ahead->start);
        ahead->end -= ahead->start;
        ahead->start = 0;
    }
    while (ahead->end < need) {
        const int got = link->readSome(link, ahead->data + ahead->end, kReadAheadBytes - ahead->end);
        if (got > 0) {
            ahead->end += size_t(got);
        } else if (got != -EAGAIN || clientStoppingOrGone(id)) {
            return got;
        }
    }
    return int(need);
}

// length bytes into buffer: first what was read ahead, then the rest
// straight from the link. Results as readLinkExact's.
int readFrameBytes(uint16_t id, NetworkConnection* link, ReadAhead* ahead, void* buffer, size_t length) {
    size_t have = ahead->end - ahead->start;
    if (have > length) {
        have = length;
    }
    if (have != 0) {
        memcpy(buffer, ahead->data + ahead->start, have);
        ahead->start += have;
    }
    if (have == length) {
        return int(length);
    }
    return readLinkExact(id, link, static_cast<uint8_t*>(buffer) + have, length - have);
}

} // namespace

// The loop of readConnectionExact with the link already in hand. A read that
// delivers everything asked for (the usual case: the link reads with
// MSG_WAITALL) takes no lock. Only a read that came back short, or asked to
// be retried, looks at the stop flag: removal shuts the link down, which
// ends every blocked read.
int readLinkExact(uint16_t connectionId, NetworkConnection* link, void* buffer, size_t length) {
    size_t total = 0;
    while (total < length) {
        const int got = link->read(link, static_cast<uint8_t*>(buffer) + total, length - total);
        if (got > 0) {
            total += size_t(got);
            if (total == length) {
                break;
            }
        } else if (got != -EAGAIN) {
            return got;
        }
        if (clientStoppingOrGone(connectionId)) {
            // Bytes that arrived are of no use without the rest.
            return got < 0 ? got : 0;
        }
    }
    return int(length);
}

void* connectionReceiveThread(void* argument) {
    const uint16_t id = *static_cast<uint16_t*>(argument);
    free(argument);
    const bool trace = connectionModule->traceMessages;
    // The link and the account stay valid until the remover has joined
    // this thread.
    NetworkConnection* link = nullptr;
    MemoryAccount* account = nullptr;
    bool stopping = true;
    PeerSource source{};
    withClient(id, [&](ConnectedClient* c) {
        stopping = c->stopFlag != 0;
        link = c->link;
        source = peerSourceOf(reinterpret_cast<const sockaddr*>(&c->remoteAddress));
        account = c->memory;
    });
    MemoryWaitState waitState{id, false};
    const MemoryWait wait{memoryStop, &waitState};
    FrameDecoder decoder{};
    decoder.account = account;
    // Handlers may take a large body over instead of copying it; what they
    // make for the client is charged to it.
    setDispatchingDecoder(&decoder);
    const MemoryPayer payer{account, wait};
    setMemoryPayer(&payer);
    ReadAhead ahead{};
    while (!stopping) {
        // Reads wait while the client, its source or all clients hold what
        // they may: the bytes stay in the socket.
        const bool goOn = takeMemory(account, 0, wait);
        clearMemoryWait(&waitState);
        if (!goOn) {
            break;
        }
        uint8_t prefix[kFramePrefixSize];
        int rc = ahead.data != nullptr ? fillReadAhead(id, link, &ahead, sizeof prefix)
                                       : readLinkExact(id, link, prefix, sizeof prefix);
        if (rc > 0 && ahead.data != nullptr) {
            readFrameBytes(id, link, &ahead, prefix, sizeof prefix);
        }
        if (rc <= 0) {
            reportReadEnd(id, source, rc, "rx msg size");
            break;
        }
        FrameSizes sizes;
        rc = parseFramePrefix(prefix, sizeof prefix, &sizes);
        if (rc == FRAME_TOO_BIG) {
            logPeerMessage(source, 3, "Error received message is too big (comp=%u, uncomp=%u)", sizes.compressedLength,
                           sizes.bodyLength);
            break;
        }
        if (rc != 0) {
            logPeerMessage(source, 3, "Error received message is malformed (comp=%u, uncomp=%u), %s",
                           sizes.compressedLength, sizes.bodyLength, frameErrorText(rc));
            break;
        }
        // A frame may wait here for its buffers; its bytes stay in the
        // socket meanwhile.
        rc = beginFrame(&decoder, &sizes, wait);
        clearMemoryWait(&waitState);
        if (rc == -ECANCELED) {
            break;
        }
        if (rc != 0) {
            logPeerMessage(source, 3, "Error allocating %u bytes for a message of connection %u", sizes.frameBytes, id);
            break;
        }
        if (sizes.frameBytes > kKeptFrameBody) {
            withClient(id, [&](ConnectedClient* c) { c->frameInProgress = sizes.frameBytes; });
        }
        const bool compressed = sizes.compressedLength != 0;
        rc = ahead.data != nullptr ? readFrameBytes(id, link, &ahead, frameDecoderFrame(&decoder), sizes.frameBytes)
                                   : readLinkExact(id, link, frameDecoderFrame(&decoder), sizes.frameBytes);
        if (rc <= 0) {
            reportReadEnd(id, source, rc, "rx msg data");
            break;
        }
        const MessageHeader* body = nullptr;
        rc = decodeFrameBody(&sizes, frameDecoderFrame(&decoder), sizes.frameBytes,
                             compressed ? frameDecoderInflate(&decoder) : nullptr, compressed ? sizes.bodyLength : 0,
                             &body);
        if (rc == FRAME_BAD_COMPRESSION) {
            logPeerMessage(source, 3, "Error decompressing message");
            break;
        }
        if (rc != 0) {
            logPeerMessage(source, 3, "Error received message is malformed (comp=%u, uncomp=%u), %s",
                           sizes.compressedLength, sizes.bodyLength, frameErrorText(rc));
            break;
        }
        // One walk per message: the pending refresh of the receive time, and
        // whether the client is being removed (then the message is dropped).
        withClient(id, [&](ConnectedClient* c) {
            stopping = c->stopFlag != 0;
            c->frameInProgress = 0;
            if (body->type != kMsgKeepAlive) {
                c->requestSeen = 1;
            }
            if (c->refreshPending) {
                c->lastReceive = monotonicNow();
                c->refreshPending = 0;
            }
        });
        if (stopping) {
            break;
        }
        if (trace) {
            logMessage(7, "rx:t=%d,a=%u,s=%u", body->type, body->deviceAddress, body->payloadLength);
        }
        // The network server installs dispatchMessage (handlers.cpp) here.
        if (connectionModule->callbacks.messageReceived != nullptr) {
            connectionModule->callbacks.messageReceived(id, body);
        }
        clearMemoryWait(&waitState);
        endFrame(&decoder);
        // Reading ahead starts once the client keeps a frame buffer: a client
        // that holds nothing yet (the equal share of memory counts holders)
        // is not made one by it. It takes only what the budget lends now.
        if (ahead.data == nullptr && link->readSome != nullptr && decoder.frame != nullptr &&
            tryTakeMemory(account, kReadAheadBytes)) {
            ahead.data = static_cast<uint8_t*>(malloc(kReadAheadBytes));
            if (ahead.data == nullptr) {
                releaseMemory(account, kReadAheadBytes);
            }
        }
    }
    withClient(id, [&](ConnectedClient* c) {
        c->receiveEnded = 1;
        c->memoryWait = 0;
    });
    // Its watchdog removes the client now, not at its next tick.
    wakeTicks();
    setMemoryPayer(nullptr);
    setDispatchingDecoder(nullptr);
    releaseFrameDecoder(&decoder);
    if (ahead.data != nullptr) {
        free(ahead.data);
        releaseMemory(account, kReadAheadBytes);
    }
    return nullptr;
}
