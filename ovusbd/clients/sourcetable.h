// The clients of each source address (peersource.h), for the share of the
// client slots and of the memory budget that one source may hold. A table
// of fixed capacity, made once for the most clients the server serves (every
// source in it has at least one client), with open addressing: a lookup or
// an update costs the same with 10 sources as with 60000. No locks: the
// connection module guards it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ovusbd/clients/peersource.h"

struct MemoryAccount;

struct SourceEntry {
    bool used;              // false: the slot is free
    PeerSource source;
    uint32_t clients;
    MemoryAccount* memory;  // the source's account; its clients' accounts lie inside it
};

struct SourceTable {
    SourceEntry* entries;
    uint32_t capacity;  // a power of two, at least twice the sources it may hold
    uint32_t count;     // slots in use
    uint32_t limit;     // the most sources it holds
};

// A table for up to maxSources sources. 0 or -ENOMEM.
int initSourceTable(SourceTable* table, uint32_t maxSources);
void freeSourceTable(SourceTable* table);

// The entry of source, or null.
SourceEntry* findSource(SourceTable* table, const PeerSource& source);
// The entry of source, made (clients 0, no account) when there is none;
// null when the table holds its limit of sources already.
SourceEntry* findOrAddSource(SourceTable* table, const PeerSource& source);
// Frees the entry; every pointer into the table may move.
void removeSource(SourceTable* table, SourceEntry* entry);
// The source with the most clients other than except, or null when there
// is none. Walks the whole table: asked only once the server is full.
const SourceEntry* largestSource(const SourceTable* table, const PeerSource& except);

// The clients one source may have at once out of clientLimit: an eighth,
// at least 16 (or clientLimit when that is less).
uint32_t clientsPerSourceFor(uint32_t clientLimit);
