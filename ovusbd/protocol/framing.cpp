#include "ovusbd/protocol/framing.h"

#include "ovusbd/protocol/largebuffers.h"

#include <lz4.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void initFrameEncoder(FrameEncoder* encoder, uint32_t compressionLimit, MemoryAccount* account) {
    encoder->buffer = nullptr;
    encoder->size = 0;
    encoder->compressionLimit = compressionLimit;
    encoder->account = account;
}

void releaseFrameEncoder(FrameEncoder* encoder) {
    if (encoder->buffer != nullptr) {
        giveLargeBuffer(encoder->buffer);
        releaseMemory(encoder->account, encoder->size);
    }
    encoder->buffer = nullptr;
    encoder->size = 0;
}

int encodeFrame(FrameEncoder* encoder, MessageHeader* message, const uint8_t** frame, size_t* frameLength) {
    // Computed in 64 bits: a payload length near 2^32 must not wrap below the limit.
    const uint64_t body = uint64_t(kMessageHeaderSize) + message->payloadLength;
    if (body > kMaxFrameLength) {
        return FRAME_TOO_BIG;
    }
    const uint32_t bodyLength = uint32_t(body);
    FramePrefix* prefix = messagePrefix(message);
    prefix->compressedLength = 0;
    prefix->bodyLength = bodyLength;
    if (bodyLength > encoder->compressionLimit) {
        const size_t needed = size_t(bodyLength) + kFramePrefixSize;
        if (encoder->size < needed) {
            // Compression is worth a buffer only while the budget lends it.
            releaseFrameEncoder(encoder);
            if (tryTakeMemory(encoder->account, needed)) {
                encoder->buffer = takeLargeBuffer(needed, false, nullptr);
                if (encoder->buffer == nullptr) {
                    releaseMemory(encoder->account, needed);
                } else {
                    encoder->size = needed;
                }
            }
        }
        // At most L output bytes: a block that does not shrink the body is
        // not worth sending, LZ4 then returns 0 and the raw body goes out.
        const int compressed =
            encoder->buffer == nullptr
                ? 0
                : LZ4_compress_default(reinterpret_cast<const char*>(message),
                                       reinterpret_cast<char*>(encoder->buffer + kFramePrefixSize), int(bodyLength),
                                       int(bodyLength));
        if (compressed > 0) {
            FramePrefix out{uint32_t(compressed), bodyLength};
            memcpy(encoder->buffer, &out, sizeof out);
            *frame = encoder->buffer;
            *frameLength = kFramePrefixSize + size_t(compressed);
            return 0;
        }
    }
    *frame = reinterpret_cast<const uint8_t*>(prefix);
    *frameLength = kFramePrefixSize + size_t(bodyLength);
    return 0;
}

namespace {

thread_local FrameDecoder* dispatchingDecoder = nullptr;

bool isLarge(size_t bodyBytes) {
    return bodyBytes > kKeptFrameBody;
}

// A buffer of size bytes (lead included) is one frame's alone.
bool isFrameBuffer(size_t size) {
    return size > kKeptFrameBody + kMessageLeadSize;
}

void dropBuffer(FrameDecoder* decoder, uint8_t** buffer, size_t* size) {
    if (*buffer != nullptr) {
        giveLargeBuffer(*buffer);
        releaseMemory(decoder->account, *size);
    }
    *buffer = nullptr;
    *size = 0;
}

// Whether the buffer must be made anew for a body of n bytes: a kept buffer
// grows to the largest small body; a large buffer is made for its frame
// alone (endFrame drops it), so it is never too big here.
bool mustMake(size_t size, size_t n) {
    return size < n + kMessageLeadSize;
}

// Makes a buffer for a body of n bytes, its bytes already taken.
uint8_t* makeBuffer(size_t n) {
    const size_t needed = n + kMessageLeadSize;
    bool fresh = true;
    uint8_t* buffer = takeLargeBuffer(needed, false, &fresh);
    // A fresh large buffer has no pages yet. Reading from the socket into it
    // would take each page fault while the kernel holds the socket locked,
    // and the peer's segments would wait for every one of them: fault the
    // pages in here. A cached one has them already.
    if (buffer != nullptr && fresh && isLarge(n)) {
        for (size_t at = 0; at < needed; at += 4096) {
            buffer[at] = 0;
        }
    }
    return buffer;
}

} // namespace

