// Which new packets ENet may take from a peer link's datagram. ENet
// acknowledges every packet it takes, in order or not, and refuses (leaves
// unacknowledged) a new one once what it keeps undelivered for the peer
// reaches host->maximumWaitingData; packets after a gap wait in ENet until
// the gap is filled. Left alone, packets after a lost one can fill the
// limit, and the packet that fills the gap is then refused for good: the
// peer retransmits it with a doubling back-off until its ENet drops the
// link. So each datagram is read before ENet reads it, and the limit ENet
// applies to it is set from these rules:
// - a packet after a gap (or on another channel, or unreliable) gets in
//   only while the reader is not behind and it keeps ENet within the limit;
// - the packet the reader needs next (the head) gets in when it keeps ENet
//   within the limit, and also whenever ENet holds no complete packet for
//   the reader: then everything ENet holds came after it (within the limit
//   by the rule above), so ENet holds at most the limit and one packet.
// While the reader is behind, packets get in only in order, so the ones
// after a gap cannot take the room the head needs.
//
// Order of checks in parseEnetDataCommands: the header (2 or 4 bytes, the
// flags in the peer id), a compressed datagram yields nothing (the host has
// no compressor, so ENet drops it); then per command: its header whole, a
// known command, its fixed part whole, its data whole; the walk stops at
// the first command that fails a check (ENet drops the rest there too).
#pragma once

#include <stddef.h>
#include <stdint.h>

// One command of a datagram that makes ENet create a packet (unless it
// holds or delivered the packet already).
struct EnetDataCommand {
    uint8_t command;        // ENET_PROTOCOL_COMMAND_SEND_*
    uint8_t channel;
    bool reliable;          // SEND_RELIABLE or SEND_FRAGMENT
    uint16_t start;         // reliable: the packet's first sequence number
    uint32_t packetLength;  // what ENet allocates for the packet
};

// Up to max data commands of the datagram, in order; returns their count.
// checksum: the host adds a 4-byte checksum after the header.
size_t parseEnetDataCommands(const uint8_t* bytes, size_t length, bool checksum, EnetDataCommand* out, size_t max);

// A data command ENet would make a new packet for.
struct EnetNewPacket {
    bool head;      // the reliable packet the reader needs next
    size_t length;
};

struct EnetWaitingState {
    size_t waiting;         // what ENet keeps undelivered for the peer
    size_t limit;           // the link's waiting limit
    bool completeWaiting;   // ENet holds a complete packet for the reader
    bool readerBehind;      // the received queue is at its limit
};

// The maximumWaitingData to give ENet for a datagram whose new packets are
// packets[0..count): ENet takes a new packet while what it keeps is below
// that value, so it takes the packets the rules admit and refuses the first
// one they do not (and the rest of the datagram with it).
size_t enetWaitingLimitFor(const EnetNewPacket* packets, size_t count, const EnetWaitingState& state);
