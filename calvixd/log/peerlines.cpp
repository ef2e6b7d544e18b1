/*
 * Finds a line's level by comparing format addresses, not their contents.
 */
#include "calvixd/log/peerlines.h"

int PeerLineLevel(const char* format)
{
    for (const PeerLineEntry& entry : PEER_LINES)
        if (entry.format == format)
            return entry.level;
    return LOG_BURST_WARNING;
}