int beginFrame(FrameDecoder* decoder, const FrameSizes* sizes, MemoryWait wait) {
    const bool compressed = sizes->compressedLength != 0;
    const size_t frameBytes = sizes->frameBytes;
    const size_t inflateBytes = compressed ? sizes->bodyLength : 0;
    const bool makeFrame = mustMake(decoder->frameSize, frameBytes);
    const bool makeInflate = compressed && mustMake(decoder->inflateSize, inflateBytes);
    // A kept buffer that is too small makes way first, so its bytes are not
    // counted twice while the new one waits.
    if (makeFrame) {
        dropBuffer(decoder, &decoder->frame, &decoder->frameSize);
    }
    if (makeInflate) {
        dropBuffer(decoder, &decoder->inflate, &decoder->inflateSize);
    }
    // Both buffers of a frame are taken in one go: a thread holding one while
    // waiting for the other could wait on a thread that does the same.
    const size_t frameCost = makeFrame ? frameBytes + kMessageLeadSize : 0;
    const size_t inflateCost = makeInflate ? inflateBytes + kMessageLeadSize : 0;
    if (frameCost + inflateCost == 0) {
        return 0;
    }
    if (!takeMemory(decoder->account, frameCost + inflateCost, wait)) {
        return -ECANCELED;
    }
    if (makeFrame) {
        decoder->frame = makeBuffer(frameBytes);
        decoder->frameSize = decoder->frame != nullptr ? frameCost : 0;
    }
    if (makeInflate) {
        decoder->inflate = makeBuffer(inflateBytes);
        decoder->inflateSize = decoder->inflate != nullptr ? inflateCost : 0;
    }
    // The bytes of a buffer that was not made go back; endFrame gives back
    // the rest.
    const size_t unmade = (makeFrame && decoder->frame == nullptr ? frameCost : 0) +
                          (makeInflate && decoder->inflate == nullptr ? inflateCost : 0);
    if (unmade != 0) {
        releaseMemory(decoder->account, unmade);
        endFrame(decoder);
        return -ENOMEM;
    }
    return 0;
}

void endFrame(FrameDecoder* decoder) {
    if (isFrameBuffer(decoder->frameSize)) {
        dropBuffer(decoder, &decoder->frame, &decoder->frameSize);
    }
    if (isFrameBuffer(decoder->inflateSize)) {
        dropBuffer(decoder, &decoder->inflate, &decoder->inflateSize);
    }
}

void releaseFrameDecoder(FrameDecoder* decoder) {
    dropBuffer(decoder, &decoder->frame, &decoder->frameSize);
    dropBuffer(decoder, &decoder->inflate, &decoder->inflateSize);
    *decoder = FrameDecoder{};
}

void setDispatchingDecoder(FrameDecoder* decoder) {
    dispatchingDecoder = decoder;
}

MessageHeader* takeReceivedMessage(const MessageHeader* body) {
    FrameDecoder* d = dispatchingDecoder;
    if (d != nullptr) {
        uint8_t** buffers[] = {&d->frame, &d->inflate};
        size_t* sizes[] = {&d->frameSize, &d->inflateSize};
        for (int i = 0; i < 2; i++) {
            uint8_t* buffer = *buffers[i];
            const size_t size = *sizes[i];
            if (isFrameBuffer(size) && reinterpret_cast<const uint8_t*>(body) == buffer + kMessageLeadSize) {
                // The buffer and what it costs the client become the message's.
                *buffers[i] = nullptr;
                *sizes[i] = 0;
                auto* charge = reinterpret_cast<MessageCharge*>(buffer);
                charge->bytes = size;
                charge->account = d->account;
                if (d->account == nullptr) {
                    // A message charges no one until it is sent.
                    releaseMemory(nullptr, size);
                }
                return reinterpret_cast<MessageHeader*>(buffer + kMessageLeadSize);
            }
        }
    }
    return cloneMessage(body);
}
