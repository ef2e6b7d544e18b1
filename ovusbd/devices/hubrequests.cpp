/*
 * Turns port status, port power and hub-class requests into work items for the USB layer's hub
 * threads. Each handler allocates the reply and a HubReplyContext, fills a work struct that points
 * into the reply's payload, and starts the thread. completeHubRequest, called with the context,
 * writes the result into word 0, sends the reply and frees the context and any OUT copy. When
 * allocation fails, the handlers call completeHubRequest themselves with -ENOMEM, or send a short
 * reply through replyNow when not even the reply could be made. A start that returns -EBUSY is
 * only logged here.
 */
#include "ovusbd/devices/hubrequests.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/base/log.h"
#include "ovusbd/clients/clienttransmit.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/protocol/messagetypes.h"
#include "ovusbd/usb/hubports.h"
#include "ovusbd/usb/usbsettings.h"

namespace {

// The setup packet is the first 8 payload bytes of message 59; wLength sits in its bytes 6-7.
constexpr uint32_t kSetupSize = 8;

// Owned by the hub thread until its completion frees it.
struct HubReplyContext {
    MessageHeader* reply;
    uint16_t connectionId;
    uint8_t* outCopy;  // message 59, host-to-device data; else null
};

// The result fills the first 4 payload bytes; memcpy means the payload needs no particular
// alignment.
void putResult(MessageHeader* reply, int32_t result) { memcpy(messagePayload(reply), &result, 4); }

// Port status, port power and hub-class completions alike: word 0 is the
// result; the thread has already written the status word or IN data.
void completeHubRequest(int result, void* context) {
    auto* c = static_cast<HubReplyContext*>(context);
    putResult(c->reply, result);
    sendToConnection(c->connectionId, c->reply);
    // outCopy stays null from calloc for port status and power, and free(nullptr) does nothing, so
    // every context is freed the same way.
    free(c->outCopy);
    free(c);
}

// A reply of `payload` bytes with `result` in word 0, sent at once.
void replyNow(uint16_t connectionId, const MessageHeader* request, MessageType type, uint32_t payload, int32_t result) {
    MessageHeader* reply = newMessage({.type = type, .payloadLength = payload, .replyTo = request});
    // Without memory the request stays unanswered; only the log records it.
    if (reply == nullptr) {
        logMessage(3, "Error, no memory to answer a message of type %d from connection %u", request->type,
                   connectionId);
        return;
    }
    putResult(reply, result);
    sendToConnection(connectionId, reply);
}

// The reply and its context; null (after answering -ENOMEM when a reply
// can be made at all) when memory runs out.
HubReplyContext* newContext(uint16_t connectionId, const MessageHeader* request, MessageType type, uint32_t payload,
                            uint32_t refusalPayload) {
    // calloc leaves outCopy null, which completeHubRequest relies on when it frees it.
    auto* context = static_cast<HubReplyContext*>(calloc(1, sizeof(HubReplyContext)));
    // The reply is made only once the context exists, so a single failure path covers both.
    MessageHeader* reply =
        context != nullptr ? newMessage({.type = type, .payloadLength = payload, .replyTo = request}) : nullptr;
    if (reply == nullptr) {
        free(context);
        // The refusal may be smaller than the full reply, e.g. 4 bytes instead of 4 + wLength for
        // a hub-class IN request.
        replyNow(connectionId, request, type, refusalPayload, -ENOMEM);
        return nullptr;
    }
    context->reply = reply;
    context->connectionId = connectionId;
    return context;
}

// A refused request has had its -EBUSY reply.
void noteRefusal(int started, uint16_t connectionId, const char* what) {
    if (started == -EBUSY) {
        logConnectionMessage(connectionId, 4,
                             "Warning, refusing %s of connection %u: hub requests waiting are at their bound "
                             "(%u of a connection, %u of all)",
                             what, connectionId, usbSettings().hubRequestsPerConnection,
                             usbSettings().hubRequestsQueued);
    }
}

}  // namespace

void handlePortStatusRequest(uint16_t connectionId, const MessageHeader* request) {
    // The 6-byte payload holds the result in bytes 0-3 and the status word, written by the thread,
    // in bytes 4-5.
    HubReplyContext* context = newContext(connectionId, request, kMsgPortStatusReply, 6, 6);
    auto* work = static_cast<PortStatusRequest*>(malloc(sizeof(PortStatusRequest)));
    if (context == nullptr || work == nullptr) {
        if (context != nullptr) {
            // The context already holds a reply, so it is answered -ENOMEM through the completion,
            // which also frees it.
            completeHubRequest(-ENOMEM, context);
        }
        free(work);
        return;
    }
    *work = {connectionId, request->deviceAddress, messagePayload(context->reply) + 4, completeHubRequest, context};
    noteRefusal(startPortStatusThread(work), connectionId, "a port status request");
}

void handlePortPowerRequest(uint16_t connectionId, const MessageHeader* request) {
    HubReplyContext* context = newContext(connectionId, request, kMsgPortPowerReply, 4, 4);
    auto* work = static_cast<PortPowerRequest*>(malloc(sizeof(PortPowerRequest)));
    if (context == nullptr || work == nullptr) {
        if (context != nullptr) {
            completeHubRequest(-ENOMEM, context);
        }
        free(work);
        return;
    }
    *work = {connectionId, request->deviceAddress, uint8_t(messagePayload(request)[0] != 0 ? 1 : 0), completeHubRequest,
             context};
    noteRefusal(startPortPowerThread(work), connectionId, "a port power request");
}

void handleHubClassRequest(uint16_t connectionId, const MessageHeader* request) {
    const uint8_t* payload = messagePayload(request);
    // Bit 7 of bmRequestType set means a device-to-host (IN) data stage.
    const bool in = (payload[0] & 0x80) != 0;
    uint16_t wLength;
    memcpy(&wLength, payload + 6, 2);
    // The OUT data stage must be carried by the request itself.
    if (!in && wLength > request->payloadLength - kSetupSize) {
        replyNow(connectionId, request, kMsgHubClassReply, 4, -EINVAL);
        return;
    }
    // IN replies reserve wLength bytes after the result word for the thread's data, e.g. wLength
    // 18 gives a 22-byte payload; a refusal carries only the 4-byte result.
    HubReplyContext* context = newContext(connectionId, request, kMsgHubClassReply, in ? 4u + wLength : 4u, 4);
    if (context == nullptr) {
        return;
    }
    auto* work = static_cast<HubClassRequest*>(calloc(1, sizeof(HubClassRequest)));
    if (work != nullptr && !in && wLength != 0) {
        // The OUT data is copied into memory owned by the context, which completeHubRequest frees.
        context->outCopy = static_cast<uint8_t*>(malloc(wLength));
        if (context->outCopy == nullptr) {
            free(work);
            // Dropping work sends this case down the shared -ENOMEM path below, which answers and
            // frees the context.
            work = nullptr;
        } else {
            memcpy(context->outCopy, payload + kSetupSize, wLength);
        }
    }
    if (work == nullptr) {
        completeHubRequest(-ENOMEM, context);
        return;
    }
    work->connectionId = connectionId;
    work->address = request->deviceAddress;
    memcpy(work->setup, payload, kSetupSize);
    // Null for IN requests and for OUT requests with no data stage.
    work->outData = context->outCopy;
    // The thread writes IN data straight into the reply, after the result word.
    work->inData = in ? messagePayload(context->reply) + 4 : nullptr;
    work->completion = completeHubRequest;
    work->context = context;
    noteRefusal(startHubRequestThread(work), connectionId, "a hub-class request");
}
