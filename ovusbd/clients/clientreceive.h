// The receive thread of a client (clientreceive.cpp): reads one frame at a
// time from the link and hands each message to the protocol layer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ovusbd/clients/transport.h"

// The loop of readConnectionExact with the link already in hand.
int readLinkExact(uint16_t connectionId, NetworkConnection* link, void* buffer, size_t length);

// Thread routine; takes a malloc'd copy of the connection id and frees it.
void* connectionReceiveThread(void* argument);
