// Every event log line a peer can cause at will: by connecting, by what it
// sends, by leaving, by being unreachable for a dial, by the data
// connections it opens, and, with debug lines on, by any failure its
// connections meet. Each is written only through CPeerLog, which counts it
// per source and line, never straight to the event log. A call site names
// its line here: the address of the text is the line's key, so each text
// exists once in the program (inline variables).
#pragma once

#include "calvixd/log/logbursttable.h"

// The accept loop or the handshake thread could not take the connection.
inline constexpr char PEER_LINE_NO_RESOURCES[] =
    "Client connected from %s, but was rejected due to insufficient resources on server.\n";
inline constexpr char PEER_LINE_FILTERS_REFUSED[] = "Client connected from %s, but was rejected by IP filters.\n";
inline constexpr char PEER_LINE_DESKTOP_INVALID[] =
    "Remote Desktop Client app connection was rejected due to invalid data.\n";
inline constexpr char PEER_LINE_INVALID_DATA[] = "Client connected from %s, but was rejected due to invalid data.\n";
inline constexpr char PEER_LINE_INCOMPATIBLE[] =
    "Client connected from %s, but was rejected due to incompatible version.\n";
inline constexpr char PEER_LINE_UNSUPPORTED[] =
    "Client connected from %s, but was rejected due to unsupported request.\n";
inline constexpr char PEER_LINE_CONNECTED[] = "Client connected from %s\n";
// Session connections that end.
inline constexpr char PEER_LINE_DISCONNECTED[] = "Client disconnected (%s)\n";
inline constexpr char PEER_LINE_INVALID_PACKET[] = "Client disconnected after invalid packet (%s)\n";
inline constexpr char PEER_LINE_PING_TIMEOUT[] = "Client disconnected after ping timeout (%s)\n";
inline constexpr char PEER_LINE_FILTERS_DISCONNECTED[] = "Client disconnected by IP filters (%s)\n";
inline constexpr char PEER_LINE_UNSENT[] = "Client disconnected, too much data waits to be sent to it (%s)\n";
// Dials of callback connections and dial-backs.
inline constexpr char PEER_LINE_CALLBACK_FAILED[] = "Can not establish callback connection to %s\n";
// Device data connections.
inline constexpr char PEER_LINE_DEVICE_CONNECTED[] =
    "Client connected the USB device (%s; %s; VID %04x; PID %04x; Serial %s; Port %s).\n";
inline constexpr char PEER_LINE_DEVICE_DISCONNECTED[] =
    "Client disconnected from USB device (%s; %s; VID %04x; PID %04x; Serial %s; Port %s).\n";
inline constexpr char PEER_LINE_RECORD_TOO_LONG[] =
    "Client data connection closed, its record of %u bytes is longer than the %u bytes allowed (%s; %s; VID %04x; "
    "PID %04x; Serial %s; Port %s).\n";
// The driver's message for the client's data connection is longer than
// any the daemon takes.
inline constexpr char PEER_LINE_MESSAGE_TOO_LONG[] =
    "Client data connection closed, a message of %u bytes from the USB device is longer than the %u bytes allowed "
    "(%s; %s; VID %04x; PID %04x; Serial %s; Port %s).\n";
inline constexpr char PEER_LINE_NO_MEMORY[] = "Error, can not allocate memory for device.\n";
// Debug lines (debuglog=true), counted per module and line.
inline constexpr char PEER_LINE_DEBUG[] = "Debug: Module 0x%04x Line %lu Error %lu\n";

struct PeerLineEntry {
    const char* format;
    int level;
};

// The whole list, in the order above.
inline constexpr PeerLineEntry PEER_LINES[] = {
    {PEER_LINE_NO_RESOURCES, LOG_BURST_ERROR},
    {PEER_LINE_FILTERS_REFUSED, LOG_BURST_WARNING},
    {PEER_LINE_DESKTOP_INVALID, LOG_BURST_WARNING},
    {PEER_LINE_INVALID_DATA, LOG_BURST_WARNING},
    {PEER_LINE_INCOMPATIBLE, LOG_BURST_WARNING},
    {PEER_LINE_UNSUPPORTED, LOG_BURST_WARNING},
    {PEER_LINE_CONNECTED, LOG_BURST_INFO},
    {PEER_LINE_DISCONNECTED, LOG_BURST_INFO},
    {PEER_LINE_INVALID_PACKET, LOG_BURST_INFO},
    {PEER_LINE_PING_TIMEOUT, LOG_BURST_INFO},
    {PEER_LINE_FILTERS_DISCONNECTED, LOG_BURST_INFO},
    {PEER_LINE_UNSENT, LOG_BURST_INFO},
    {PEER_LINE_CALLBACK_FAILED, LOG_BURST_WARNING},
    {PEER_LINE_DEVICE_CONNECTED, LOG_BURST_INFO},
    {PEER_LINE_DEVICE_DISCONNECTED, LOG_BURST_INFO},
    {PEER_LINE_RECORD_TOO_LONG, LOG_BURST_WARNING},
    {PEER_LINE_MESSAGE_TOO_LONG, LOG_BURST_WARNING},
    {PEER_LINE_NO_MEMORY, LOG_BURST_ERROR},
    {PEER_LINE_DEBUG, LOG_BURST_INFO},
};

// The level the list gives the line; LOG_BURST_WARNING for a text that is
// not in it.
int PeerLineLevel(const char* format);
