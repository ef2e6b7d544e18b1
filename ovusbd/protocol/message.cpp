#include "ovusbd/protocol/message.h"

#include "ovusbd/protocol/largebuffers.h"
#include "ovusbd/protocol/memorybudget.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<const MessageBufferPool*> bufferPool{nullptr};

// Charges a new buffer of size bytes to the thread's payer, waiting for
// room when it is large. The account charged (null: none) goes to
// *account; false when the wait was stopped.
bool payFor(uint64_t size, MemoryAccount** account) {
    const MemoryPayer* payer = memoryPayer();
    *account = payer != nullptr ? payer->account : nullptr;
    if (*account == nullptr) {
        return true;
    }
    if (size < kLargeBufferMinimum) {
        chargeMemory(*account, size);
        return true;
    }
    return takeMemory(*account, size, payer->wait);
}

// Gives back what payFor charged; with no payer nothing was.
void refund(MemoryAccount* account, uint64_t size) {
    if (account != nullptr) {
        releaseMemory(account, size);
    }
}

MessageHeader* finishBuffer(uint8_t* buffer, uint64_t size, MemoryAccount* account) {
    auto* charge = reinterpret_cast<MessageCharge*>(buffer);
    charge->bytes = size;
    charge->account = account;
    return reinterpret_cast<MessageHeader*>(buffer + kMessageLeadSize);
}

} // namespace

void setMessageBufferPool(const MessageBufferPool* pool) {
    bufferPool.store(pool);
}

MessageHeader* allocMessage(uint32_t payloadLength, uint8_t type, uint8_t endpoint, uint8_t zeroCount,
                            uint32_t context1, uint32_t context2, uint32_t deviceAddress, uint32_t context3,
                            uint32_t context4, uint32_t context5) {
    // The size must fit a u32 and stay below what any frame may carry; larger
    // requests come only from bad lengths and are refused here.
    if (payloadLength > kMaxFrameLength) {
        return nullptr;
    }
    const size_t size = size_t(messageBufferBytes(payloadLength));
    MemoryAccount* account = nullptr;
    if (!payFor(size, &account)) {
        return nullptr;
    }
    uint8_t* buffer = nullptr;
    const MessageBufferPool* pool = bufferPool.load();
    if (pool != nullptr) {
        bool fromPool = false;
        uint32_t minimum = 0;
        if (type == kMsgBulkInterruptTransferReply && pool->bulkIntEnabled) {
            fromPool = true;
            minimum = pool->minBulkIntSize;
        } else if ((type == kMsgIsoTransferReply || type == kMsgIsoPackedTransferReply) && pool->isoEnabled) {
            fromPool = true;
            minimum = pool->minIsoSize;
        }
        if (fromPool) {
            // The minimum applies to the message as it goes on the wire; the
            // buffer also holds the charge in front.
            if (minimum != 0) {
                minimum += kMessageChargeSize;
            }
            buffer = static_cast<uint8_t*>(pool->acquire(deviceAddress, endpoint, uint32_t(size), minimum));
            if (buffer != nullptr) {
                memset(buffer, 0, kMessageLeadSize + kMessageHeaderSize + (zeroCount < payloadLength ? zeroCount : payloadLength));
            }
        }
    }
    if (buffer == nullptr && size >= kLargeBufferMinimum) {
        bool fresh = true;
        buffer = takeLargeBuffer(size, true, &fresh);
        if (buffer != nullptr && !fresh) {
            // A bulk or interrupt reply's completion clears what the device
            // did not fill, as with the pool's buffers; every other message
            // starts zero-filled.
            const size_t head = kMessageLeadSize + kMessageHeaderSize;
            const size_t cleared =
                type == kMsgBulkInterruptTransferReply ? head + (zeroCount < payloadLength ? zeroCount : payloadLength) : size;
            memset(buffer, 0, cleared);
        }
    }
    if (buffer == nullptr) {
        buffer = static_cast<uint8_t*>(calloc(1, size));
        if (buffer == nullptr) {
            refund(account, size);
            return nullptr;
        }
    }
    auto* header = finishBuffer(buffer, size, account);
    header->type = type;
    header->context1 = context1;
    header->context2 = context2;
    header->context3 = context3;
    header->context4 = context4;
    header->context5 = context5;
    header->deviceAddress = deviceAddress;
    header->payloadLength = payloadLength;
    return header;
}

MessageHeader* newMessage(const MessageFields& fields) {
    const MessageHeader* request = fields.replyTo;
    if (request == nullptr) {
        return allocMessage(fields.payloadLength, fields.type, fields.endpoint, fields.zeroCount, 0, 0,
                            fields.deviceAddress, 0, 0, 0);
    }
    return allocMessage(fields.payloadLength, fields.type, fields.endpoint, fields.zeroCount, request->context1,
                        request->context2, request->deviceAddress, request->context3, request->context4,
                        request->context5);
}

void freeMessage(MessageHeader* message) {
    if (message == nullptr) {
        return;
    }
    uint8_t* buffer = messageBuffer(message);
    const MessageCharge charge = *messageCharge(message);
    // Read before the buffer goes: a released charge may end the account.
    const MessageBufferPool* pool = bufferPool.load();
    if (pool != nullptr && (message->type == kMsgBulkInterruptTransferReply || message->type == kMsgIsoTransferReply ||
                            message->type == kMsgIsoPackedTransferReply) &&
        pool->release(message->deviceAddress, buffer)) {
        // Handed back.
    } else {
        giveLargeBuffer(buffer);
    }
    if (charge.account != nullptr) {
        releaseMemory(charge.account, charge.bytes);
    }
}

void chargeMessageTo(MessageHeader* message, MemoryAccount* account) {
    MessageCharge* charge = messageCharge(message);
    if (charge->account == account) {
        return;
    }
    if (charge->account == nullptr) {
        chargeMemory(account, charge->bytes);
    } else if (account == nullptr) {
        releaseMemory(charge->account, charge->bytes);
    } else {
        moveMemory(charge->account, account, charge->bytes);
    }
    charge->account = account;
}

bool chargeHeldBytes(uint64_t size, MemoryAccount** account) {
    return payFor(size, account);
}

void releaseHeldBytes(MemoryAccount* account, uint64_t size) {
    refund(account, size);
}

MessageHeader* cloneMessage(const MessageHeader* message) {
    const uint64_t size = messageBufferBytes(message->payloadLength);
    MemoryAccount* account = nullptr;
    if (!payFor(size, &account)) {
        return nullptr;
    }
    auto* buffer = static_cast<uint8_t*>(size >= kLargeBufferMinimum ? takeLargeBuffer(size, false, nullptr) : malloc(size));
    if (buffer == nullptr) {
        refund(account, size);
        return nullptr;
    }
    memcpy(buffer + kMessageChargeSize, reinterpret_cast<const uint8_t*>(message) - kFramePrefixSize,
           size - kMessageChargeSize);
    return finishBuffer(buffer, size, account);
}
