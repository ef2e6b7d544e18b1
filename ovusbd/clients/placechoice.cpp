/*
 * Picks the candidate idle longest among those holding no device, not being removed and idle at
 * least minIdleSeconds; gives -1 when none qualifies.
 */
#include "ovusbd/clients/placechoice.h"

int choosePlaceVictim(const PlaceCandidate* candidates, size_t count, int64_t minIdleSeconds) {
    int chosen = -1;
    for (size_t i = 0; i < count; i++) {
        const PlaceCandidate& c = candidates[i];
        if (c.holdsDevice || c.removing || c.idleSeconds < minIdleSeconds) {
            continue;
        }
        if (chosen < 0 || c.idleSeconds > candidates[chosen].idleSeconds) {
            chosen = int(i);
        }
    }
    return chosen;
}
