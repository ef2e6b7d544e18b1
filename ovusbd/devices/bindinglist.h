// The bindings: which client holds which device, at most one binding per
// device. What device announcements read and what binding changes; the
// list's own lock guards each call, and deviceLifecycleMutex (device
// layer) orders the changes against a device's removal (devicebinding.h).
#pragma once

#include <stdint.h>

struct DeviceBinding {
    uint16_t bindingId;     // from nextConnectionId; names the binding in an unbind
    uint16_t connectionId;  // the client that holds the device
    uint32_t address;       // device address
    char clientText[64];
};

// Makes and frees bindingList. Without it no bind succeeds.
int createBindingList();
void destroyBindingList();
bool bindingListExists();

// Each copies the binding it finds into out (may be null); false when there
// is none.
// The binding of the device.
bool findDeviceBinding(uint32_t address, DeviceBinding* out);
// The binding with this binding id.
bool findBindingById(uint16_t bindingId, DeviceBinding* out);
// The first binding of the connection.
bool findConnectionBinding(uint16_t connectionId, DeviceBinding* out);

// True when a binding has this binding id.
bool isBindingIdInUse(uint16_t bindingId);
// Number of devices bound to the connection.
unsigned countConnectionBindings(uint16_t connectionId);

// Appends binding (malloc'd); the list owns it from then on. Returns 0, or
// a negative errno with binding still the caller's.
int appendBinding(DeviceBinding* binding);
// Removes and frees the binding with this binding id.
void removeBinding(uint16_t bindingId);
