/*
 * Queues bind and unbind requests on bindQueue and carries them out on one thread. A
 * per-connection counter caps how many requests each client may have outstanding. queueBindRequest
 * takes a share before allocating and gives it back on every failure, while the thread gives it
 * back only after processBind returns. startBindQueue must run before any request is queued;
 * stopBindQueue ends the thread with a null item and frees whatever is still queued.
 */
#include "ovusbd/devices/bindqueue.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/base/config.h"
#include "ovusbd/base/coresettings.h"
#include "ovusbd/base/util.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/devices/devicebinding.h"

LockedList* bindQueue = nullptr;

namespace {
pthread_t bindThread;
bool bindThreadRunning = false;

// Requests queued or being carried out, by connection id. A connection id is
// 16 bits, so a counter per id is a fixed 128 KiB however many clients come.
pthread_mutex_t pendingLock = PTHREAD_MUTEX_INITIALIZER;
uint16_t pending[65536];  // guarded by pendingLock

bool takeShare(uint16_t connectionId) {
    pthread_mutex_lock(&pendingLock);
    // With bindRequestsPerClient at 4, a fifth request from one connection is refused until the
    // thread finishes one of the four.
    const bool room = pending[connectionId] < coreSettings().bindRequestsPerClient;
    if (room) {
        pending[connectionId]++;
    }
    pthread_mutex_unlock(&pendingLock);
    return room;
}

void returnShare(uint16_t connectionId) {
    pthread_mutex_lock(&pendingLock);
    // The check keeps a surplus return at 0 instead of wrapping the counter to 65535.
    if (pending[connectionId] > 0) {
        pending[connectionId]--;
    }
    pthread_mutex_unlock(&pendingLock);
}
} // namespace

int queueBindRequest(uint16_t connectionId, uint32_t deviceAddress, bool bind) {
    if (!takeShare(connectionId)) {
        return -EAGAIN;
    }
    auto* request = static_cast<BindRequest*>(calloc(1, sizeof(BindRequest)));
    if (request == nullptr) {
        returnShare(connectionId);
        return -ENOMEM;
    }
    request->connectionId = connectionId;
    request->deviceAddress = deviceAddress;
    request->bindFlag = bind ? 1 : 0;
    // Any append failure is reported as -ENOMEM. The share goes back and the request is freed, so
    // nothing is left counted.
    if (appendToLockedList(bindQueue, request) != 0) {
        free(request);
        returnShare(connectionId);
        return -ENOMEM;
    }
    return 0;
}

unsigned pendingBindRequests(uint16_t connectionId) {
    pthread_mutex_lock(&pendingLock);
    const unsigned count = pending[connectionId];
    pthread_mutex_unlock(&pendingLock);
    return count;
}

namespace {

void processBind(const BindRequest* request) {
    const auto connectionId = uint16_t(request->connectionId);
    // A client that left while its request waited must not end up holding a
    // device that nobody will ever release.
    if (!connectionExists(connectionId)) {
        logConnectionMessage(connectionId, 6, "Dropping %s request for device %u: connection %u is gone",
                             request->bindFlag ? "bind" : "unbind", request->deviceAddress, connectionId);
        return;
    }
    DeviceBinding binding;
    // The binding is copied, not referenced, so the decisions below act on a snapshot.
    const bool bound = findDeviceBinding(request->deviceAddress, &binding);
    if (request->bindFlag) {
        // A bind of a device that is already bound, by this client or another, is dropped here
        // with no action.
        if (!bound) {
            bindDevice(connectionId, request->deviceAddress);
        }
        return;
    }
    if (!bound) {
        return;
    }
    // The client's own device is unbound directly. The two unbindDevice calls differ only in their
    // last argument.
    if (binding.connectionId == connectionId) {
        unbindDevice(binding.bindingId, 1, 0);
        return;
    }
    char* kick = getConfigString("OnDeviceKick", nullptr, false);
    // Another client's device is unbound only when OnDeviceKick is unset or empty, or when the
    // script named there returns true.
    const bool allowed = kick == nullptr || kick[0] == '\0' || runDeviceKickScript(kick, &binding, connectionId);
    free(kick);
    if (allowed) {
        unbindDevice(binding.bindingId, 1, 1);
    }
}

} // namespace

void* bindUnbindProcessingThread(void*) {
    for (;;) {
        auto* request = static_cast<BindRequest*>(takeFromLockedList(bindQueue));
        if (request == nullptr) {
            // A null item, such as the stop item that stopBindQueue appends, ends the thread.
            break;
        }
        processBind(request);
        // The share is returned after processing, so pendingBindRequests still counts the request
        // while it is being carried out.
        returnShare(uint16_t(request->connectionId));
        free(request);
    }
    return nullptr;
}

int startBindQueue() {
    pthread_mutex_lock(&pendingLock);
    // Counters are reset at each start, so shares not returned in a previous run do not carry
    // over.
    memset(pending, 0, sizeof pending);
    pthread_mutex_unlock(&pendingLock);
    bindQueue = createLockedList();
    if (bindQueue == nullptr) {
        return -ENOMEM;
    }
    const int rc = pthread_create(&bindThread, nullptr, bindUnbindProcessingThread, nullptr);
    if (rc != 0) {
        destroyLockedList(bindQueue);
        bindQueue = nullptr;
        // pthread_create returns a positive error number, which is negated here. The queue is
        // destroyed so that nothing is left made.
        return -rc;
    }
    bindThreadRunning = true;
    return 0;
}

void stopBindQueue() {
    if (bindQueue == nullptr) {
        return;
    }
    if (bindThreadRunning) {
        while (appendToLockedList(bindQueue, nullptr) != 0) {
            sleepMilliseconds(100);  // no memory for the stop item yet
        }
        pthread_join(bindThread, nullptr);
        bindThreadRunning = false;
    }
    // Items still queued after the join are freed without running. Their shares stay counted until
    // the next startBindQueue resets them.
    clearLockedList(bindQueue, [](void* item, void*) { free(item); });
    destroyLockedList(bindQueue);
    bindQueue = nullptr;
}
