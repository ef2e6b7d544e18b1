// Which client gives up its place to a newcomer once the places it would
// take are all held (fairshare.h decides whether the newcomer takes one at
// all). Across sources the place comes from the source that holds the most;
// inside a source from a neighbour of the newcomer. Either way the client
// that goes is the one that has asked for nothing (no message but
// keep-alives) for longest, so a client at work keeps its place; one that
// holds a device never goes, nor one already being removed. Pure: the
// caller collects the candidates and their idle time.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct PlaceCandidate {
    uint16_t connectionId;
    bool holdsDevice;
    bool removing;
    // Seconds since its last message other than a keep-alive, or since it
    // connected when it has sent none.
    int64_t idleSeconds;
};

// The index of the candidate that goes, or -1 when none may: the one idle
// longest among those idle for at least minIdleSeconds (the first of equals,
// so the oldest when the candidates come in the order they connected).
int choosePlaceVictim(const PlaceCandidate* candidates, size_t count, int64_t minIdleSeconds);
