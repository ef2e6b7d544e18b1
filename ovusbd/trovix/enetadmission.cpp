/*
 * Turns one datagram into the limit ENet applies while reading it. parseEnetDataCommands walks the
 * header and the commands and returns only the data commands, in order. The caller marks which of
 * them are new packets and which is the head, then passes them to enetWaitingLimitFor. That
 * function replays the admission rules against the link's current waiting state. The two functions
 * share no state.
 */
#include "ovusbd/trovix/enetadmission.h"

#include <stddef.h>

#include <enet/protocol.h>

namespace {

// ENet fields are big-endian: bytes {0x01, 0x02} read as 258.
uint16_t readBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t readBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The fixed part of each command, as ENet sizes it.
size_t commandSize(uint8_t command) {
    // A zero size marks an unknown command, which ends the caller's walk.
    switch (command) {
    case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE: return sizeof(ENetProtocolAcknowledge);
    case ENET_PROTOCOL_COMMAND_CONNECT: return sizeof(ENetProtocolConnect);
    case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT: return sizeof(ENetProtocolVerifyConnect);
    case ENET_PROTOCOL_COMMAND_DISCONNECT: return sizeof(ENetProtocolDisconnect);
    case ENET_PROTOCOL_COMMAND_PING: return sizeof(ENetProtocolPing);
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: return sizeof(ENetProtocolSendReliable);
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE: return sizeof(ENetProtocolSendUnreliable);
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT: return sizeof(ENetProtocolSendFragment);
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED: return sizeof(ENetProtocolSendUnsequenced);
    case ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT: return sizeof(ENetProtocolBandwidthLimit);
    case ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE: return sizeof(ENetProtocolThrottleConfigure);
    // The unreliable fragment uses the reliable fragment's layout, so both have the same fixed
    // part.
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT: return sizeof(ENetProtocolSendFragment);
    default: return 0;
    }
}

} // namespace

size_t parseEnetDataCommands(const uint8_t* bytes, size_t length, bool checksum, EnetDataCommand* out, size_t max) {
    if (length < offsetof(ENetProtocolHeader, sentTime)) return 0;
    const uint16_t flags = readBe16(bytes) & ENET_PROTOCOL_HEADER_FLAG_MASK;
    if ((flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return 0;
    // sentTime is on the wire only when its flag is set, so the command area starts either after
    // the whole header or where sentTime would begin.
    size_t at = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader)
                                                                   : offsetof(ENetProtocolHeader, sentTime);
    if (checksum) at += sizeof(enet_uint32);
    size_t count = 0;
    // at <= length keeps length - at from wrapping after the checksum has been added to a short
    // datagram.
    while (count < max && at <= length && length - at >= sizeof(ENetProtocolCommandHeader)) {
        const uint8_t* c = bytes + at;
        const uint8_t command = c[0] & ENET_PROTOCOL_COMMAND_MASK;
        const size_t size = commandSize(command);
        if (size == 0 || length - at < size) break;
        // Unreliable and unsequenced commands keep start 0 and reliable false.
        EnetDataCommand d{command, c[offsetof(ENetProtocolCommandHeader, channelID)], false, 0, 0};
        size_t dataLength = 0;
        switch (command) {
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
            dataLength = readBe16(c + offsetof(ENetProtocolSendReliable, dataLength));
            d.reliable = true;
            d.start = readBe16(c + offsetof(ENetProtocolCommandHeader, reliableSequenceNumber));
            d.packetLength = uint32_t(dataLength);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
            dataLength = readBe16(c + offsetof(ENetProtocolSendUnreliable, dataLength));
            d.packetLength = uint32_t(dataLength);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
            dataLength = readBe16(c + offsetof(ENetProtocolSendUnsequenced, dataLength));
            d.packetLength = uint32_t(dataLength);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            dataLength = readBe16(c + offsetof(ENetProtocolSendFragment, dataLength));
            d.reliable = command == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT;
            d.start = readBe16(c + offsetof(ENetProtocolSendFragment, startSequenceNumber));
            // Every fragment reports the whole packet's total length, since that is what ENet
            // allocates when it creates the packet.
            d.packetLength = readBe32(c + offsetof(ENetProtocolSendFragment, totalLength));
            break;
        // Commands without data are stepped over without being counted, so out holds data commands
        // only.
        default:
            at += size;
            continue;
        }
        if (length - at - size < dataLength) break;
        out[count++] = d;
        at += size + dataLength;
    }
    return count;
}

size_t enetWaitingLimitFor(const EnetNewPacket* packets, size_t count, const EnetWaitingState& state) {
    // What ENet will keep before each new packet, had it taken the ones
    // before; a value past SIZE_MAX only refuses more.
    size_t projected = state.waiting;
    for (size_t i = 0; i < count; i++) {
        const size_t length = packets[i].length;
        const bool fits = projected <= state.limit && length <= state.limit - projected;
        // Example: waiting 100, limit 150, head of 60. The packet does not fit, since 60 > 50.
        // With completeWaiting set it is refused and 100 is returned, which ENet reaches at once.
        // Without completeWaiting it is admitted and projected becomes 160, so any later non-head
        // packet fails the projected <= limit check.
        const bool admitted = packets[i].head ? fits || !state.completeWaiting : fits && !state.readerBehind;
        if (!admitted) return projected;
        // The sum saturates rather than wrapping, so an overflow can only refuse later packets.
        projected = length > SIZE_MAX - projected ? SIZE_MAX : projected + length;
    }
    // Every packet was admitted, so ENet gets no bound for this datagram.
    return SIZE_MAX;
}
