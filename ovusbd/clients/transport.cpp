/*
 * Drives the list of network services. Each runService function walks serviceList with
 * forEachInLockedList and calls one operation slot on every service, skipping a service whose slot
 * is null. Extra state travels through the walk's argument pointer: ListenWalk carries the running
 * result and the port pointer, stopAction receives the flag, and StartOrStop carries the
 * start-or-stop choice. startOrStopService pairs matchServiceName with a walk limited to the first
 * match.
 */
#include "ovusbd/clients/transport.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

LockedList* serviceList = nullptr;

namespace {

void initAction(void* item, void*) {
    auto* service = static_cast<NetworkService*>(item);
    if (service->init != nullptr) {
        service->init(service);
    }
}

void deinitAction(void* item, void*) {
    auto* service = static_cast<NetworkService*>(item);
    if (service->deinit != nullptr) {
        service->deinit(service);
    }
}

struct ListenWalk {
    bool ok;
    int* boundPort;
};

void listenAction(void* item, void* out) {
    auto* service = static_cast<NetworkService*>(item);
    auto* walk = static_cast<ListenWalk*>(out);
    // Once one listen fails, ok stays false, and each later service's listen is skipped while the
    // walk still visits it.
    if (walk->ok && service->listen != nullptr) {
        walk->ok = service->listen(service, walk->boundPort);
    }
}

void startAction(void* item, void*) {
    auto* service = static_cast<NetworkService*>(item);
    if (service->start != nullptr) {
        service->start(service);
    }
}

void releaseAction(void* item, void*) {
    auto* service = static_cast<NetworkService*>(item);
    if (service->release != nullptr) {
        service->release(service);
    }
}

void stopAction(void* item, void* out) {
    auto* service = static_cast<NetworkService*>(item);
    if (service->stop != nullptr) {
        service->stop(service, *static_cast<int*>(out));
    }
}

struct StartOrStop {
    uint8_t flag;
};

void startOrStopAction(void* item, void* out) {
    auto* service = static_cast<NetworkService*>(item);
    // Start goes through startAction, so a null start slot is skipped. A stop from here always
    // passes flag 0, whatever flag runServiceStop would use.
    if (static_cast<StartOrStop*>(out)->flag != 0) {
        startAction(service, nullptr);
    } else if (service->stop != nullptr) {
        service->stop(service, 0);
    }
}

} // namespace

// The walks hold the service-list lock while a service's operation runs
// (stop joins a thread). Safe: service threads never touch the service list.
void runServiceInit() {
    forEachInLockedList(serviceList, nullptr, initAction, nullptr, nullptr, 0);
}

bool runServiceListen(int* boundPort) {
    ListenWalk walk{true, boundPort};
    forEachInLockedList(serviceList, nullptr, listenAction, nullptr, &walk, 0);
    return walk.ok;
}

void runServiceStart() {
    forEachInLockedList(serviceList, nullptr, startAction, nullptr, nullptr, 0);
}

void runServiceRelease() {
    forEachInLockedList(serviceList, nullptr, releaseAction, nullptr, nullptr, 0);
}

void runServiceStop(int flag) {
    forEachInLockedList(serviceList, nullptr, stopAction, nullptr, &flag, 0);
}

void runServiceDeinit() {
    forEachInLockedList(serviceList, nullptr, deinitAction, nullptr, nullptr, 0);
}

bool matchServiceName(void* item, const void* key) {
    // A substring test. An empty key is found in every name, and a key found in several names
    // selects the first service in list order.
    return strstr(static_cast<NetworkService*>(item)->name, static_cast<const char*>(key)) != nullptr;
}

void startOrStopService(const char* key, uint8_t flag) {
    StartOrStop arg{flag};
    forEachInLockedList(serviceList, matchServiceName, startOrStopAction, key, &arg, 1);
}

void freeService(void* item, void*) {
    // Frees only the structure; no slot such as release or deinit is called.
    free(item);
}
