/*
 * Holds the module pointer and the small helpers the module's parts share: a monotonic clock read,
 * one-second sleeps on tick that wakeTicks cuts short, the shutdown flag, and reads and pins of a
 * record under its stripe lock. A pin raises the record's users count, and dropping the last pin
 * broadcasts usersGone.
 */
#include "ovusbd/clients/connectionmodule.h"

#include <pthread.h>
#include <time.h>

ConnectionModule* connectionModule = nullptr;

timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

void waitOneTick() {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    pthread_mutex_lock(&connectionModule->mutex);
    // Checked under the mutex, so a thread that finds shutdown already begun does not sleep at
    // all.
    if (!connectionModule->shuttingDown) {
        pthread_cond_timedwait(&connectionModule->tick, &connectionModule->mutex, &deadline);
    }
    pthread_mutex_unlock(&connectionModule->mutex);
}

void wakeTicks() {
    pthread_mutex_lock(&connectionModule->mutex);
    pthread_cond_broadcast(&connectionModule->tick);
    pthread_mutex_unlock(&connectionModule->mutex);
}

bool moduleShuttingDown() {
    pthread_mutex_lock(&connectionModule->mutex);
    bool down = connectionModule->shuttingDown;
    pthread_mutex_unlock(&connectionModule->mutex);
    return down;
}

ClientState clientState(uint16_t id) {
    // The default is not found but stopping, so a caller that checks only stopping treats a gone
    // client as stopped.
    ClientState s{false, true, false, false};
    withClient(id, [&](ConnectedClient* c) {
        s.found = true;
        s.stopping = c->stopFlag != 0;
        s.transmitEnded = c->transmitEnded != 0;
        s.receiveEnded = c->receiveEnded != 0;
    });
    return s;
}

ConnectedClient* pinClient(uint16_t id) {
    ConnectedClient* pinned = nullptr;
    withClient(id, [&](ConnectedClient* c) {
        // No new pin is given once stopFlag is set.
        if (c->stopFlag == 0) {
            c->users++;
            pinned = c;
        }
    });
    return pinned;
}

void unpinClient(ConnectedClient* client) {
    pthread_mutex_t* stripe = clientStripe(client->connectionId);
    pthread_mutex_lock(stripe);
    if (--client->users == 0) {
        pthread_cond_broadcast(&client->usersGone);
    }
    pthread_mutex_unlock(stripe);
}
