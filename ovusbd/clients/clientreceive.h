// The receive thread of a client (clientreceive.cpp): reads one frame at a
// time from the link and hands each message to the protocol layer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ovusbd/clients/transport.h"

// Bytes a receive thread reads ahead of the frame it needs, on a link that
// can read what has arrived (readSome): a small frame comes in one call
// with its prefix, and pipelined small requests several to a call. The
// buffer is made once the client keeps a frame buffer, when the budget
// lends it, and is charged to the client's account for the thread's life,
// like that buffer; the rest of a larger body is read straight into the
// frame buffer.
constexpr size_t kReadAheadBytes = 4096;

// The loop of readConnectionExact with the link already in hand.
int readLinkExact(uint16_t connectionId, NetworkConnection* link, void* buffer, size_t length);

// Thread routine; takes a malloc'd copy of the connection id and frees it.
void* connectionReceiveThread(void* argument);
