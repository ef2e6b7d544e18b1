/*
 * Keeps every DeviceBinding in one LockedList that is created and torn down here. Lookups go
 * through findBinding, which pairs a field predicate with a walk that copies the first match into
 * a local while the list lock is held. Callers therefore get a snapshot and never a pointer into
 * the list. Counting walks every match, and removal frees the matched binding with freeBinding.
 */
#include "ovusbd/devices/bindinglist.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/base/lockedlist.h"
#include "ovusbd/base/log.h"

namespace {

// Of DeviceBinding*; at most one per device.
LockedList* bindingList = nullptr;

bool matchAddress(void* item, const void* key) {
    return static_cast<DeviceBinding*>(item)->address == *static_cast<const uint32_t*>(key);
}
bool matchBindingId(void* item, const void* key) {
    return static_cast<DeviceBinding*>(item)->bindingId == *static_cast<const uint16_t*>(key);
}
bool matchConnection(void* item, const void* key) {
    return static_cast<DeviceBinding*>(item)->connectionId == *static_cast<const uint16_t*>(key);
}
void copyBinding(void* item, void* out) {
    memcpy(out, item, sizeof(DeviceBinding));
}
void freeBinding(void* item, void*) {
    free(item);
}

bool findBinding(LockedListPredicate predicate, const void* key, DeviceBinding* out) {
    if (bindingList == nullptr) {
        return false;
    }
    // The match is copied into a local first and reaches out only after the walk returns. out may
    // be null when only existence matters, as in isBindingIdInUse.
    DeviceBinding copy = {};
    bool found = false;
    struct Out {
        DeviceBinding* copy;
        bool* found;
    } o{&copy, &found};
    forEachInLockedList(
        bindingList, predicate,
        [](void* item, void* out) {
            auto* o = static_cast<Out*>(out);
            copyBinding(item, o->copy);
            *o->found = true;
        },
        key, &o, 1);
    if (found && out != nullptr) {
        *out = copy;
    }
    return found;
}

} // namespace

int createBindingList() {
    bindingList = createLockedList();
    // Any failure of createLockedList is reported as -ENOMEM.
    return bindingList != nullptr ? 0 : -ENOMEM;
}

void destroyBindingList() {
    if (bindingList == nullptr) {
        return;
    }
    // Shutdown removes every client, and with it every binding, before the
    // device layer stops: one left over is worth a line.
    if (countLockedList(bindingList) != 0) {
        logMessage(4, "Warning, stopping DeviceManager while there are bound devices");
    }
    // Each remaining binding is freed by freeBinding before the list itself is destroyed.
    clearLockedList(bindingList, freeBinding);
    destroyLockedList(bindingList);
    bindingList = nullptr;
}

bool bindingListExists() {
    return bindingList != nullptr;
}

bool findDeviceBinding(uint32_t address, DeviceBinding* out) {
    return findBinding(matchAddress, &address, out);
}

bool findBindingById(uint16_t bindingId, DeviceBinding* out) {
    return findBinding(matchBindingId, &bindingId, out);
}

bool findConnectionBinding(uint16_t connectionId, DeviceBinding* out) {
    return findBinding(matchConnection, &connectionId, out);
}

bool isBindingIdInUse(uint16_t bindingId) {
    return findBinding(matchBindingId, &bindingId, nullptr);
}

unsigned countConnectionBindings(uint16_t connectionId) {
    unsigned count = 0;
    if (bindingList != nullptr) {
        // Passes 0 where findBinding passes 1, and increments count once for each binding of the
        // connection. For example, three devices held by connection 7 count 3.
        forEachInLockedList(
            bindingList, matchConnection, [](void*, void* out) { ++*static_cast<unsigned*>(out); }, &connectionId, &count,
            0);
    }
    return count;
}

int appendBinding(DeviceBinding* binding) {
    if (bindingList == nullptr) {
        return -ENODEV;
    }
    // Ownership passes to the list only when appendToLockedList returns 0; its result is returned
    // unchanged.
    return appendToLockedList(bindingList, binding);
}

void removeBinding(uint16_t bindingId) {
    removeFromLockedList(bindingList, matchBindingId, freeBinding, &bindingId, nullptr);
}
