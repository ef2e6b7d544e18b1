// What ENet may take from a peer link's datagram: the data commands read
// from the datagram's bytes, and the waiting limit the rules give for them.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "ovusbd/trovix/enetadmission.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes& operator+=(Bytes& b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return b;
}

void put16(Bytes* b, uint16_t v) {
    b->push_back(uint8_t(v >> 8));
    b->push_back(uint8_t(v));
}
void put32(Bytes* b, uint32_t v) {
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
// Commands as the wire carries them: command byte, channel, sequence number.
void reliable(Bytes* b, uint16_t sequence, uint16_t length) {
    *b += {0x86, 0};  // SEND_RELIABLE, acknowledge flag
    put16(b, sequence);
    put16(b, length);
    b->insert(b->end(), length, 0x5a);
}
void fragment(Bytes* b, uint16_t sequence, uint16_t start, uint16_t length, uint32_t total) {
    *b += {0x88, 0};  // SEND_FRAGMENT
    put16(b, sequence);
    put16(b, start);
    put16(b, length);
    put32(b, 4);      // fragment count
    put32(b, 1);      // fragment number
    put32(b, total);
    put32(b, length); // offset
    b->insert(b->end(), length, 0xa5);
}
void acknowledge(Bytes* b) {
    *b += {0x01, 0xff};
    put16(b, 1);
    put16(b, 7);
    put16(b, 9);
}
Bytes header(bool sentTime) {
    Bytes b;
    put16(&b, sentTime ? 0x8000 : 0);  // peer id 0, the sent-time flag
    if (sentTime) put16(&b, 0x1234);
    return b;
}

TEST(EnetAdmission, DataCommandsOfADatagram) {
    Bytes mixed = header(true);
    acknowledge(&mixed);
    reliable(&mixed, 5, 3);
    fragment(&mixed, 9, 8, 10, 4000);
    EnetDataCommand out[8];
    ASSERT_EQ(parseEnetDataCommands(mixed.data(), mixed.size(), false, out, 8), 2u);
    EXPECT_TRUE(out[0].reliable);
    EXPECT_EQ(out[0].start, 5);
    EXPECT_EQ(out[0].packetLength, 3u);
    EXPECT_TRUE(out[1].reliable);
    EXPECT_EQ(out[1].start, 8) << "a fragment counts by its packet's first sequence number";
    EXPECT_EQ(out[1].packetLength, 4000u) << "ENet allocates the whole packet at its first fragment";

    struct Case {
        const char* name;
        Bytes bytes;
        bool checksum;
        size_t commands;
    };
    Bytes noSentTime = header(false);
    reliable(&noSentTime, 1, 2);
    Bytes checksummed = header(true);
    put32(&checksummed, 0);
    reliable(&checksummed, 1, 2);
    Bytes compressed = header(true);
    compressed[0] |= 0x40;
    reliable(&compressed, 1, 2);
    Bytes shortData = header(true);
    reliable(&shortData, 1, 2);
    reliable(&shortData, 2, 20);
    shortData.resize(shortData.size() - 1);
    Bytes unknown = header(true);
    reliable(&unknown, 1, 2);
    unknown += {0x0d, 0, 0, 0};
    reliable(&unknown, 2, 2);
    Bytes cutHeader = header(true);
    reliable(&cutHeader, 1, 2);
    cutHeader += {0x86, 0, 0};
    const Case cases[] = {
        {"no sent time: a 2-byte header", noSentTime, false, 1},
        {"a checksum after the header", checksummed, true, 1},
        {"compressed: ENet drops it", compressed, false, 0},
        {"data cut short: the walk stops there", shortData, false, 1},
        {"an unknown command ends the walk", unknown, false, 1},
        {"a command header cut short", cutHeader, false, 1},
        {"one byte", Bytes{0x80}, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseEnetDataCommands(c.bytes.data(), c.bytes.size(), c.checksum, out, 8), c.commands) << c.name;
    }
    EXPECT_EQ(parseEnetDataCommands(mixed.data(), mixed.size(), false, out, 1), 1u) << "at most max";
}

TEST(EnetAdmission, WaitingLimitForANewPacket) {
    constexpr size_t L = 1000;
    struct Case {
        const char* name;
        std::vector<EnetNewPacket> packets;
        EnetWaitingState state;
        size_t limit;  // ENet takes a new packet while it keeps less
    };
    const Case cases[] = {
        {"within the limit", {{false, 100}}, {900, L, false, false}, SIZE_MAX},
        {"past the limit", {{false, 101}}, {900, L, false, false}, 900},
        {"after a gap, reader behind", {{false, 10}}, {0, L, false, true}, 0},
        {"head, reader behind, within", {{true, 100}}, {900, L, true, true}, SIZE_MAX},
        {"head past the limit, complete packets wait", {{true, 101}}, {900, L, true, false}, 900},
        {"head past the limit, nothing complete waits", {{true, 5000}}, {L, L, false, true}, SIZE_MAX},
        {"head first, then one past the limit", {{true, 500}, {false, 1}}, {L, L, false, false}, 1500},
        {"two within, the third past", {{false, 10}, {false, 10}, {false, 981}}, {0, L, false, false}, 20},
        {"over the limit already", {{false, 0}}, {L + 1, L, false, false}, L + 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enetWaitingLimitFor(c.packets.data(), c.packets.size(), c.state), c.limit) << c.name;
    }
}

} // namespace
