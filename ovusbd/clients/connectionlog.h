// Log records that a client can cause at will, one per message it sends
// (unknown types, refused requests, failed binds), and those a peer can
// cause before it is a client, one per connection it opens: per connection
// (or source address) and call
// site the first records of a window are logged as they are, the rest are
// counted and the count is logged when the window is over, at the latest at
// the flusher's next tick, or when the connection leaves. Before start and
// after stop every record is logged as it comes.
#pragma once

#include <stdint.h>

#include "ovusbd/clients/peersource.h"

// A window of 10 s with 10 records each: a client that repeats one fault
// gives about one line per second, not one per message.
constexpr uint32_t kLogBurstLines = 10;
constexpr uint32_t kLogBurstWindowMs = 10000;

// logMessage for a record caused by the connection; format is the key, so
// it must be the call site's literal. Counted per connection, and, when the
// connection's source is known (startConnectionLog), per source as well: a
// peer that opens connection after connection gets a fresh connection key
// each time, never a fresh source key.
void logConnectionMessage(uint16_t connectionId, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// logMessage for a record a peer causes whatever it sends: before its link
// is a client (TLS handshake failures, links dropped at a cap), and the
// lines every link gives as it arrives, breaks and leaves. Counted per
// source and call site the same way; its count names the source.
void logPeerMessage(const PeerSource& source, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Logs the counts the connection still has and forgets it (it is leaving).
void flushConnectionLog(uint16_t connectionId);

// Finds the source of a connection's link: true and *out set, or false
// when there is no such connection. Called with no lock of this module held.
typedef bool (*ConnectionSourceLookup)(uint16_t connectionId, PeerSource* out);

// Starts counting and the flusher thread; sourceOf (may be null) lets the
// records of a connection be counted per source too. Returns 0 or a
// negative errno (-EALREADY when it runs; otherwise records are logged as
// they come).
int startConnectionLog(uint32_t linesPerWindow, uint32_t windowMs, ConnectionSourceLookup sourceOf = nullptr);
// Stops the flusher, logs every count still held and stops counting.
void stopConnectionLog();
