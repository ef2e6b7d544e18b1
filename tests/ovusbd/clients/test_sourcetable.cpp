// The table of source addresses behind the per-source share of the client
// slots: checked against a plain map through long runs of adds and removes
// that collide, and the share itself as a table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <random>
#include <vector>

#include "ovusbd/clients/sourcetable.h"

namespace {

PeerSource ipv4(uint32_t address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    return peerSourceOf(reinterpret_cast<sockaddr*>(&a));
}

TEST(SourceTable, ShareOfTheClientSlots) {
    struct Case {
        uint32_t limit, share;
    };
    const Case cases[] = {
        {1, 1}, {3, 3}, {16, 16}, {40, 16}, {128, 16}, {136, 17}, {896, 112}, {65535, 8191},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientsPerSourceFor(c.limit), c.share) << c.limit;
    }
}

// Every lookup after any mix of adds and removes finds exactly what a map
// holds; a table at its limit refuses a new source but still finds the
// ones it has. A small table makes the probe runs long and the removals
// move entries.
TEST(SourceTable, AgreesWithAMapThroughAddsAndRemoves) {
    constexpr uint32_t kLimit = 24;
    SourceTable table{};
    ASSERT_EQ(initSourceTable(&table, kLimit), 0);
    std::map<uint32_t, uint32_t> model;  // address -> clients
    std::mt19937 rng(11);
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 40; i++) addresses.push_back(rng());
    for (int step = 0; step < 20000; step++) {
        const uint32_t address = addresses[rng() % addresses.size()];
        const PeerSource source = ipv4(address);
        if (rng() % 3 != 0) {
            SourceEntry* entry = findOrAddSource(&table, source);
            const bool known = model.count(address) != 0;
            if (!known && model.size() >= kLimit) {
                ASSERT_EQ(entry, nullptr) << "step " << step;
                continue;
            }
            ASSERT_NE(entry, nullptr) << "step " << step;
            ASSERT_TRUE(samePeerSource(entry->source, source));
            entry->clients++;
            model[address]++;
        } else if (SourceEntry* entry = findSource(&table, source)) {
            ASSERT_EQ(model.count(address), 1u) << "step " << step;
            if (--entry->clients == 0) {
                removeSource(&table, entry);
            }
            if (--model[address] == 0) {
                model.erase(address);
            }
        } else {
            ASSERT_EQ(model.count(address), 0u) << "step " << step;
        }
        ASSERT_EQ(table.count, model.size());
        for (uint32_t a : addresses) {
            SourceEntry* found = findSource(&table, ipv4(a));
            const auto it = model.find(a);
            ASSERT_EQ(found != nullptr, it != model.end()) << "step " << step << ", address " << a;
            if (found != nullptr) {
                ASSERT_EQ(found->clients, it->second);
            }
        }
    }
    freeSourceTable(&table);
}

// An IPv6 /64 is one source whatever the host part; IPv4 mapped into IPv6
// is the IPv4 address.
TEST(SourceTable, KeysAreTheSourcesOfPeerSource) {
    SourceTable table{};
    ASSERT_EQ(initSourceTable(&table, 4), 0);
    auto v6 = [](const char* text) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        return peerSourceOf(reinterpret_cast<sockaddr*>(&a));
    };
    SourceEntry* first = findOrAddSource(&table, v6("2001:db8:1:2::1"));
    ASSERT_NE(first, nullptr);
    first->clients = 1;
    EXPECT_EQ(findSource(&table, v6("2001:db8:1:2:ffff::9")), first);
    EXPECT_EQ(findSource(&table, v6("2001:db8:1:3::1")), nullptr);
    SourceEntry* mapped = findOrAddSource(&table, v6("::ffff:192.0.2.7"));
    ASSERT_NE(mapped, nullptr);
    mapped->clients = 1;
    EXPECT_EQ(findSource(&table, ipv4(0xc0000207u)), mapped);
    freeSourceTable(&table);
}

} // namespace
