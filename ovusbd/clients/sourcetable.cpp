/*
 * Keeps per-source entries in an open-addressed table with linear probing. A source's home slot is
 * its hash masked to the power-of-two capacity, and lookups walk forward from there, wrapping,
 * until they find the source or a free slot. findOrAddSource claims that free slot, removeSource
 * refills the gap by shifting later entries back, and largestSource scans every slot. Capacity is
 * at least twice the limit and additions stop at the limit, so a probe always meets a free slot
 * and ends.
 */
#include "ovusbd/clients/sourcetable.h"

#include <errno.h>
#include <stdlib.h>

namespace {

// Floor of clientsPerSourceFor, applied before the cap to clientLimit.
constexpr uint32_t kMinimumPerSource = 16;

// FNV-1a over the 16 bytes, then a final mix (murmur3's): the slot is
// taken from the low bits, which FNV alone leaves tied to the last byte.
uint32_t hashOf(const PeerSource& source) {
    uint32_t hash = 2166136261u;
    for (uint8_t byte : source.bytes) {
        hash = (hash ^ byte) * 16777619u;
    }
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash;
}

} // namespace

int initSourceTable(SourceTable* table, uint32_t maxSources) {
    uint32_t capacity = 16;
    // Doubles from 16 until capacity reaches twice maxSources, with the product taken in 64 bits
    // so it cannot wrap. maxSources 100 gives 16, 32, 64, 128, 256; a maxSources of 0 or 8 leaves
    // 16.
    while (capacity < uint64_t(maxSources) * 2) {
        capacity *= 2;
    }
    table->entries = static_cast<SourceEntry*>(malloc(sizeof(SourceEntry) * capacity));
    if (table->entries == nullptr) {
        return -ENOMEM;
    }
    // Every slot starts unused, which the probe loops rely on to stop.
    for (uint32_t i = 0; i < capacity; i++) {
        table->entries[i] = SourceEntry{};
    }
    table->capacity = capacity;
    table->count = 0;
    table->limit = maxSources;
    return 0;
}

void freeSourceTable(SourceTable* table) {
    free(table->entries);
    *table = SourceTable{};
}

SourceEntry* findSource(SourceTable* table, const PeerSource& source) {
    const uint32_t mask = table->capacity - 1;
    for (uint32_t i = hashOf(source) & mask;; i = (i + 1) & mask) {
        SourceEntry& entry = table->entries[i];
        if (!entry.used) {
            return nullptr;
        }
        if (samePeerSource(entry.source, source)) {
            return &entry;
        }
    }
}

SourceEntry* findOrAddSource(SourceTable* table, const PeerSource& source) {
    const uint32_t mask = table->capacity - 1;
    for (uint32_t i = hashOf(source) & mask;; i = (i + 1) & mask) {
        SourceEntry& entry = table->entries[i];
        if (!entry.used) {
            // The limit is checked only when a new slot is needed, so a source already present is
            // returned even when the table is full.
            if (table->count >= table->limit) {
                return nullptr;
            }
            entry = SourceEntry{true, source, 0, nullptr};
            table->count++;
            return &entry;
        }
        if (samePeerSource(entry.source, source)) {
            return &entry;
        }
    }
}

// Backward-shift deletion: the entries after the freed slot that would be
// cut off from their home slot move up, so no lookup ever stops early.
void removeSource(SourceTable* table, SourceEntry* entry) {
    const uint32_t mask = table->capacity - 1;
    uint32_t hole = uint32_t(entry - table->entries);
    table->entries[hole] = SourceEntry{};
    table->count--;
    // Walks the run after the hole up to the first unused slot. An entry whose home is not in
    // (hole, i] moves into the hole, and the hole moves to i. With capacity 16 and hole 5, an
    // entry at 7 with home 5 moves to 5, while an entry at 6 with home 6 stays.
    for (uint32_t i = (hole + 1) & mask; table->entries[i].used; i = (i + 1) & mask) {
        const uint32_t home = hashOf(table->entries[i].source) & mask;
        // The entry stays when its home lies cyclically in (hole, i].
        const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (!stays) {
            table->entries[hole] = table->entries[i];
            table->entries[i] = SourceEntry{};
            hole = i;
        }
    }
}

const SourceEntry* largestSource(const SourceTable* table, const PeerSource& except) {
    const SourceEntry* largest = nullptr;
    for (uint32_t i = 0; i < table->capacity; i++) {
        const SourceEntry& entry = table->entries[i];
        if (entry.used && !samePeerSource(entry.source, except) &&
            (largest == nullptr || entry.clients > largest->clients)) {
            largest = &entry;
        }
    }
    return largest;
}

uint32_t clientsPerSourceFor(uint32_t clientLimit) {
    uint32_t share = clientLimit / 8;
    if (share < kMinimumPerSource) {
        share = kMinimumPerSource;
    }
    // A clientLimit of 1000 gives 125. A limit of 64 gives 8, which is raised to 16. A limit of 10
    // gives 16, which is then capped to 10.
    return share < clientLimit ? share : clientLimit;
}
